// Database benchmarks: open of a 100,000-record file (and its ratio to a bare parse of
// the same lines with the same JSON library), one put with its append, and compaction
// of 50,000 live records.
#include "db/database.h"

#include "bench_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

using namespace halvex::db;

namespace {

using halvex::bench::run;

QTemporaryDir &tempDir()
{
    static QTemporaryDir dir;
    return dir;
}

// A file of n photo-like records in a named store, as the system writes them.
QString makeFile(int n)
{
    const QString path = tempDir().path() + QStringLiteral("/records-%1.db").arg(n);
    if (QFile::exists(path))
        return path;
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write("{\"version\":1,\"norvane\":1}\n");
    for (int i = 0; i < n; ++i) {
        Json value = {{"id", i}, {"file_id", "f" + std::to_string(i)}, {"address", "http://10.0.0.2:6000/photo/" + std::to_string(i)},
                      {"strip", false}, {"copies", 1}, {"width", 1800}, {"height", 1200}, {"eventcode", "wedding-2026"},
                      {"timestamp", 1765000000000000LL + i}, {"imagetype", "photo"}, {"path", "/home/u/Documents/pellora/x/" + std::to_string(i) + ".jpg"},
                      {"source", "cloud"}, {"ratio", 1.5}};
        Json line = {{"key", Database::generateKey().toStdString()}, {"store", "photos"}, {"value", value}};
        f.write(QByteArray::fromStdString(line.dump() + "\n"));
    }
    return path;
}

void BM_Open100k(benchmark::State &state)
{
    const QString path = makeFile(100'000);
    for (auto _ : state) {
        auto db = run(Database::open(path));
        benchmark::DoNotOptimize(db->lineCount());
    }
}

// Reads the file, splits it into lines and parses each line, keeping the parsed values
// (an open must hold them too): the floor for an open.
void BM_BareParse100k(benchmark::State &state)
{
    const QString path = makeFile(100'000);
    for (auto _ : state) {
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        const QByteArray content = f.readAll();
        const char *p = content.constData();
        const char *end = p + content.size();
        std::vector<Json> parsed;
        while (p < end) {
            const char *nl = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
            if (!nl)
                nl = end;
            parsed.push_back(Json::parse(p, nl, nullptr, false));
            p = nl + 1;
        }
        benchmark::DoNotOptimize(parsed.size());
    }
}

void BM_PutAppend(benchmark::State &state)
{
    const QString path = tempDir().path() + QStringLiteral("/put.db");
    QFile::remove(path);
    auto db = run(Database::open(path));
    int i = 0;
    for (auto _ : state) {
        ++i;
        run(db->put(QStringLiteral("photos"), QStringLiteral("k%1").arg(i), Json{{"n", i}, {"path", "/tmp/a.jpg"}}));
    }
}

void BM_Compact50k(benchmark::State &state)
{
    const QString path = makeFile(50'000);
    auto db = run(Database::open(path));
    for (auto _ : state)
        run(db->compact());
}

BENCHMARK(BM_Open100k)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BareParse100k)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PutAppend)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Compact50k)->Unit(benchmark::kMillisecond)->Iterations(5);


} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();

    // The ratio, measured once more side by side.
    const QString path = makeFile(100'000);
    // Each measures its work only; freeing what it built happens outside the timer. The two
    // alternate, so a busy machine slows both alike; the best of several runs counts.
    auto timeOnce = [](auto &&fn) {
        const auto start = std::chrono::steady_clock::now();
        auto built = fn();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(built);
        return seconds;
    };
    auto openOnce = [&] { return run(Database::open(path)); };
    auto bareOnce = [&] {
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        const QByteArray content = f.readAll();
        const char *p = content.constData();
        const char *end = p + content.size();
        std::vector<Json> parsed;
        while (p < end) {
            const char *nl = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
            if (!nl)
                nl = end;
            parsed.push_back(Json::parse(p, nl, nullptr, false));
            p = nl + 1;
        }
        return parsed;
    };
    double open = 1e9, bare = 1e9;
    for (int i = 0; i < 7; ++i) {
        open = std::min(open, timeOnce(openOnce));
        bare = std::min(bare, timeOnce(bareOnce));
    }
    std::printf("open 100k records: %.1f ms, bare parse: %.1f ms, ratio %.2fx (target <= 1.30x)\n", open * 1000,
                bare * 1000, open / bare);
    benchmark::Shutdown();
    return 0;
}
