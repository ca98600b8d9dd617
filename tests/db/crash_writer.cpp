// Commits transactions forever into the database file given as argv[1], printing
// "committed <n>" after each one has been reported committed. Killed by the crash test.
#include "db/database.h"

#include <QCoreApplication>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <cstdio>

using namespace halvex::db;

static QCoro::Task<void> run(QString path)
{
    auto db = co_await Database::open(path);
    // Continue numbering after what an earlier run left.
    int n = co_await db->count(QStringLiteral("counter"));
    for (;; ++n) {
        const QString key = QStringLiteral("k%1").arg(n, 6, 10, QLatin1Char('0'));
        co_await db->transaction([&](Transaction &t) {
            t.put(QStringLiteral("counter"), key, Json{{"n", n}, {"pad", std::string(size_t(n % 7) * 300, 'x')}});
            // Rewrites of a few hot records keep compaction running now and then.
            t.put(QStringLiteral("hot"), QStringLiteral("h%1").arg(n % 3), Json{{"last", n}});
        });
        std::printf("committed %d\n", n);
        std::fflush(stdout);
    }
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    QCoro::connect(run(QString::fromLocal8Bit(argv[1])), &app, [] {});
    return app.exec();
}
