// Kills a process that is committing transactions at varied points; after every kill the
// file must open and hold every transaction that was reported committed before the kill.
#include "db/database.h"
#include "test_env.h"

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <gtest/gtest.h>

#include <csignal>

using namespace halvex;
using namespace halvex::db;

TEST(DatabaseCrash, KilledWriterLosesNothingReportedCommitted)
{
    const QString path = test::freshDir(QStringLiteral("crash")) + QStringLiteral("/.halvex.db");
    int reported = -1;
    for (int round = 0; round < 12; ++round) {
        QProcess writer;
        writer.setProcessChannelMode(QProcess::SeparateChannels);
        writer.start(QStringLiteral(CRASH_WRITER), {path});
        ASSERT_TRUE(writer.waitForStarted());
        // Let it commit for a varied while, then kill it without warning.
        const int target = reported + 1 + int(QRandomGenerator::global()->bounded(20, 400));
        QByteArray out;
        while (true) {
            writer.waitForReadyRead(2000);
            out += writer.readAllStandardOutput();
            const int last = out.lastIndexOf("committed ");
            if (last >= 0) {
                const int nl = out.indexOf('\n', last);
                if (nl > 0 && out.mid(last + 10, nl - last - 10).toInt() >= target)
                    break;
            }
            ASSERT_EQ(writer.state(), QProcess::Running) << writer.readAllStandardError().toStdString();
        }
        ::kill(pid_t(writer.processId()), SIGKILL);
        writer.waitForFinished();
        out += writer.readAllStandardOutput();
        for (const QByteArray &line : out.split('\n'))
            if (line.startsWith("committed "))
                reported = std::max(reported, line.mid(10).toInt());

        auto db = test::await(Database::open(path));
        const auto records = test::await(db->find(QStringLiteral("counter")));
        std::set<int> present;
        for (const auto &r : records)
            present.insert(r.value->at("n").get<int>());
        for (int n = 0; n <= reported; ++n)
            ASSERT_TRUE(present.count(n)) << "round " << round << ": transaction " << n << " lost";
    }
}

// A commit that fails part-way through its append (the disk is full) is reported failed and
// leaves no torn line behind, so the next commit, once there is room, is read back.
TEST(DatabaseCrash, FailedAppendIsUndoneBeforeTheNextCommit)
{
    const QString path = test::freshDir(QStringLiteral("full-disk")) + QStringLiteral("/.halvex.db");
    {
        auto db = test::await(Database::open(path));
        test::await(db->put(QStringLiteral("things"), QStringLiteral("before"), Json{{"n", 0}}));
    }
    QProcess writer;
    writer.start(QStringLiteral(FULL_DISK_WRITER), {path});
    ASSERT_TRUE(writer.waitForFinished(30000));
    const QString out = QString::fromUtf8(writer.readAllStandardOutput());
    ASSERT_EQ(writer.exitCode(), 0) << out.toStdString() << writer.readAllStandardError().toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("failed big: "))) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("committed after"))) << out.toStdString();

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray content = file.readAll();
    EXPECT_TRUE(content.endsWith('\n'));
    for (const QByteArray &line : content.split('\n'))
        EXPECT_TRUE(line.isEmpty() || line.endsWith('}')) << line.toStdString();
    auto db = test::await(Database::open(path));
    EXPECT_TRUE(test::await(db->exists(QStringLiteral("things"), QStringLiteral("before"))));
    EXPECT_TRUE(test::await(db->exists(QStringLiteral("things"), QStringLiteral("after")))) << content.toStdString();
    EXPECT_FALSE(test::await(db->exists(QStringLiteral("things"), QStringLiteral("big"))));
}
