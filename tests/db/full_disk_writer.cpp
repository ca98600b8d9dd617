// Opens the database file given as argv[1] and commits twice: first while the file may grow
// by a few bytes only (as on a full disk), then with room again. Prints "failed: <error>" or
// "committed" for each, as its caller was told. Run by the crash test.
#include "db/database.h"

#include <QCoreApplication>
#include <QFile>
#include <qcoro/qcorotask.h>

#include <csignal>
#include <cstdio>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace halvex::db;

namespace {

void limitFileSize(rlim_t bytes)
{
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = bytes == RLIM_INFINITY ? limit.rlim_max : bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
}

QCoro::Task<void> commit(Database &db, QString key, Json value)
{
    try {
        co_await db.put(QStringLiteral("things"), key, std::move(value));
        std::printf("committed %s\n", qPrintable(key));
    } catch (const std::exception &e) {
        std::printf("failed %s: %s\n", qPrintable(key), e.what());
    }
    std::fflush(stdout);
}

QCoro::Task<int> run(QString path)
{
    auto db = co_await Database::open(path);
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        co_return 2;
    // A write past the limit fails with EFBIG instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    limitFileSize(rlim_t(info.st_size) + 40);
    const Json big = {{"text", std::string(500, 'x')}};
    co_await commit(*db, QStringLiteral("big"), big);
    limitFileSize(RLIM_INFINITY);
    const Json after = {{"n", 1}};
    co_await commit(*db, QStringLiteral("after"), after);
    co_return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    int rc = 1;
    QCoro::connect(run(QString::fromLocal8Bit(argv[1])), &app, [&rc](int result) {
        rc = result;
        // Queued: the run may end before the event loop has started.
        QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
    });
    app.exec();
    return rc;
}
