// A season's store, measured on the real program from outside. For database files of 100,000
// and 1,000,000 photo records (as the station writes them, over ten events, taken in the last
// days so that the auto-delete keeps them), side by side in one run:
//   - first answer: exec until the first answer of GET /api/events, against a bare parse of the
//     same file (read in one go, every line parsed with nlohmann and dropped) (target <= 1.5x);
//   - memory: the resident set (from /proc) once the first 30 s are over, beyond that of an empty
//     station measured the same way, against the file's size (target <= 2x); the peak too;
//   - stalls: /api/events asked every 20 ms from exec for 30 s, the slowest answer after the
//     first (target <= 50 ms; the auto-delete's first look runs 10 s after start);
//   - SIGTERM: how long the process takes to end after it (target <= 2 s).
// The program runs next to a private cupsd (tests/support/cupsd-fixture).
//
//   bench_startup_season_store [records ...]      (default: 100000 1000000)

#include "bench_support.h"
#include "halvex_program.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

using namespace halvex::test;

namespace {

constexpr int kEvents = 10;
constexpr qint64 kWindowMs = 30'000;
constexpr int kPollMs = 20;

// The station's database: its port and printer, ten events and `photos` photo records of
// store "photos" keyed by file id, each line as the station writes it.
void writeStore(const QString &folder, quint16 port, int photos)
{
    QDir().mkpath(folder);
    QFile file(folder + QStringLiteral("/.halvex.db"));
    file.open(QIODevice::WriteOnly);
    std::string out = "{\"version\":1,\"norvane\":1}\n";
    out += "{\"key\":\"server_port\",\"store\":\"settings\",\"value\":" + std::to_string(port) + "}\n";
    out += "{\"key\":\"selectedPrinter\",\"store\":\"settings\",\"value\":\"halvex_photo\"}\n";
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    for (int e = 0; e < kEvents; ++e) {
        nlohmann::ordered_json value = {{"eventcode", "wedding-" + std::to_string(e)},
                                        {"name", "Wedding " + std::to_string(e)},
                                        {"photos", photos / kEvents},
                                        {"lastPhoto", nowMs}};
        out += "{\"key\":\"wedding-" + std::to_string(e) + "\",\"store\":\"events\",\"value\":" + value.dump() + "}\n";
    }
    // Spread over the last three days, oldest first, as they came in.
    const qint64 start = (nowMs - 3LL * 24 * 3600 * 1000) * 1000;
    const qint64 step = photos > 0 ? 3LL * 24 * 3600 * 1'000'000 / photos : 0;
    for (int i = 0; i < photos; ++i) {
        const std::string id = std::to_string(i);
        const std::string event = "wedding-" + std::to_string(i % kEvents);
        char fileId[32];
        std::snprintf(fileId, sizeof fileId, "cl%010d", i);
        nlohmann::ordered_json value = {{"id", "p" + id},
                                        {"file_id", fileId},
                                        {"address", "http://10.0.0.2:6000/photo/" + id},
                                        {"strip", false},
                                        {"copies", 1},
                                        {"width", 1800},
                                        {"height", 1200},
                                        {"eventcode", event},
                                        {"timestamp", start + step * i},
                                        {"image_type", "photo"},
                                        {"source", "cloud"},
                                        {"path", "/home/u/Documents/pellora/" + event + "/" + id + ".jpg"}};
        out += std::string("{\"key\":\"") + fileId + "\",\"store\":\"photos\",\"value\":" + value.dump() + "}\n";
        if (out.size() > (8u << 20)) {
            file.write(out.data(), qint64(out.size()));
            out.clear();
        }
    }
    file.write(out.data(), qint64(out.size()));
}

// The anchor: the file read in one go and every line parsed with nlohmann, then dropped.
double bareParseMs(const QString &path)
{
    QElapsedTimer clock;
    clock.start();
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    struct stat info {};
    ::fstat(fd, &info);
    std::string content(size_t(info.st_size), '\0');
    size_t got = 0;
    while (got < content.size()) {
        const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
        if (n <= 0)
            break;
        got += size_t(n);
    }
    ::close(fd);
    size_t objects = 0;
    const char *p = content.data();
    const char *end = p + got;
    while (p < end) {
        const char *nl = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)));
        if (!nl)
            nl = end;
        const nlohmann::ordered_json line = nlohmann::ordered_json::parse(p, nl, nullptr, false);
        objects += line.is_object() ? 1 : 0;
        p = nl + 1;
    }
    if (objects == 0)
        std::printf("(the bare parse found no records)\n");
    return double(clock.nsecsElapsed()) / 1e6;
}

// GET /api/events on a connection of its own: whether it was answered 200 within the limit.
bool askEvents(quint16 port, int timeoutMs)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
        const std::string request = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port)
                                    + "\r\nConnection: close\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
            std::string reply;
            char buffer[16384];
            ssize_t n;
            while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
                reply.append(buffer, size_t(n));
            ok = reply.rfind("HTTP/1.1 200", 0) == 0 && reply.find("wedding-") != std::string::npos;
        }
    }
    ::close(fd);
    return ok;
}

// A line of /proc/<pid>/status in kB ("VmRSS", "VmHWM").
qint64 statusKb(qint64 pid, const char *field)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(field) && line.size() > qsizetype(std::strlen(field)) && line[qsizetype(std::strlen(field))] == ':')
            return line.mid(qsizetype(std::strlen(field)) + 1).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

struct Run {
    double firstMs = -1;       // exec until the first /api/events answer
    double slowestMs = 0;      // the slowest answer after the first within the window
    double slowestAtMs = 0;    // when it was asked
    int unanswered = 0;        // polls without an answer within 5 s
    qint64 rssKb = -1;         // at the window's end
    qint64 peakKb = -1;
    double termMs = -1;        // SIGTERM until the process ended; -1: it had to be killed
};

Run runStation(const QString &root, const QString &name, int photos)
{
    Run run;
    const QString home = root + QLatin1Char('/') + name;
    const quint16 port = freePort();
    writeStore(programDataFolder(home), port, photos);
    // The runtime folder on tmpfs, as a login session's is.
    QTemporaryDir runtime(QStringLiteral("/dev/shm/halvex-bench-run-XXXXXX"));
    QProcessEnvironment environment = programEnvironment(home);
    if (runtime.isValid())
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    // The page cache holds the file, as it does for the bare parse.
    bareParseMs(programDataFolder(home) + QStringLiteral("/.halvex.db"));
    HalvexProgram program;
    if (!program.start(home, environment)) {
        std::printf("%s: the program did not start\n", qPrintable(name));
        return run;
    }
    const QElapsedTimer &since = program.sinceStart();
    const qint64 pid = program.processId();
    while (since.elapsed() < 300'000 && program.isRunning()) {
        QCoreApplication::processEvents();
        if (askEvents(port, 5000)) {
            run.firstMs = double(since.nsecsElapsed()) / 1e6;
            break;
        }
        QThread::usleep(2000);
    }
    if (run.firstMs < 0) {
        std::printf("%s: no answer from /api/events (log: %s)\n", qPrintable(name), qPrintable(home + "/halvex.log"));
        return run;
    }
    while (since.elapsed() < std::max<qint64>(kWindowMs, qint64(run.firstMs) + 5000) && program.isRunning()) {
        QCoreApplication::processEvents();
        const qint64 asked = since.nsecsElapsed();
        const bool ok = askEvents(port, 5000);
        const double took = double(since.nsecsElapsed() - asked) / 1e6;
        if (!ok)
            ++run.unanswered;
        if (took > run.slowestMs) {
            run.slowestMs = took;
            run.slowestAtMs = double(asked) / 1e6;
        }
        const qint64 rest = kPollMs - qint64(took);
        if (rest > 0)
            QThread::msleep(quint64(rest));
    }
    run.rssKb = statusKb(pid, "VmRSS");
    run.peakKb = statusKb(pid, "VmHWM");
    QElapsedTimer term;
    term.start();
    ::kill(pid_t(pid), SIGTERM);
    while (program.isRunning() && term.elapsed() < 10'000) {
        QThread::usleep(1000);
        QCoreApplication::processEvents();
    }
    if (!program.isRunning())
        run.termMs = double(term.nsecsElapsed()) / 1e6;
    program.stop();
    return run;
}

} // namespace

int main(int argc, char **argv)
{
    halvex::bench::underCupsdFixture(argc, argv);
    QCoreApplication app(argc, argv);
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty())
        sizes = {100'000, 1'000'000};
    QTemporaryDir root;

    std::printf("A season's store on the real program (exec to the first GET /api/events; resident memory from /proc\n"
                "after %lld s beyond an empty station's; /api/events asked every %d ms meanwhile; SIGTERM)\n",
                static_cast<long long>(kWindowMs / 1000), kPollMs);
    std::fflush(stdout);
    const Run empty = runStation(root.path(), QStringLiteral("empty"), 0);
    std::printf("empty station: first answer %.0f ms, resident %.1f MB (peak %.1f MB), slowest answer %.1f ms, "
                "SIGTERM to exit %.0f ms\n",
                empty.firstMs, double(empty.rssKb) / 1024, double(empty.peakKb) / 1024, empty.slowestMs, empty.termMs);
    std::fflush(stdout);
    for (const int photos : sizes) {
        const QString name = QStringLiteral("season-%1").arg(photos);
        const Run station = runStation(root.path(), name, photos);
        const QString file = programDataFolder(root.path() + QLatin1Char('/') + name) + QStringLiteral("/.halvex.db");
        // The file as the station left it (it compacts nothing of these), and the anchor on it.
        const double fileMb = double(QFileInfo(file).size()) / 1e6;
        double bare = 1e12;
        for (int round = 0; round < (photos >= 1'000'000 ? 2 : 3); ++round)
            bare = std::min(bare, bareParseMs(file));
        const double beyondMb = double(station.rssKb - empty.rssKb) * 1024 / 1e6;
        const double peakBeyondMb = double(station.peakKb - empty.rssKb) * 1024 / 1e6;
        std::printf("%d records (file %.0f MB):\n", photos, fileMb);
        if (station.firstMs < 0) {
            std::printf("  no first answer\n");
            continue;
        }
        const double ratio = station.firstMs / bare;
        std::printf("  first answer %.0f ms, bare parse %.0f ms: %.2fx (target <= 1.5x)%s\n", station.firstMs, bare, ratio,
                    ratio > 1.5 ? "  NOT MET" : "");
        std::printf("  resident beyond the empty station %.0f MB: %.2fx the file (target <= 2x)%s; peak %.0f MB (%.2fx)\n",
                    beyondMb, beyondMb / fileMb, beyondMb / fileMb > 2 ? "  NOT MET" : "", peakBeyondMb,
                    peakBeyondMb / fileMb);
        std::printf("  slowest /api/events answer after the first %.1f ms, asked %.1f s after exec (target <= 50 ms)%s%s\n",
                    station.slowestMs, station.slowestAtMs / 1000, station.slowestMs > 50 ? "  NOT MET" : "",
                    station.unanswered ? qPrintable(QStringLiteral("; %1 unanswered").arg(station.unanswered)) : "");
        if (station.termMs >= 0)
            std::printf("  SIGTERM to exit %.0f ms (target <= 2000 ms)%s\n", station.termMs,
                        station.termMs > 2000 ? "  NOT MET" : "");
        else
            std::printf("  SIGTERM did not end it within 10 s  NOT MET\n");
        std::fflush(stdout);
        QDir(root.path() + QLatin1Char('/') + name).removeRecursively();
    }
    return 0;
}
