#include "platform/file_work.h"

#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QThreadPool>

#include <gtest/gtest.h>

using namespace halvex;

namespace {

void writeText(const QString &path, const QByteArray &text)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
}

QByteArray readText(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

// Two prints of one photo use the same intermediate name: the first one's removal must not
// take the file the second one writes right after it.
TEST(FileWork, AFileWrittenUnderTheNameRightAfterItsRemovalIsKept)
{
    const QDir dir(test::freshDir(QStringLiteral("file_work")));
    const QString path = dir.filePath(QStringLiteral("photo.png"));
    for (int round = 0; round < 20; ++round) {
        writeText(path, "first");
        EXPECT_TRUE(removeFileOffLoop(path));
        writeText(path, "second");
        QThreadPool::globalInstance()->waitForDone();
        EXPECT_EQ(readText(path), QByteArray("second")) << "round " << round;
        // Nothing is left beside it, hidden or not.
        EXPECT_EQ(dir.entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList{QStringLiteral("photo.png")});
    }
    EXPECT_TRUE(removeFileOffLoop(path));
    EXPECT_FALSE(removeFileOffLoop(path)) << "a file that is not there";
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_TRUE(dir.entryList(QDir::Files | QDir::Hidden | QDir::System).isEmpty());
}

TEST(FileWork, RemovalAndFlushSkipFilesThatAreGone)
{
    const QDir dir(test::freshDir(QStringLiteral("file_work_many")));
    const QString a = dir.filePath(QStringLiteral("a.received"));
    const QString b = dir.filePath(QStringLiteral("b.received"));
    writeText(a, "a");
    syncFilesOffLoop({a, b, QString()});
    removeFilesOffLoop({a, b, QString()});
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_TRUE(dir.entryList(QDir::Files | QDir::Hidden).isEmpty());
}
