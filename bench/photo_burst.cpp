// A burst at an event, from outside: 16 Print-Jobs of a 6 MP JPEG from 4 clients at once
// (4 loopback addresses; each client sends its 4 one after another, each on a connection of its own, and sends a
// job again 20 ms after server-error-busy) to the real `halvex` program, until the station's
// CUPS queue has handed all 16 pages to its backend. Against an expert's bare program for the
// same photos in the same run (expert_photo_work.h: scaled decode, bands that start while the
// decoder runs and resize their own rows, libdeflate), the 16 pages on all of the pool's
// threads at once. Also the processor time the station used, as busy cores over the burst.
// Target: wall at most 1.2 x the expert's.
//
// Runs itself next to a private cupsd (tests/support/cupsd-fixture).
//
//   bench_photo_burst [rounds]

#include "bench_outside.h"
#include "bench_support.h"
#include "expert_photo_work.h"

#include <QGuiApplication>
#include <QTemporaryDir>
#include <QThreadPool>
#include <cups/cups.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <cstdio>
#include <thread>
#include <vector>

using namespace halvex::bench::outside;
namespace expert = halvex::bench::expert;

namespace {

const QString queue = QStringLiteral("bench_burst");
constexpr int jobs = 16;
constexpr int clients = 4;
// The 4x6 page at the queue's 300 dpi.
constexpr int pageWidth = 1200;
constexpr int pageHeight = 1800;

using halvex::bench::median;

// Sends one request on a connection of its own from the client's loopback address (each
// guest's device has an address of its own); answers the IPP status of the answer, or -1.
int send(quint16 port, const QByteArray &request, int client)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + quint32(client));
    ::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    qsizetype sent = 0;
    while (sent < request.size()) {
        const ssize_t n = ::send(fd, request.constData() + sent, size_t(request.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            break;  // a busy answer may come before the body was read
        sent += n;
    }
    QByteArray answer;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        answer.append(buffer, n);
    }
    ::close(fd);
    const qsizetype body = answer.indexOf("\r\n\r\n") + 4;
    return body >= 4 && body + 4 <= answer.size() ? (uchar(answer[body + 2]) << 8) | uchar(answer[body + 3]) : -1;
}

// The processor time the process used so far, in seconds.
double processCpuSeconds(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = f.readAll();
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(sysconf(_SC_CLK_TCK));
}

// The jobs of the queue CUPS holds (in any state), as lpstat would count them.
int cupsJobs()
{
    cups_job_t *list = nullptr;
    const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &list, "bench_burst", 0, CUPS_WHICHJOBS_ALL);
    cupsFreeJobs(n, list);
    return std::max(0, n);
}

// The processor time this program used so far (every thread), in seconds.
double ownCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Burst {
    double wall = -1;    // until the backend has every page
    double inCups = -1;  // until CUPS has every job
    double cpu = 0;
    int busy = 0;
};

Burst burst(const Station &station, const QByteArray &jpeg, int round)
{
    std::vector<QByteArray> requests;
    for (int i = 0; i < jobs; ++i)
        requests.push_back(printJobRequest(station.port, QStringLiteral("w288h432-normal"), jpeg, 1000 * round + i + 1));
    const int before = capturedPages(queue);
    std::atomic<int> busy{0};
    std::atomic<int> failed{0};
    const double cpuBefore = processCpuSeconds(station.processId());
    const auto start = Clock::now();
    std::vector<std::thread> senders;
    for (int c = 0; c < clients; ++c) {
        senders.emplace_back([&, c] {
            for (int j = c; j < jobs; j += clients) {
                for (;;) {
                    const int status = send(station.port, requests[size_t(j)], c);
                    if (status == 0x0507) {
                        ++busy;
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                        continue;
                    }
                    if (status != 0)
                        ++failed;
                    break;
                }
            }
        });
    }
    Burst result;
    const int jobsBefore = cupsJobs();
    while (cupsJobs() < jobsBefore + jobs && secondsSince(start) < 300)
        QThread::msleep(10);
    result.inCups = secondsSince(start);
    const bool arrived = waitForPages(queue, before + jobs, 300);
    result.wall = arrived ? secondsSince(start) : -1;
    result.cpu = processCpuSeconds(station.processId()) - cpuBefore;
    for (std::thread &t : senders)
        t.join();
    result.busy = busy;
    if (failed > 0)
        result.wall = -1;
    clearPages(queue);
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    halvex::bench::underCupsdFixture(argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 3;

    QTemporaryDir tmp;
    const QString dir = tmp.path();
    Station station;
    if (!startOnNewQueue(station, dir, queue, false))
        return 1;
    const QByteArray jpeg = photoJpeg(2000, 3000);
    const std::vector<uint8_t> bytes(jpeg.begin(), jpeg.end());
    const int threads = QThreadPool::globalInstance()->maxThreadCount();

    std::vector<double> road, inCups, cpu, alone, together, togetherNiced, expertCpu;
    QThreadPool niced;
    niced.setMaxThreadCount(threads);
    niced.setExpiryTimeout(-1);
    // Each of its threads lowers its own priority as the station's workers do (each task
    // waits for the others, so every thread takes one).
    std::latch everyThread(threads);
    for (int t = 0; t < threads; ++t)
        niced.start([&everyThread] {
            ::setpriority(PRIO_PROCESS, id_t(::gettid()), 5);
            everyThread.arrive_and_wait();
        });
    while (niced.activeThreadCount() > 0)
        QThread::msleep(1);
    int busy = 0;
    for (int r = 0; r < rounds; ++r) {
        // One photo's page alone (its bands on every thread), then the 16 pages at once.
        {
            const auto start = Clock::now();
            expert::PagePhoto photo(bytes, pageWidth, pageHeight);
            if (photo.make().empty())
                return 1;
            alone.push_back(secondsSince(start));
        }
        // The 16 pages on all threads at once, at the normal priority and at the station's
        // worker priority (nice 5: on a machine shared with other programs its threads get a
        // smaller share of the processors).
        for (QThreadPool *pool : {QThreadPool::globalInstance(), &niced}) {
            std::vector<std::unique_ptr<expert::PagePhoto>> photos;
            for (int i = 0; i < jobs; ++i)
                photos.push_back(std::make_unique<expert::PagePhoto>(bytes, pageWidth, pageHeight, pool));
            const double cpuBefore = ownCpuSeconds();
            const auto start = Clock::now();
            for (auto &photo : photos)
                pool->start([p = photo.get()] { p->start(); });
            size_t made = 0;
            for (auto &photo : photos)
                made += photo->finish().size();
            (pool == &niced ? togetherNiced : together).push_back(secondsSince(start));
            if (pool != &niced)
                expertCpu.push_back(ownCpuSeconds() - cpuBefore);
            if (made == 0)
                return 1;
        }
        const Burst b = burst(station, jpeg, r);
        if (b.wall < 0) {
            std::fprintf(stderr, "the burst did not reach the printer:\n%s\n", station.log().right(4000).constData());
            return 1;
        }
        road.push_back(b.wall);
        inCups.push_back(b.inCups);
        cpu.push_back(b.cpu);
        busy += b.busy;
    }
    const double wall = median(road);
    const double bare = median(together);
    std::printf("Burst: %d Print-Jobs of a 6 MP JPEG (%.1f MB) from %d clients to halvex, until the queue's backend has\n"
                "every page; against the expert's bare program making the same %d pages (%dx%d, the 4x6 page at\n"
                "300 dpi) on all %d threads at once (median of %d)\n",
                jobs, jpeg.size() / 1e6, clients, jobs, pageWidth, pageHeight, threads, rounds);
    std::printf("  expert bare: one page alone %.3f s, %d pages at once %.3f s, CPU %.2f s (%.3f s at nice 5)\n",
                median(alone), jobs, bare, median(expertCpu), median(togetherNiced));
    std::printf("  halvex: all %d jobs in CUPS after %.3f s, all pages at the printer after %.3f s;\n"
                "          station CPU %.2f s (%.1f busy cores)\n",
                jobs, median(inCups), wall, median(cpu), median(cpu) / wall);
    std::printf("  Print-Jobs answered server-error-busy (and sent again): %d\n", busy);
    std::printf("  wall ratio (pages at the printer) %.2f x the expert bare (target <= 1.2 x): %s\n", wall / bare,
                wall / bare <= 1.2 ? "met" : "NOT met");
    std::printf("  (jobs in CUPS: %.2f x; pages against the expert at nice 5: %.2f x)\n", median(inCups) / bare,
                wall / median(togetherNiced));
    station.stop();
    runTool(QStringLiteral("lpadmin"), {QStringLiteral("-x"), queue});
    return 0;
}
