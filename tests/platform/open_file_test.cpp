// openFile hands the system's opener the URL of exactly the path it was given.
#include "platform/open_file.h"
#include "test_env.h"

#include <QDesktopServices>
#include <QUrl>
#include <gtest/gtest.h>

using namespace halvex;

namespace {

// Stands in for the system's opener of file URLs.
class FileOpener : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> opened;

public Q_SLOTS:
    void open(const QUrl &url) { opened.append(url); }
};

} // namespace

TEST(OpenFile, TheOpenerGetsThePathAsItIs)
{
    const QString folders[] = {
        QStringLiteral("/data/pellora/Party #5"),
        QStringLiteral("/data/pellora/a?b"),
        QStringLiteral("/data/pellora/100%25"),
        QStringLiteral("/data/pellora/Ünïcode event"),
        QStringLiteral("/data/pellora/plain"),
    };
    FileOpener opener;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &opener, "open");
    for (const QString &folder : folders)
        test::await(openFile(folder));
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    ASSERT_EQ(opener.opened.size(), qsizetype(std::size(folders)));
    for (qsizetype i = 0; i < opener.opened.size(); ++i) {
        EXPECT_TRUE(opener.opened[i].isLocalFile()) << opener.opened[i].toString().toStdString();
        EXPECT_EQ(opener.opened[i].toLocalFile(), folders[i]) << opener.opened[i].toString().toStdString();
    }
}

TEST(OpenFile, AFailingOpenerReachesTheCaller)
{
    // The headless platform of the tests has no opener at all.
    EXPECT_THROW(test::await(openFile(QStringLiteral("/data/pellora"))), OpenFileError);
}

#include "open_file_test.moc"
