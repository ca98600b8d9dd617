// Database benchmarks. Side by side, for files of 100,000 and 1,000,000 photo records:
//   - first answer: the open and the first read answered, against a bare loop that reads
//     the same file and parses each line with the same JSON library, dropping it (target
//     <= 1.5x);
//   - memory for the records: what the open keeps allocated, against the file's size
//     (target <= 2x);
//   - the longest stall of the event loop after the first answer while a station's first
//     reads run (every photo, an event's page, its count) and photos keep arriving (target
//     <= 50 ms), with the processor time the loop's thread used in it (the rest it waited for
//     a processor).
// Then, with Google Benchmark: one put with its append, and compaction of 50,000 records.
//
//   bench_db_bench [records ...]      (default: 100000 1000000)
#include "db/database.h"

#include "bench_support.h"
#include "platform/worker_pool.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <string>
#include <time.h>

using namespace halvex::db;

namespace {

using halvex::bench::run;

QTemporaryDir &tempDir()
{
    static QTemporaryDir dir;
    return dir;
}

const QString photos = QStringLiteral("photos");

// A file of n photo records in store "photos" over ten events, as the system writes them.
QString makeFile(int n)
{
    const QString path = tempDir().path() + QStringLiteral("/records-%1.db").arg(n);
    if (QFile::exists(path))
        return path;
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write("{\"version\":1,\"norvane\":1}\n");
    std::string chunk;
    for (int i = 0; i < n; ++i) {
        const std::string id = std::to_string(i);
        const std::string event = "wedding-" + std::to_string(i % 10);
        Json value = {{"id", "p" + id},
                      {"file_id", "f" + id},
                      {"address", "http://10.0.0.2:6000/photo/" + id},
                      {"strip", false},
                      {"copies", 1},
                      {"width", 1800},
                      {"height", 1200},
                      {"eventcode", event},
                      {"timestamp", 1765000000000000LL + i},
                      {"image_type", "photo"},
                      {"source", "cloud"},
                      {"path", "/home/u/Documents/pellora/" + event + "/" + id + ".jpg"}};
        Json line = {{"key", Database::generateKey().toStdString()}, {"store", "photos"}, {"value", value}};
        chunk += line.dump();
        chunk += '\n';
        if (chunk.size() > (1 << 22)) {
            f.write(chunk.data(), qint64(chunk.size()));
            chunk.clear();
        }
    }
    f.write(chunk.data(), qint64(chunk.size()));
    return path;
}

// The anchor: read the file, parse each line and drop it. Nothing of the database.
double bareParseSeconds(const QString &path)
{
    const auto start = std::chrono::steady_clock::now();
    FILE *file = std::fopen(QFile::encodeName(path).constData(), "rb");
    std::string content;
    char buffer[1 << 16];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        content.append(buffer, n);
    std::fclose(file);
    const char *p = content.data();
    const char *end = p + content.size();
    size_t objects = 0;
    while (p < end) {
        const char *nl = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)));
        if (!nl)
            nl = end;
        const Json line = Json::parse(p, nl, nullptr, false);
        objects += line.is_object() ? 1 : 0;
        p = nl + 1;
    }
    benchmark::DoNotOptimize(objects);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

size_t allocatedBytes()
{
    malloc_trim(0);
    return mallinfo2().uordblks;
}

// The processor time the calling thread has used, in milliseconds.
double threadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Measures the largest gap between the turns of a 1 ms timer while it runs, and how much of
// it the loop's thread spent running: on a busy machine a gap is also time the thread
// waited for a processor.
class StallMeter
{
public:
    struct Stall {
        qint64 ms = 0;
        double cpuMs = 0;
    };

    StallMeter()
    {
        m_timer.setInterval(1);
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { turn(); });
    }
    void start()
    {
        m_longest = {};
        m_clock.start();
        m_cpu = threadCpuMs();
        m_timer.start();
    }
    Stall stop()
    {
        m_timer.stop();
        turn();
        return m_longest;
    }

private:
    void turn()
    {
        const double cpu = threadCpuMs();
        const qint64 gap = m_clock.restart();
        if (gap > m_longest.ms)
            m_longest = Stall{gap, cpu - m_cpu};
        m_cpu = cpu;
    }

    QTimer m_timer;
    QElapsedTimer m_clock;
    double m_cpu = 0;
    Stall m_longest;
};

// What a station asks right after the open, while photos keep arriving: every photo (the
// photo list's first refresh), an event's newest page and its count, three times over.
QCoro::Task<void> stationReads(std::shared_ptr<Database> db)
{
    // Each task whose lambda captures is named before the await: README, Conventions.
    Finder page;
    page.filter = Filter::equals(QStringLiteral("eventcode"), "wedding-3");
    page.sortOrders = {SortOrder{QStringLiteral("timestamp"), true}};
    page.limit = 50;
    std::optional<Filter> ofEvent = Filter::equals(QStringLiteral("eventcode"), "wedding-3");
    auto every = co_await db->find(photos);
    // The photo list reads what it got on the worker pool, where the records are let go too.
    QCoro::Task<size_t> reading = halvex::onWorkerPool([every = std::move(every)] { return every.size(); });
    benchmark::DoNotOptimize(co_await std::move(reading));
    for (int i = 0; i < 3; ++i) {
        Json photo = {{"id", "new" + std::to_string(i)}, {"eventcode", "wedding-3"}, {"timestamp", 1900000000000000LL + i}};
        const QString key = QStringLiteral("new-%1").arg(i);
        co_await db->add(photos, key, std::move(photo));
        const auto newest = co_await db->find(photos, page);
        benchmark::DoNotOptimize(newest.size());
        const int count = co_await db->count(photos, ofEvent);
        benchmark::DoNotOptimize(count);
    }
}

void measure(int records)
{
    const QString path = makeFile(records);
    const double fileBytes = double(QFileInfo(path).size());
    double bare = 1e9, first = 1e9;
    double memory = 0;
    StallMeter::Stall stall;
    const int rounds = records >= 1'000'000 ? 2 : 3;
    for (int round = 0; round < rounds; ++round) {
        bare = std::min(bare, bareParseSeconds(path));
        // A copy of the file, so each open reads the same lines and compacts nothing away.
        const QString copy = tempDir().path() + QStringLiteral("/open.db");
        QFile::remove(copy);
        QFile::copy(path, copy);
        const size_t before = allocatedBytes();
        const auto start = std::chrono::steady_clock::now();
        auto db = run(Database::open(copy));
        const Value answer = run(db->get(mainStore, QStringLiteral("device_id")));
        benchmark::DoNotOptimize(answer);
        first = std::min(first, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        memory = double(allocatedBytes() - before);

        StallMeter meter;
        meter.start();
        run(stationReads(db));
        if (const StallMeter::Stall s = meter.stop(); s.ms > stall.ms)
            stall = s;
        run(db->close());
    }
    std::printf("%d records (file %.0f MB): first answer %.0f ms, bare parse %.0f ms, ratio %.2fx (target <= 1.5x)\n",
                records, fileBytes / 1e6, first * 1000, bare * 1000, first / bare);
    std::printf("%d records: memory for the records %.0f MB, %.2fx the file (target <= 2x)\n", records, memory / 1e6,
                memory / fileBytes);
    std::printf("%d records: longest loop stall after the first answer %lld ms, the loop running %.0f ms of it "
                "(target <= 50 ms)\n",
                records, static_cast<long long>(stall.ms), stall.cpuMs);
    std::fflush(stdout);
    QFile::remove(path);
}

void BM_PutAppend(benchmark::State &state)
{
    const QString path = tempDir().path() + QStringLiteral("/put.db");
    QFile::remove(path);
    auto db = run(Database::open(path));
    int i = 0;
    for (auto _ : state) {
        ++i;
        run(db->put(photos, QStringLiteral("k%1").arg(i), Json{{"n", i}, {"path", "/tmp/a.jpg"}}));
    }
}

void BM_Compact50k(benchmark::State &state)
{
    const QString path = makeFile(50'000);
    auto db = run(Database::open(path));
    for (auto _ : state)
        run(db->compact());
}

BENCHMARK(BM_PutAppend)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Compact50k)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty())
        sizes = {100'000, 1'000'000};
    for (const int n : sizes)
        measure(n);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
