// A burst at an event: 16 IPP Print-Jobs of a 6-megapixel JPEG from 4 clients at once,
// through the real HTTP layer, the intake and the print pipeline to the private cupsd.
// Prints:
//  - the time until all 16 CUPS jobs exist against the bare work of the same photos: an
//    independent program on the libraries alone (bare_photo_work.h: libjpeg-turbo decode,
//    libdeflate PNG at the road's level and filter; the photo fills the 4x6 page at 300 dpi as it
//    is, so the road has no transform to do), as 16 x one photo alone / the pool's threads,
//    and as the machine's own figure, the time of that work on all threads at once per round
//    of photos (target <= 1.2 x on 8 cores, <= 1.1 x on 2);
//  - while the burst runs: the longest gap of a 5 ms event-loop timer (target <= 20 ms) and
//    the most of one gap the loop thread itself was on a processor (on a machine shared with
//    other programs the rest of a gap is the loop waiting for a processor), the
//    p99 latency of Get-Printer-Attributes sent every 20 ms by a fifth client (target <= 20 ms,
//    <= 50 ms on 2 cores) and the share of those answered server-error-busy (target <= 1 %);
//  - peak RSS while 30 photos of 48 MP are prepared at once against the decoded-pixel budget,
//    and RSS a few seconds later against its start (target: within 10 %).
//
// Runs its own private cupsd (tests/support/cupsd-fixture) unless started under one.
// --no-memory leaves out the 48 MP part; --gaps prints each long gap of the loop timer and
// the burst's start and end on the monotonic clock (to line up with perf record -k
// CLOCK_MONOTONIC).

#include "bench_support.h"
#include "bare_photo_work.h"
#include "bench_station.h"

#include "platform/process_setup.h"
#include "printing/image/print_image_codec.h"
#include "platform/log.h"
#include "platform/worker_pool.h"

#include <QGuiApplication>
#include <QTcpSocket>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>
#include <QTimer>
#include <cups/cups.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

using namespace halvex;
using namespace halvex::bench;
using Clock = std::chrono::steady_clock;

namespace {

const QString printerKey = QStringLiteral("w288h432-normal");

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

using halvex::bench::median;

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

qint64 rssBytes()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    return 0;
}

int ippStatusOf(const QByteArray &response)
{
    const qsizetype body = response.indexOf("\r\n\r\n") + 4;
    return body + 4 <= response.size() ? (uchar(response[body + 2]) << 8) | uchar(response[body + 3]) : -1;
}

// A client sending its Print-Jobs one after another, each on a connection of its own (an
// answer of server-error-busy may come before the body was read, and the server then closes
// the connection); after server-error-busy it tries again 20 ms later, as printing clients do.
class PrintClient
{
public:
    // The requests are written before the burst starts, so that making them is not measured.
    PrintClient(quint16 port, int jobs, const QByteArray &jpeg, int firstId)
        : m_port(port)
    {
        for (int i = 0; i < jobs; ++i)
            m_requests.append(printJobRequest(port, printerKey, jpeg, firstId + i));
    }
    void start() { send(); }
    int answered = 0;
    int busy = 0;

private:
    void send()
    {
        if (m_next >= m_requests.size())
            return;
        auto *socket = new QTcpSocket;
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::connected, [this, socket] { socket->write(m_requests[m_next]); });
        QObject::connect(socket, &QTcpSocket::readyRead, [this, socket, buffer] {
            *buffer += socket->readAll();
            if (!wholeResponseLength(*buffer))
                return;
            socket->disconnect();
            socket->deleteLater();
            if (ippStatusOf(*buffer) == 0x0507) {
                ++busy;
                QTimer::singleShot(20, [this] { send(); });
                return;
            }
            ++answered;
            ++m_next;
            send();
        });
        socket->connectToHost(QHostAddress::LocalHost, m_port);
    }
    quint16 m_port;
    QList<QByteArray> m_requests;
    qsizetype m_next = 0;
};

// The fifth client: Get-Printer-Attributes every 20 ms (a new one only once the last is
// answered), each answer's latency and status kept.
class StatusProbe
{
public:
    explicit StatusProbe(quint16 port)
        : m_request(ippRequest(port, printerKey, 0x000B, 1))
    {
        QObject::connect(&m_socket, &QTcpSocket::readyRead, [this] {
            m_buffer += m_socket.readAll();
            while (const qsizetype n = wholeResponseLength(m_buffer)) {
                const QByteArray response = m_buffer.left(n);
                m_buffer.remove(0, n);
                latenciesMs.push_back(msSince(m_sent));
                if (ippStatusOf(response) == 0x0507)
                    ++busy;
                m_waiting = false;
            }
        });
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        m_socket.waitForConnected(5000);
        m_timer.setInterval(20);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            if (m_waiting)
                return;
            m_waiting = true;
            m_sent = Clock::now();
            m_socket.write(m_request);
        });
        m_timer.start();
    }
    void stop() { m_timer.stop(); }
    std::vector<double> latenciesMs;
    int busy = 0;

private:
    QTcpSocket m_socket;
    QTimer m_timer;
    QByteArray m_request;
    QByteArray m_buffer;
    Clock::time_point m_sent;
    bool m_waiting = false;
};

// The event loop thread's own processor time so far: the part of a gap it spent working,
// rather than waiting for a processor that other programs held.
double loopCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1000 + double(t.tv_nsec) / 1e6;
}

// The longest gap between two ticks of a 5 ms timer, and the most of a gap the loop itself
// worked (on a shared machine the rest of a gap is time it waited for a processor).
class LoopProbe
{
public:
    explicit LoopProbe(bool printGaps)
    {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this, printGaps] {
            const double gap = m_since.nsecsElapsed() / 1e6;
            const double cpu = loopCpuMs();
            const double worked = cpu - m_cpuBefore;
            longestMs = std::max(longestMs, gap);
            mostWorkedMs = std::max(mostWorkedMs, worked);
            // With --gaps each long gap is printed with its start on the monotonic clock, to
            // line up with a profiler's record (perf record -k CLOCK_MONOTONIC).
            if (gap > 15 && printGaps)
                std::fprintf(stderr, "gap %.6f s: %.1f ms (loop worked %.1f ms)\n",
                             std::chrono::duration<double>(Clock::now().time_since_epoch()).count() - gap / 1000, gap,
                             worked);
            m_since.restart();
            m_cpuBefore = cpu;
        });
        m_since.start();
        m_cpuBefore = loopCpuMs();
        m_timer.start();
    }
    double longestMs = 0;
    double mostWorkedMs = 0;

private:
    QTimer m_timer;
    QElapsedTimer m_since;
    double m_cpuBefore = 0;
};

// Watches the CUPS queue from outside, as lpstat would: the jobs made since it started, and
// when the wanted count was first there.
class CupsJobWatch
{
public:
    CupsJobWatch(int wanted, Clock::time_point start)
        : m_wanted(wanted)
        , m_start(start)
        , m_baseline(newestJob())
    {
        m_timer.setInterval(10);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            if (count() >= m_wanted && !m_reachedMs) {
                m_reachedMs = msSince(m_start);
                m_timer.stop();
            }
        });
        m_timer.start();
    }
    std::optional<double> reachedMs() const { return m_reachedMs; }

private:
    static int newestJob()
    {
        cups_job_t *jobs = nullptr;
        const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, "halvex_photo", 0, CUPS_WHICHJOBS_ALL);
        int newest = 0;
        for (int i = 0; i < n; ++i)
            newest = std::max(newest, jobs[i].id);
        cupsFreeJobs(n, jobs);
        return newest;
    }
    int count() const
    {
        cups_job_t *jobs = nullptr;
        const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, "halvex_photo", 0, CUPS_WHICHJOBS_ALL);
        int made = 0;
        for (int i = 0; i < n; ++i)
            made += jobs[i].id > m_baseline ? 1 : 0;
        cupsFreeJobs(n, jobs);
        return made;
    }
    int m_wanted;
    Clock::time_point m_start;
    int m_baseline;
    std::optional<double> m_reachedMs;
    QTimer m_timer;
};

// A thread with an event loop of its own for the clients; run() and get() do their work there
// and return once it is done.
class ClientSide
{
public:
    ClientSide()
    {
        m_thread.start();
        m_context.moveToThread(&m_thread);
    }
    ~ClientSide()
    {
        m_thread.quit();
        m_thread.wait();
    }
    void run(const std::function<void()> &work)
    {
        QMetaObject::invokeMethod(&m_context, work, Qt::BlockingQueuedConnection);
    }
    template<typename F>
    auto get(F work)
    {
        decltype(work()) result{};
        run([&] { result = work(); });
        return result;
    }

private:
    QThread m_thread;
    QObject m_context;
};

int burst(BenchStation &station, bool printGaps)
{
    const QByteArray jpeg = photoJpeg(2000, 3000);
    int completed = 0;
    int failed = 0;
    log::setSink([&](const log::Line &line) {
        if (!line.message.startsWith(QStringLiteral("[IPP] Job #")))
            return;
        if (line.message.endsWith(QStringLiteral(" completed successfully")))
            ++completed;
        else if (line.message.contains(QStringLiteral(" failed: ")))
            ++failed;
    });

    // The bare work of one photo, on one thread, written on the libraries alone (see
    // bare_photo_work.h): libjpeg-turbo decode, the road's transform (none: the photo fills
    // the 4x6 page at 300 dpi as it is), libdeflate PNG encode.
    auto bareOnce = [&jpeg] { return !bench::bare::encodePng(bench::bare::decodeJpeg(jpeg), false).empty(); };
    std::vector<double> bare;
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        if (!bareOnce())
            return 1;
        bare.push_back(msSince(start));
    }
    const double bareMs = median(bare);
    const int threads = workerThreadCount();

    // What the machine itself gives when every thread does that work at once: shared caches,
    // memory and a virtual machine's host do not always let each thread run as fast as one
    // alone.
    const auto together = Clock::now();
    {
        std::vector<QFuture<void>> running;
        for (int t = 0; t < threads; ++t)
            running.push_back(QtConcurrent::run([&bareOnce] { (void)bareOnce(); }));
        for (QFuture<void> &f : running)
            f.waitForFinished();
    }
    const double allThreadsMs = msSince(together);

    // The clients are devices on the network: they run on a thread of their own, so that
    // only the station's work is on the station's event loop.
    ClientSide clients;

    // Idle status latency first, for comparison.
    double idleP99 = 0;
    {
        std::unique_ptr<StatusProbe> idle;
        clients.run([&] { idle = std::make_unique<StatusProbe>(station.port); });
        spinUntil([&] { return clients.get([&] { return idle->latenciesMs.size(); }) >= 50; }, 10000);
        clients.run([&] {
            idle->stop();
            idleP99 = percentile(idle->latenciesMs, 0.99);
            idle.reset();
        });
    }

    constexpr int jobs = 16;
    constexpr int clientCount = 4;
    std::vector<std::unique_ptr<PrintClient>> senders;
    std::unique_ptr<StatusProbe> status;
    clients.run([&] {
        for (int c = 0; c < clientCount; ++c)
            senders.push_back(std::make_unique<PrintClient>(station.port, jobs / clientCount, jpeg, 100 * (c + 1)));
        status = std::make_unique<StatusProbe>(station.port);
    });
    std::unique_ptr<CupsJobWatch> cupsJobs;
    LoopProbe loop(printGaps);
    const auto start = Clock::now();
    const auto monotonicSeconds = [](Clock::time_point t) {
        return std::chrono::duration<double>(t.time_since_epoch()).count();
    };
    if (printGaps)
        std::fprintf(stderr, "burst starts %.6f s\n", monotonicSeconds(start));
    clients.run([&] {
        cupsJobs = std::make_unique<CupsJobWatch>(jobs, start);
        for (const auto &sender : senders)
            sender->start();
    });
    const bool done = spinUntil([&] { return completed + failed >= jobs; }, 300000);
    const double completedMs = msSince(start);
    if (printGaps)
        std::fprintf(stderr, "burst ends %.6f s\n", monotonicSeconds(Clock::now()));
    const std::optional<double> existMs = clients.get([&] { return cupsJobs->reachedMs(); });
    const double burstMs = existMs.value_or(completedMs);
    std::vector<double> latencies;
    int statusBusy = 0;
    int uploadsBusy = 0;
    clients.run([&] {
        status->stop();
        latencies = status->latenciesMs;
        statusBusy = status->busy;
        for (const auto &sender : senders)
            uploadsBusy += sender->busy;
        status.reset();
        senders.clear();
        cupsJobs.reset();
    });
    log::setSink({});
    if (!done || failed > 0) {
        std::fprintf(stderr, "burst: %d of %d jobs completed, %d failed\n", completed, jobs, failed);
        return 1;
    }

    const double ideal = jobs * bareMs / threads;
    const double ratio = burstMs / ideal;
    // The same photos as the machine's all-threads run does them: that run's time for each
    // round of `threads` photos.
    const double machine = allThreadsMs * jobs / threads;
    const double machineRatio = burstMs / machine;
    const double machineTarget = threads <= 2 ? 1.1 : 1.2;
    const double p99 = percentile(latencies, 0.99);
    // A small machine shares its two cores between the loop and the photos.
    const double p99Target = threads <= 2 ? 50 : 20;
    const double busyShare = latencies.empty() ? 0 : 100.0 * statusBusy / double(latencies.size());
    std::printf("Burst: %d Print-Jobs of a 6 MP JPEG (%lld bytes) from %d clients, %d pool threads\n", jobs,
                static_cast<long long>(jpeg.size()), clientCount, threads);
    std::printf("  bare (libjpeg-turbo decode + libdeflate PNG, level 6, Paeth), one photo on one thread: %.1f ms\n", bareMs);
    std::printf("  bare on all %d threads at once: %.0f ms (%.2f x one alone)\n", threads, allThreadsMs,
                allThreadsMs / bareMs);
    std::printf("  all %d CUPS jobs exist after %.0f ms (all completed in CUPS after %.0f ms)\n", jobs, burstMs,
                completedMs);
    std::printf("  ratio to %d x bare / %d threads = %.0f ms: %.2f x\n", jobs, threads, ideal, ratio);
    std::printf("  ratio to the machine's own all-threads figure (%d / %d x %.0f ms = %.0f ms): %.2f x (target <= %.1f x): %s\n",
                jobs, threads, allThreadsMs, machine, machineRatio, machineTarget,
                machineRatio <= machineTarget ? "met" : "NOT met");
    std::printf("Responsiveness during the burst:\n");
    std::printf("  longest gap of a 5 ms loop timer: %.1f ms (target <= 20 ms): %s\n", loop.longestMs,
                loop.longestMs <= 20 ? "met" : "NOT met");
    std::printf("  most of one gap the loop itself worked: %.1f ms (the rest of a gap it waited for a processor)\n",
                loop.mostWorkedMs);
    std::printf("  Get-Printer-Attributes every 20 ms: %zu answers, p99 %.1f ms (idle p99 %.2f ms; target <= %.0f ms): %s\n",
                latencies.size(), p99, idleP99, p99Target, p99 <= p99Target ? "met" : "NOT met");
    std::printf("  Print-Jobs answered server-error-busy (and sent again): %d\n", uploadsBusy);
    std::printf("  status probes answered server-error-busy: %d (%.1f %%; target <= 1 %%): %s\n", statusBusy, busyShare,
                busyShare <= 1 ? "met" : "NOT met");
    return 0;
}

QCoro::Task<void> printCounted(PrintController *print, Photo photo, PrintOptions options, int *done)
{
    QList<Photo> one{photo};
    try {
        co_await print->print(one, 1, options);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "memory: %s\n", e.what());
    }
    ++*done;
}

// 30 photos of 48 MP handed to the pipeline at once; they are prepared in full and then not
// handed to CUPS (nothing of them is printed), so only the preparation's memory shows.
int memory(BenchStation &station)
{
    constexpr int photos = 30;
    const QByteArray jpeg = photoJpeg(8000, 6000);
    const QString folder = station.dataFolder + QStringLiteral("/big");
    QDir().mkpath(folder);
    QList<Photo> list;
    for (int i = 0; i < photos; ++i) {
        Photo p;
        p.id = p.fileId = QStringLiteral("big-%1").arg(i);
        p.address = p.id;
        p.width = 8000;
        p.height = 6000;
        p.path = folder + QStringLiteral("/big-%1.jpg").arg(i);
        p.source = PhotoSource::external;
        QFile f(*p.path);
        f.open(QIODevice::WriteOnly);
        f.write(jpeg);
        list.append(p);
    }
    // Let the allocator settle after the picture was made.
    spinFor(1000);
    const qint64 before = rssBytes();
    qint64 peak = before;
    // The gate's own peaks count since the station started (the burst before included): the
    // photos and estimated bytes inside it are sampled here for this part alone.
    const PrintWorkGate &gate = station.print->workGate();
    int peakPhotos = 0;
    qint64 peakEstimate = 0;
    QTimer sampler;
    sampler.setInterval(20);
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        peak = std::max(peak, rssBytes());
        peakPhotos = std::max(peakPhotos, gate.inFlight());
        peakEstimate = std::max(peakEstimate, gate.bytesInFlight());
    });
    sampler.start();

    PrintOptions options;
    options.manual = true;
    options.handOffWanted = [] { return false; };
    int finished = 0;
    std::vector<QCoro::Task<void>> calls;
    const auto start = Clock::now();
    for (const Photo &p : list) {
        calls.push_back(printCounted(station.print.get(), p, options, &finished));
    }
    spinUntil([&] { return finished >= photos; }, 600000);
    const double seconds = msSince(start) / 1000;
    spinFor(3000);
    sampler.stop();
    const qint64 after = rssBytes();
    const qint64 budget = station.print->options().decodedPixelBudget;
    const double mib = 1024.0 * 1024.0;
    std::printf("Memory: %d photos of 48 MP at once, prepared in %.1f s\n", photos, seconds);
    std::printf("  decoded-pixel budget %.0f MiB; at most %d photos (%.0f MiB estimated) inside at once\n", budget / mib,
                peakPhotos, peakEstimate / mib);
    std::printf("  RSS: start %.0f MiB, peak %.0f MiB (+%.0f MiB), 3 s after %.0f MiB (%+.1f %%; target within 10 %%): %s\n",
                before / mib, peak / mib, (peak - before) / mib, after / mib, 100.0 * (after - before) / double(before),
                after <= before * 1.1 ? "met" : "NOT met");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    underCupsdFixture(argc, argv);
    // As the host program starts.
    prepareProcess();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    int rc = 0;
    {
        BenchStation station;
        if (!station.start())
            return 1;
        rc = burst(station, app.arguments().contains(QStringLiteral("--gaps")));
        if (rc == 0 && !app.arguments().contains(QStringLiteral("--no-memory")))
            rc = memory(station);
    }
    return rc;
}
