// The database on a small, nearly full filesystem of its own (a tmpfs mounted in the private
// mount namespace the test runs in): appends still fit, a compaction does not. A caller hears
// of its own write only, a failed compaction is logged, a start on such a disk serves.
#include "db/database.h"
#include "platform/log.h"
#include "support/small_disk.h"
#include "test_env.h"

#include <QFile>
#include <QProcess>
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

using namespace halvex;
using namespace halvex::db;
using namespace halvex::test;

namespace {

const QString S = QStringLiteral("settings");
const QString K = QStringLiteral("autoprint");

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
        if (now) {
            ASSERT_EQ(now->get<bool>(), stored) << "write " << i;
        }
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
