// Connection floods against the HTTP layer: one client address (127.0.0.1) holds 1,000
// connections open, and a second client (127.0.0.2) probes with one request per fresh
// connection. Figure: the share of probes answered 200 within 3 s (target >= 99 %), for
//  - idle:      1,000 connections that never send a byte;
//  - slowloris: 1,000 connections that send a request line and then one header line every 5 s;
//  - busy:      1,000 keep-alive connections that send their next request as soon as an answer
//               arrives (what `wrk -c1000` does).
//  - slowloris from 6 addresses: 60 connections from each of 127.0.0.11 to 127.0.0.16 that send a
//               request line and then one header line every 2 s (target >= 95 %);
//  - slow bodies from 6 addresses: the same, sending a POST's header and then one byte of its
//               100 kB JSON body every 2 s (target >= 95 %).
// The flooder reconnects at once whenever the server closes one of its connections.
//
// The server (the layer's default limits) runs on this process's event loop; the load comes from
// a child process of the same program ("--client"), so its work does not count against the
// server's loop.

#include "server/http/http_server.h"
#include "server/http/router.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QProcess>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace halvex;
using Clock = std::chrono::steady_clock;

namespace {

int kFloodConnections = 1000;
constexpr int kProbes = 400;
constexpr auto kProbeInterval = std::chrono::milliseconds(15);
constexpr auto kProbeTimeout = std::chrono::seconds(3);
constexpr auto kWarmUp = std::chrono::seconds(2);
constexpr auto kSlowlorisLine = std::chrono::seconds(5);
auto kReconnectPause = std::chrono::milliseconds(0);

void raiseFileLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// ---- the client side ------------------------------------------------------------------

enum class Mode { idle, slowloris, busy, slowlorisMany, slowBodyMany };

constexpr int kManyAddresses = 6;
constexpr int kPerAddress = 60;
constexpr auto kManyLine = std::chrono::seconds(2);

bool isMany(Mode mode)
{
    return mode == Mode::slowlorisMany || mode == Mode::slowBodyMany;
}

// A non-blocking connection from `from` to 127.0.0.1:port; -1 when none could be made.
int connectFrom(const char *from, quint16 port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0
        || (connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0 && errno != EINPROGRESS)) {
        close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string &text)
{
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
}

struct Flooder
{
    std::string from = "127.0.0.1";
    int fd = -1;
    bool sentHead = false;
    Clock::time_point nextLine;
    Clock::time_point reopenAt;
};

struct Probe
{
    int fd = -1;
    Clock::time_point started;
    bool sent = false;
    std::string answer;
};

int runClient(quint16 port, Mode mode)
{
    raiseFileLimit();
    const std::string request = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";
    const int floodConnections = isMany(mode) ? kManyAddresses * kPerAddress : kFloodConnections;
    const auto lineEvery = isMany(mode) ? std::chrono::duration_cast<std::chrono::seconds>(kManyLine) : kSlowlorisLine;
    std::vector<Flooder> flood(static_cast<size_t>(floodConnections));
    for (size_t i = 0; i < flood.size(); ++i)
        if (isMany(mode))
            flood[i].from = "127.0.0." + std::to_string(11 + int(i) / kPerAddress);
    long reconnects = 0;

    auto open = [&](Flooder &f) {
        const std::string from = f.from;
        f = Flooder{};
        f.from = from;
        f.fd = connectFrom(from.c_str(), port);
        f.nextLine = Clock::now() + lineEvery;
    };
    // A connection the server ended is opened again after the pause.
    auto reopen = [&](Flooder &f) {
        close(f.fd);
        f.fd = -1;
        f.reopenAt = Clock::now() + kReconnectPause;
        ++reconnects;
    };
    for (auto &f : flood)
        open(f);

    std::vector<Probe> probes;
    std::vector<double> latencies;
    int started = 0;
    int succeeded = 0;
    int failed = 0;
    int timedOut = 0;
    const Clock::time_point begin = Clock::now();
    Clock::time_point measureFrom = begin + kWarmUp;
    Clock::time_point nextProbe = measureFrom;
    long reconnectsAtStart = -1;
    char buffer[16384];

    while (succeeded + failed < kProbes) {
        const Clock::time_point now = Clock::now();
        if (now >= measureFrom && reconnectsAtStart < 0)
            reconnectsAtStart = reconnects;
        if (now >= nextProbe && started < kProbes) {
            Probe p;
            p.fd = connectFrom("127.0.0.2", port);
            p.started = now;
            ++started;
            if (p.fd < 0)
                ++failed;
            else
                probes.push_back(std::move(p));
            nextProbe += kProbeInterval;
        }

        std::vector<pollfd> fds;
        fds.reserve(flood.size() + probes.size());
        for (auto &f : flood) {
            short events = POLLIN;
            if (mode != Mode::idle && !f.sentHead)
                events |= POLLOUT;
            fds.push_back({f.fd, events, 0});
        }
        for (auto &p : probes)
            fds.push_back({p.fd, short(POLLIN | (p.sent ? 0 : POLLOUT)), 0});
        poll(fds.data(), nfds_t(fds.size()), 5);

        for (size_t i = 0; i < flood.size(); ++i) {
            Flooder &f = flood[i];
            const short revents = fds[i].revents;
            if (f.fd < 0) {
                if (now >= f.reopenAt)
                    open(f);
                continue;
            }
            if (revents & (POLLERR | POLLHUP)) {
                reopen(f);
                continue;
            }
            if (revents & POLLIN) {
                const ssize_t n = recv(f.fd, buffer, sizeof buffer, 0);
                if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) {
                    reopen(f);
                    continue;
                }
                // An answer arrived: a busy client asks again at once.
                if (mode == Mode::busy && n > 0 && !sendAll(f.fd, request)) {
                    reopen(f);
                    continue;
                }
            }
            if ((revents & POLLOUT) && !f.sentHead) {
                f.sentHead = true;
                const bool ok = mode == Mode::busy ? sendAll(f.fd, request)
                                : mode == Mode::slowBodyMany
                                    ? sendAll(f.fd, "POST /body HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
                                                    "Content-Length: 100000\r\n\r\n{")
                                    : sendAll(f.fd, "GET / HTTP/1.1\r\nHost: bench\r\n");
                if (!ok)
                    reopen(f);
            } else if ((mode == Mode::slowloris || isMany(mode)) && f.sentHead && now >= f.nextLine) {
                f.nextLine = now + lineEvery;
                if (!sendAll(f.fd, mode == Mode::slowBodyMany ? " " : "X-Slow: a\r\n"))
                    reopen(f);
            }
        }

        for (size_t i = 0; i < probes.size();) {
            Probe &p = probes[i];
            const short revents = fds[flood.size() + i].revents;
            bool done = false;
            bool ok = false;
            if ((revents & POLLOUT) && !p.sent) {
                p.sent = true;
                if (!sendAll(p.fd, request))
                    done = true;
            }
            if (!done && (revents & (POLLIN | POLLHUP | POLLERR))) {
                const ssize_t n = recv(p.fd, buffer, sizeof buffer, 0);
                if (n > 0) {
                    p.answer.append(buffer, size_t(n));
                    if (p.answer.find("\r\n\r\n") != std::string::npos) {
                        done = true;
                        ok = p.answer.rfind("HTTP/1.1 200 ", 0) == 0;
                    }
                } else if (!(n < 0 && (errno == EAGAIN || errno == EINTR))) {
                    done = true;
                }
            }
            if (!done && Clock::now() - p.started > kProbeTimeout) {
                done = true;
                ++timedOut;
            }
            if (!done) {
                ++i;
                continue;
            }
            if (ok) {
                ++succeeded;
                latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - p.started).count());
            } else {
                ++failed;
            }
            close(p.fd);
            probes[i] = std::move(probes.back());
            probes.pop_back();
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - measureFrom).count();

    std::sort(latencies.begin(), latencies.end());
    auto at = [&](double q) { return latencies.empty() ? 0.0 : latencies[size_t(q * double(latencies.size() - 1))]; };
    const char *name = mode == Mode::idle            ? "idle"
                       : mode == Mode::slowloris     ? "slowloris"
                       : mode == Mode::slowlorisMany ? "slowloris-6"
                       : mode == Mode::slowBodyMany  ? "slowbody-6"
                                                     : "busy";
    const double share = 100.0 * succeeded / kProbes;
    const double target = isMany(mode) ? 95.0 : 99.0;
    std::printf("%-11s flood: %d connections from %s (%.0f reconnects/s); probes from 127.0.0.2: "
                "%d/%d = %.1f %% succeeded (median %.1f ms, p99 %.1f ms)  [target >= %.0f %%: %s]\n",
                name, floodConnections, isMany(mode) ? "127.0.0.11-16" : "127.0.0.1",
                double(reconnects - std::max(0L, reconnectsAtStart)) / seconds, succeeded, kProbes, share, at(0.5),
                at(0.99), target, share >= target ? "met" : "MISSED");
    if (failed)
        std::printf("          (%d of the %d failures timed out, the rest were cut off)\n", timedOut, failed);
    std::fflush(stdout);
    for (auto &f : flood)
        if (f.fd >= 0)
            close(f.fd);
    return 0;
}

// ---- the server side ------------------------------------------------------------------

int runServer(const QString &program)
{
    raiseFileLimit();
    http::Router router;
    router.get("/", [](http::HttpRequest) -> QCoro::Task<http::HttpResponse> {
        co_return http::HttpResponse::text(200, QStringLiteral("ok"));
    });
    // A JSON route as the REST API's: it reads the whole body first.
    router.post("/body", [](http::HttpRequest) -> QCoro::Task<http::HttpResponse> {
        co_return http::HttpResponse::text(200, QStringLiteral("{}"));
    });
    http::HttpServer server(router.handler());
    if (!server.listen(0, QHostAddress::LocalHost)) {
        std::fprintf(stderr, "cannot listen: %s\n", qPrintable(server.errorString()));
        return 2;
    }
    const auto &limits = server.limits();
    std::printf("server limits: %d connections, %d per client address, whole-head time-out %lld ms\n",
                limits.maxConnections, limits.maxConnectionsPerClient,
                static_cast<long long>(limits.headerTimeout.count()));
    std::fflush(stdout);

    int result = 0;
    for (const char *mode : {"idle", "slowloris", "busy", "slowloris-6", "slowbody-6"}) {
        QProcess client;
        client.setProcessChannelMode(QProcess::ForwardedChannels);
        QEventLoop loop;
        QObject::connect(&client, &QProcess::finished, &loop, &QEventLoop::quit);
        QObject::connect(&client, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
        client.start(program, {QStringLiteral("--client"), QString::number(server.port()), QLatin1String(mode)});
        loop.exec();
        if (client.exitStatus() != QProcess::NormalExit || client.exitCode() != 0)
            result = 1;
        // The flooder's connections are gone before the next round.
        QEventLoop settle;
        QTimer::singleShot(500, &settle, &QEventLoop::quit);
        settle.exec();
    }
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    if (const char *count = std::getenv("FLOOD_CONNECTIONS"))
        kFloodConnections = std::atoi(count);
    if (const char *pause = std::getenv("FLOOD_RECONNECT_MS"))
        kReconnectPause = std::chrono::milliseconds(std::atoi(pause));
    if (argc == 4 && std::strcmp(argv[1], "--client") == 0) {
        const Mode mode = std::strcmp(argv[3], "idle") == 0          ? Mode::idle
                          : std::strcmp(argv[3], "slowloris") == 0   ? Mode::slowloris
                          : std::strcmp(argv[3], "slowloris-6") == 0 ? Mode::slowlorisMany
                          : std::strcmp(argv[3], "slowbody-6") == 0  ? Mode::slowBodyMany
                                                                     : Mode::busy;
        return runClient(quint16(std::atoi(argv[2])), mode);
    }
    QCoreApplication app(argc, argv);
    return runServer(QCoreApplication::applicationFilePath());
}
