/*
 * Checks the steps around a program start: where the data folder and database lie, the device
 * identifier, the version check and the crash log. The identifier and the version are records in
 * the main store of a database made for each test, and reopening or calling again stands for a
 * later start. The version check gets its clearing step as a coroutine, so a test can count the
 * calls or let it fail. The crash log depends on the working directory, which belongs to the whole
 * process and has to be put back.
 */
#include "db/database.h"
#include "shell/startup_steps.h"
#include "test_env.h"

#include <QDir>
#include <QFile>
#include <QUuid>
#include <gtest/gtest.h>

using namespace halvex;

TEST(StartupSteps, DataFolderLivesInTheDocumentsFolder)
{
    EXPECT_EQ(dataFolderPath(), QDir::homePath() + QStringLiteral("/Documents/pellora"));
    // The path is only put together, so the folder need not exist.
    EXPECT_EQ(databasePath(QStringLiteral("/x/pellora")), QStringLiteral("/x/pellora/.halvex.db"));
}

TEST(StartupSteps, DeviceIdIsMadeOnceAndKept)
{
    const QString path = test::freshDir(QStringLiteral("device")) + QStringLiteral("/.halvex.db");
    QString first;
    {
        auto db = test::await(db::Database::open(path));
        first = test::await(getDeviceId(*db));
        // Within one session the second call must already find the stored identifier.
        EXPECT_EQ(test::await(getDeviceId(*db)), first);
    }
    const QUuid uuid(first);
    // 32 hexadecimal digits and four hyphens, without the braces QUuid adds by default.
    EXPECT_EQ(first.size(), 36);
    EXPECT_EQ(uuid.version(), QUuid::Random);
    EXPECT_EQ(uuid.variant(), QUuid::DCE);
    auto db = test::await(db::Database::open(path));
    EXPECT_EQ(test::await(getDeviceId(*db)), first);
}

// A stored identifier that is not text is kept, not replaced by a new one.
TEST(StartupSteps, DeviceIdThatIsNotTextIsKept)
{
    const struct {
        db::Json stored;
        const char *answered;
    } cases[] = {{12345, "12345"}, {db::Json{{"id", "a"}}, R"({"id":"a"})"}, {true, "true"}};
    // Text is only the form of the answer: an object is given as compact JSON, and the record
    // keeps its own type, so 12345 stays a number in the store.
    for (const auto &c : cases) {
        auto db = test::await(db::Database::open(test::freshDir(QStringLiteral("device-kept")) + QStringLiteral("/.halvex.db")));
        test::await(db->put(db::mainStore, QStringLiteral("device_id"), c.stored));
        EXPECT_EQ(test::await(getDeviceId(*db)), QString::fromLatin1(c.answered));
        EXPECT_EQ(*test::await(db->get(db::mainStore, QStringLiteral("device_id"))), c.stored) << c.answered;
    }
}

TEST(StartupSteps, VersionChangeClearsTheLoginOnce)
{
    auto db = test::await(db::Database::open(test::freshDir(QStringLiteral("version")) + QStringLiteral("/.halvex.db")));
    int clears = 0;
    auto clear = [&]() -> QCoro::Task<void> {
        ++clears;
        co_return;
    };
    // The co_return after the throw is never reached, but it makes the lambda a coroutine, so the
    // exception comes out where the task is awaited and not from the call itself.
    auto failing = []() -> QCoro::Task<void> { throw std::runtime_error("keychain locked"); co_return; };
    auto stored = [&] { return test::await(db->get(db::mainStore, QStringLiteral("app_version")))->get<std::string>(); };

    // With no version stored there is nothing to compare, so a first start records its version
    // without clearing.
    EXPECT_FALSE(test::await(checkAppVersion(*db, QStringLiteral("1.0.0.1"), clear)));  // first start
    EXPECT_FALSE(test::await(checkAppVersion(*db, QStringLiteral("1.0.0.1"), clear)));  // same version
    EXPECT_EQ(clears, 0);
    EXPECT_TRUE(test::await(checkAppVersion(*db, QStringLiteral("1.0.0.2"), clear)));   // new build number
    EXPECT_EQ(clears, 1);
    EXPECT_EQ(stored(), "1.0.0.2");
    // A failing clear doesn't stop the version from being stored.
    EXPECT_FALSE(test::await(checkAppVersion(*db, QStringLiteral("1.1.0.2"), failing)));
    EXPECT_EQ(stored(), "1.1.0.2");
}

TEST(StartupSteps, CrashLogGoesToTheWorkingDirectory)
{
    const QString dir = test::freshDir(QStringLiteral("crash-cwd"));
    const QString previous = QDir::currentPath();
    QDir::setCurrent(dir);
    const QString name = writeCrashLog(QStringLiteral("qrc:/x.qml:3: TypeError: ünïcode"));
    // Put back before the first assertion, since a failing ASSERT leaves the function at once and
    // later tests would run in this folder.
    QDir::setCurrent(previous);
    ASSERT_TRUE(name.startsWith(QStringLiteral("crash-log-")) && name.endsWith(QStringLiteral(".txt")));
    bool digits = false;
    // The prefix has 10 characters and the suffix 4, so "crash-log-1700.txt" with its 18
    // characters leaves the 4 from position 10: 1700.
    name.mid(10, name.size() - 14).toLongLong(&digits);
    EXPECT_TRUE(digits);
    QFile f(dir + QLatin1Char('/') + name);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The accented letters show that the text is written as UTF-8.
    EXPECT_EQ(QString::fromUtf8(f.readAll()), QStringLiteral("qrc:/x.qml:3: TypeError: ünïcode"));
}
