// Get-Printer-Attributes over loopback keep-alive connections: requests per second and
// latency percentiles of an emulated printer, measured in the same run against CUPS's
// ippeveprinter answering the same request. One connection (target: at least 1.0x
// ippeveprinter's rate), then 8 at once (target: median <= 0.25 ms) and 64 at once (target:
// at least 3x ippeveprinter's answers per second). A client whose connection the server
// closes connects again and asks once more (at most kMaxReconnects times); the report counts
// the reconnections, and their time is in the rate.
//
// ippeveprinter will not start without a DNS-SD daemon, so the program runs itself inside
// tests/support/avahi-ns (a private network namespace with its own avahi-daemon). Without
// namespaces it measures the emulated printer alone.
//
//   bench_ipp_get_printer_attributes [requests]

#include "bench_emulated_printer.h"
#include "bench_support.h"
#include "halvex_program.h"
#include "ipp/ipp_codec.h"
#include "ipp/ipp_message.h"
#include "platform/log.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace halvex;

namespace {

struct Result {
    bool ok = false;
    QString error;
    int requests = 0;
    double seconds = 0;
    double p50us = 0;
    double p99us = 0;
    qsizetype replyBytes = 0;
    int busy = 0;
    int reconnects = 0;
    std::vector<double> latencies;
    [[nodiscard]] double rate() const { return seconds > 0 ? requests / seconds : 0; }
};

QByteArray request(const QString &printerUri, const QStringList &requested)
{
    IppMessage m;
    m.versionMajor = 2;
    m.versionMinor = 0;
    m.operationOrStatus = IppOp::getPrinterAttributes;
    m.requestId = 1;
    QList<IppValue> names;
    for (const auto &n : requested)
        names << n;
    m.groups.append(IppAttributeGroup{
        IppGroupTag::operation,
        {IppAttribute::of(QStringLiteral("attributes-charset"), IppTag::charset, QStringLiteral("utf-8")),
         IppAttribute::of(QStringLiteral("attributes-natural-language"), IppTag::naturalLanguage, QStringLiteral("en")),
         IppAttribute::of(QStringLiteral("printer-uri"), IppTag::uri, printerUri),
         IppAttribute::of(QStringLiteral("requested-attributes"), IppTag::keyword, names)}});
    return IppCodec::encode(m);
}

bool sendAll(int fd, const QByteArray &data)
{
    qsizetype sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.constData() + sent, size_t(data.size() - sent), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

// The status line of the last answer that was not 200, per client thread.
thread_local QByteArray lastRefusal;

// Reads one HTTP response (Content-Length or chunked); answers its body, or an empty array.
QByteArray readResponse(int fd, QByteArray &buffer)
{
    auto fill = [&]() {
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffer.append(chunk, n);
        return true;
    };
    qsizetype end;
    while ((end = buffer.indexOf("\r\n\r\n")) < 0)
        if (!fill())
            return {};
    const QByteArray head = buffer.left(end).toLower();
    buffer.remove(0, end + 4);
    if (!head.startsWith("http/1.1 200")) {
        lastRefusal = head.left(head.indexOf('\r'));
        return {};
    }
    const qsizetype at = head.indexOf("content-length:");
    QByteArray body;
    if (at >= 0) {
        const qsizetype length = head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toLongLong();
        while (buffer.size() < length)
            if (!fill())
                return {};
        body = buffer.left(length);
        buffer.remove(0, length);
        return body;
    }
    // Chunked.
    for (;;) {
        qsizetype line;
        while ((line = buffer.indexOf("\r\n")) < 0)
            if (!fill())
                return {};
        const qsizetype size = buffer.left(line).trimmed().toLongLong(nullptr, 16);
        buffer.remove(0, line + 2);
        while (buffer.size() < size + 2)
            if (!fill())
                return {};
        body += buffer.left(size);
        buffer.remove(0, size + 2);
        if (size == 0)
            return body;
    }
}

// How often a client connects again after the server closed its connection before it gives
// up: ippeveprinter closes keep-alive connections now and then under load.
constexpr int kMaxReconnects = 1000;

// The client: one connection, `count` requests after a warm-up, on a thread of its own. When
// the server closes the connection (a send that fails, or no answer) the client connects again
// and asks once more; the reconnections are counted and their time is part of the rate.
Result measure(quint16 port, const QByteArray &path, const QByteArray &ippBody, int count)
{
    Result r;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = -1;
    // A refused connect is tried again for up to two seconds: 64 clients at once can fill a
    // listen queue.
    auto connectNow = [&]() {
        for (int attempt = 0; attempt < 400; ++attempt) {
            fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
                int one = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                return true;
            }
            ::close(fd);
            fd = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    };
    if (!connectNow()) {
        r.error = QStringLiteral("cannot connect");
        return r;
    }
    const QByteArray http = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
        + "\r\nContent-Type: application/ipp\r\nContent-Length: " + QByteArray::number(ippBody.size()) + "\r\n\r\n"
        + ippBody;
    QByteArray buffer;
    std::vector<double> latencies;
    latencies.reserve(size_t(count));
    const int warmup = std::max(50, count / 10);
    std::chrono::steady_clock::time_point start;
    for (int i = 0; i < warmup + count; ++i) {
        if (i == warmup)
            start = std::chrono::steady_clock::now();
        const auto t0 = std::chrono::steady_clock::now();
        lastRefusal.clear();
        const bool sent = sendAll(fd, http);
        const QByteArray body = sent ? readResponse(fd, buffer) : QByteArray();
        if (body.size() >= 8 && body[2] == 0x05 && body[3] == 0x07) {
            // server-error-busy: asked again, not counted as an answer.
            ++r.busy;
            --i;
            continue;
        }
        if (body.isEmpty() && lastRefusal.isEmpty()) {
            // The server closed the connection: a new one, and the request again.
            ::close(fd);
            buffer.clear();
            if (++r.reconnects > kMaxReconnects) {
                fd = -1;
                r.error = QStringLiteral("the server closed the connection more than %1 times").arg(kMaxReconnects);
                break;
            }
            if (!connectNow()) {
                r.error = QStringLiteral("cannot connect again");
                break;
            }
            --i;
            continue;
        }
        if (body.size() < 8 || body[2] != 0 || body[3] != 0) {
            r.error = QStringLiteral("bad reply after %1 requests (%2 bytes, status %3%4)")
                          .arg(i)
                          .arg(body.size())
                          .arg(body.size() >= 4 ? QString::number((uchar(body[2]) << 8) | uchar(body[3]), 16) : QString())
                          .arg(lastRefusal.isEmpty() ? QString() : QStringLiteral(", HTTP ") + QString::fromLatin1(lastRefusal));
            break;
        }
        r.replyBytes = body.size();
        if (i >= warmup)
            latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    const auto stop = std::chrono::steady_clock::now();
    if (fd >= 0)
        ::close(fd);
    if (!r.error.isEmpty())
        return r;
    std::sort(latencies.begin(), latencies.end());
    r.ok = true;
    r.requests = count;
    r.seconds = std::chrono::duration<double>(stop - start).count();
    r.p50us = latencies[latencies.size() / 2];
    r.p99us = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    r.latencies = std::move(latencies);
    return r;
}

// `connections` clients at once, each on a thread of its own with `count` requests: the
// answers per second of all together and the latency percentiles over every answer.
Result measureConcurrent(quint16 port, const QByteArray &path, const QByteArray &body, int connections, int count)
{
    std::vector<Result> results(static_cast<size_t>(connections));
    std::vector<std::thread> clients;
    for (int c = 0; c < connections; ++c)
        clients.emplace_back([&, c] { results[size_t(c)] = measure(port, path, body, count); });
    for (auto &t : clients)
        t.join();
    Result all;
    all.seconds = 0;
    std::vector<double> latencies;
    for (const Result &r : results) {
        if (!r.ok) {
            all.error = r.error;
            return all;
        }
        all.requests += r.requests;
        all.busy += r.busy;
        all.reconnects += r.reconnects;
        all.seconds = std::max(all.seconds, r.seconds);
        all.replyBytes = r.replyBytes;
        latencies.insert(latencies.end(), r.latencies.begin(), r.latencies.end());
    }
    std::sort(latencies.begin(), latencies.end());
    all.ok = !latencies.empty();
    all.p50us = latencies[latencies.size() / 2];
    all.p99us = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    return all;
}

// Runs a client on a thread of its own while this thread's event loop keeps serving.
Result serveWhile(const std::function<Result()> &client)
{
    Result result;
    std::atomic<bool> done{false};
    std::thread running([&] {
        result = client();
        done = true;
    });
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done)
            loop.quit();
    });
    poll.start(5);
    loop.exec();
    running.join();
    return result;
}

Result measureConcurrentServing(quint16 port, const QByteArray &path, const QByteArray &body, int connections, int count)
{
    return serveWhile([&] { return measureConcurrent(port, path, body, connections, count); });
}

Result measureServing(quint16 port, const QByteArray &path, const QByteArray &body, int count)
{
    return serveWhile([&] { return measure(port, path, body, count); });
}

bool portOpen(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

void print(const char *who, const Result &r)
{
    if (!r.ok) {
        std::printf("  %-16s failed: %s\n", who, qPrintable(r.error));
        return;
    }
    std::printf("  %-16s %9.0f req/s   p50 %7.1f us   p99 %7.1f us   (%lld-byte replies, %d busy, %d connections closed by it)\n",
                who, r.rate(), r.p50us, r.p99us, static_cast<long long>(r.replyBytes), r.busy, r.reconnects);
}

} // namespace

int main(int argc, char **argv)
{
    // Into the namespace first, where ippeveprinter can register with Avahi.
    if (!qEnvironmentVariableIsSet("HALVEX_AVAHI_NS") && !qEnvironmentVariableIsSet("HALVEX_BENCH_NO_NS")) {
        const std::optional<int> status = bench::runUnder("avahi-ns", argc, argv);
        if (status)
            return *status;
        std::printf("(no network namespace here: measuring the emulated printer only)\n");
        ::setenv("HALVEX_BENCH_NO_NS", "1", 1);
    }

    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::max(100, std::atoi(argv[1])) : 5000;
    log::setSink({});
    // The IPP layers log every request; keep standard error quiet while measuring.
    const int savedStderr = bench::silenceStderr();

    // The emulated printer, served like the web server serves it.
    bench::EmulatedPrinterServer printer;
    if (!printer.start()) {
        std::fprintf(stdout, "cannot listen\n");
        return 1;
    }
    // ippeveprinter, when it can run.
    QProcess eve;
    quint16 evePort = 0;
    QTemporaryDir spool;
    const QString ippeveprinter = QStandardPaths::findExecutable(
        QStringLiteral("ippeveprinter"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
    if (qEnvironmentVariableIsSet("HALVEX_AVAHI_NS") && !ippeveprinter.isEmpty()) {
        evePort = test::freePort();
        eve.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        eve.start(ippeveprinter, {"-p", QString::number(evePort), "-d", spool.path(), "-f", "image/jpeg,image/urf",
                                  "-k", "Bench Reference"});
        QElapsedTimer t;
        t.start();
        while (!portOpen(evePort) && t.elapsed() < 10000 && eve.state() != QProcess::NotRunning)
            QThread::msleep(50);
        if (!portOpen(evePort))
            evePort = 0;
    }

    struct Variant {
        const char *name;
        QStringList requested;
    };
    const Variant variants[] = {
        {"requested-attributes all", {QStringLiteral("all")}},
        {"status poll (printer-state, printer-state-reasons, printer-is-accepting-jobs)",
         {QStringLiteral("printer-state"), QStringLiteral("printer-state-reasons"),
          QStringLiteral("printer-is-accepting-jobs")}},
    };
    bool belowTarget = false;
    std::printf("Get-Printer-Attributes, one keep-alive connection, %d requests each\n", count);
    for (const auto &v : variants) {
        std::printf("%s:\n", v.name);
        const QString ours = QStringLiteral("ipp://127.0.0.1:%1/ipp/print/w288h432-normal").arg(printer.port());
        const Result halvex = measureServing(printer.port(), "/ipp/print/w288h432-normal", request(ours, v.requested), count);
        print("emulated printer", halvex);
        if (evePort) {
            const QString theirs = QStringLiteral("ipp://127.0.0.1:%1/ipp/print").arg(evePort);
            const Result reference = measure(evePort, "/ipp/print", request(theirs, v.requested), count);
            print("ippeveprinter", reference);
            if (halvex.ok && reference.ok) {
                const double ratio = halvex.rate() / reference.rate();
                std::printf("  ratio %.2fx (target >= 1.0x)%s\n", ratio, ratio < 1.0 ? "  BELOW TARGET" : "");
                belowTarget = belowTarget || ratio < 1.0;
            }
        }
        std::fflush(stdout);
    }
    // Many clients at once, as a room of capture devices polls: the full description.
    for (const int connections : {8, 64}) {
        const int each = std::max(50, count / connections * 2);
        std::printf("requested-attributes all, %d keep-alive connections at once, %d requests each:\n", connections, each);
        const QString ours = QStringLiteral("ipp://127.0.0.1:%1/ipp/print/w288h432-normal").arg(printer.port());
        const Result halvex = measureConcurrentServing(printer.port(), "/ipp/print/w288h432-normal",
                                                       request(ours, {QStringLiteral("all")}), connections, each);
        print("emulated printer", halvex);
        if (connections == 8 && halvex.ok)
            std::printf("  median %.3f ms (target <= 0.25 ms)%s\n", halvex.p50us / 1000,
                        halvex.p50us > 250 ? "  NOT MET" : "");
        if (evePort) {
            const QString theirs = QStringLiteral("ipp://127.0.0.1:%1/ipp/print").arg(evePort);
            const Result reference =
                measureConcurrent(evePort, "/ipp/print", request(theirs, {QStringLiteral("all")}), connections, each);
            print("ippeveprinter", reference);
            if (halvex.ok && reference.ok)
                std::printf("  throughput ratio %.2fx%s\n", halvex.rate() / reference.rate(),
                            connections == 64 ? (halvex.rate() / reference.rate() >= 3 ? " (target >= 3x)" : " (target >= 3x) NOT MET") : "");
        }
        std::fflush(stdout);
    }
    if (!evePort)
        std::printf("(ippeveprinter did not run: no ratio)\n");

    if (eve.state() != QProcess::NotRunning) {
        eve.terminate();
        if (!eve.waitForFinished(3000))
            eve.kill();
        eve.waitForFinished(1000);
    }
    printer.stop();
    bench::restoreStderr(savedStderr);
    // A miss is reported above, not as a failure: scripts/run-benchmarks runs every program.
    (void)belowTarget;
    return 0;
}
