// The database on a small, nearly full filesystem of its own (a tmpfs mounted in the private
// mount namespace the test runs in): appends still fit, a compaction does not. A caller hears
// of its own write only, a failed compaction is logged, a start on such a disk serves.
#include "db/database.h"
#include "platform/log.h"
#include "test_env.h"

#include <QFile>
#include <QProcess>
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

using namespace halvex;
using namespace halvex::db;

namespace {

const QString S = QStringLiteral("settings");
const QString K = QStringLiteral("autoprint");

// Mounts a tmpfs of the size on the folder; the mount goes with the test's namespace.
bool mountSmallDisk(const QString &folder, const QString &size)
{
    QProcess mount;
    mount.start(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                          QStringLiteral("size=") + size, QStringLiteral("tmpfs"), folder});
    return mount.waitForFinished(10000) && mount.exitCode() == 0;
}

// Fills the disk with a file to the last byte, then frees the bytes given.
void fillDisk(const QString &filler, qint64 leaveFree)
{
    const int fd = ::open(QFile::encodeName(filler).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const QByteArray block(4096, 'f');
    qint64 size = 0;
    while (true) {
        const ssize_t n = ::write(fd, block.constData(), size_t(block.size()));
        if (n <= 0)
            break;
        size += n;
    }
    ASSERT_EQ(errno, ENOSPC);
    ASSERT_EQ(::ftruncate(fd, std::max<qint64>(0, size - leaveFree)), 0);
    ::close(fd);
}

} // namespace

TEST(DatabaseFullDisk, ACallerHearsOnlyAboutItsOwnWrite)
{
    const QString folder = test::freshDir(QStringLiteral("small-disk"));
    ASSERT_TRUE(mountSmallDisk(folder, QStringLiteral("1m"))) << "needs a private mount namespace (unshare -m)";
    const QString path = folder + QStringLiteral("/.halvex.db");
    const QString filler = folder + QStringLiteral("/filler");

    log::ScopedLogCapture log;
    auto db = test::await(Database::open(path));
    // A file large enough that its compacted copy cannot fit in what is left.
    test::await(db->put(QStringLiteral("photos"), QStringLiteral("many"), Json(std::string(200'000, 'p'))));
    fillDisk(filler, 8192);

    bool stored = false;
    int committed = 0;
    int refused = 0;
    for (int i = 0; i < 400 && refused < 3; ++i) {
        const bool value = i % 2 == 0;
        try {
            test::await(db->put(S, K, Json(value)));
            ++committed;
            stored = value;
        } catch (const DatabaseError &) {
            ++refused;
        }
        // What the caller heard is what the database holds.
        const Value now = test::await(db->get(S, K));
        ASSERT_TRUE(now || committed == 0);
        if (now)
            ASSERT_EQ(now->get<bool>(), stored) << "write " << i;
    }
    EXPECT_GT(committed, 6) << "no compaction was due";
    EXPECT_EQ(refused, 3) << "the disk never filled";
    EXPECT_TRUE(log.contains(QStringLiteral("Compaction failed"))) << log.text().toStdString();
    test::await(db->close());

    // A start on the nearly full disk opens the store, serves it and says why it is short.
    db = test::await(Database::open(path));
    EXPECT_EQ(test::await(db->get(S, K))->get<bool>(), stored);
    EXPECT_TRUE(log.contains(QStringLiteral("Disk space is short"))) << log.text().toStdString();
    EXPECT_GT(db->obsoleteCount(), 5);

    // With room again the file is compacted and writes go on.
    ASSERT_TRUE(QFile::remove(filler));
    test::await(db->put(S, K, Json(!stored)));
    test::await(db->compact());
    EXPECT_EQ(db->obsoleteCount(), 0);
    test::await(db->close());
    db = test::await(Database::open(path));
    EXPECT_EQ(test::await(db->get(S, K))->get<bool>(), !stored);
    EXPECT_EQ(test::await(db->get(QStringLiteral("photos"), QStringLiteral("many")))->get<std::string>().size(), 200'000u);
}
