// Get-Printer-Attributes over loopback keep-alive connections: answers per second and latency
// percentiles of an emulated printer, measured in the same run and with the same client code
// against CUPS's ippeveprinter answering the same request. One connection (target: at least
// 1.0x ippeveprinter's rate), then 8, 16, 32 and 64 at once (8: median <= 0.25 ms; 64: at least
// 3x ippeveprinter's answers per second at its best on any of these).
//
// Every measurement runs for a fixed time after a warm-up, so it ends however the server
// behaves. Connects that are refused or reset are tried again with a growing pause; every answer
// has a deadline; a connection the server closes, or whose answer is cut short or late, is
// replaced and the request asked again. The report counts each of these, and only whole answers
// asked and finished inside the window count in the rate. Each figure is the better of two runs,
// the servers taking turns, as the machine is shared with other work.
//
// ippeveprinter is started afresh for each of its measurements: under many connections at once
// it sends some answers shorter than their Content-Length (a keep-alive client that trusts the
// length waits forever) and sooner or later crashes in libcups. Its rate then counts the whole
// answers up to its last one, and the report says how it ended.
//
// ippeveprinter will not start without a DNS-SD daemon, so the program runs itself inside
// tests/support/avahi-ns (a private network namespace with its own avahi-daemon). Without
// namespaces it measures the emulated printer alone.
//
//   bench_ipp_get_printer_attributes [seconds per measurement, 2 by default]

#include "bench_emulated_printer.h"
#include "bench_support.h"
#include "halvex_program.h"
#include "ipp/ipp_codec.h"
#include "ipp/ipp_message.h"
#include "platform/log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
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
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/time.h>
#include <string>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unordered_map>
#include <unistd.h>
#include <vector>

using namespace halvex;

namespace {

using Clock = std::chrono::steady_clock;

// How long one answer may take before the client gives up on it and connects again. Both
// servers answer in well under a millisecond; this only keeps a lost answer from hanging.
constexpr auto kAnswerTimeout = std::chrono::seconds(1);
// A refused or reset connect is tried again after a pause that doubles from 1 ms up to 64 ms,
// at most this many times in a row: a listen queue that 64 clients fill at once empties in
// far less, a server that is gone is given up on within about two seconds.
constexpr int kConnectAttempts = 40;

// What the clients of one measurement saw. Only whole answers that were asked and finished
// inside the measured window count; everything else is tallied so the report can say it.
struct Result {
    bool ok = false;
    QString error;
    int connections = 0;
    int requests = 0;          // whole answers inside the window
    double seconds = 0;        // the window, or up to the last answer when the server stopped answering
    bool stoppedAnswering = false;
    double p50us = 0;
    double p99us = 0;
    qsizetype replyBytes = 0;
    int busy = 0;              // server-error-busy, asked again
    int shortAnswers = 0;      // an answer body shorter than its Content-Length
    int timeouts = 0;          // no whole answer within kAnswerTimeout
    int closed = 0;            // the server closed or reset the connection
    int connectRetries = 0;    // connects refused or reset and tried again
    int connectedAtOnce = 0;   // the most connections open at the same time
    int gaveUp = 0;            // clients that could not connect again, or were refused
    QString serverEnding;      // how the server process ended, when it did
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

// Whether the bytes are one whole IPP message: the header, then attributes tag by tag up to the
// end-of-attributes tag as the last byte. A prefix of a longer message never is, so a body that
// is whole before its Content-Length was cut short by the server and the rest will not come.
bool wholeIppMessage(const char *data, qsizetype size)
{
    const auto *d = reinterpret_cast<const quint8 *>(data);
    qsizetype at = 8;
    while (at < size) {
        const quint8 tag = d[at++];
        if (tag == 0x03)
            return at == size;
        if (tag < 0x10)
            continue;
        for (int part = 0; part < 2; ++part) {
            if (at + 2 > size)
                return false;
            at += 2 + ((qsizetype(d[at]) << 8) | d[at + 1]);
        }
    }
    return false;
}

enum class Outcome { answer, busy, shortAnswer, timeout, closed, refused };

// One connection of one client, with the reading of its answers.
class Connection
{
public:
    explicit Connection(quint16 port)
    {
        m_addr.sin_family = AF_INET;
        m_addr.sin_port = htons(port);
        m_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~Connection() { drop(); }

    // Connects, trying again with a growing pause while the server refuses or resets (or a full
    // listen queue lets the handshake time out); answers whether it is connected and counts the
    // attempts tried again. Every later send and receive waits at most kAnswerTimeout.
    bool open(int &retries, QString &error)
    {
        drop();
        auto pause = std::chrono::milliseconds(1);
        const auto limit = std::chrono::duration_cast<std::chrono::microseconds>(kAnswerTimeout);
        const timeval timeout{time_t(limit.count() / 1000000), suseconds_t(limit.count() % 1000000)};
        for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
            if (attempt > 0) {
                ++retries;
                std::this_thread::sleep_for(pause);
                pause = std::min(pause * 2, std::chrono::milliseconds(64));
            }
            m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
            // Bounds connect() as well.
            ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            const int status = ::connect(m_fd, reinterpret_cast<sockaddr *>(&m_addr), sizeof m_addr) == 0 ? 0 : errno;
            if (status == 0) {
                int one = 1;
                ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                m_buffer.clear();
                return true;
            }
            drop();
            error = QStringLiteral("cannot connect: %1").arg(QString::fromLocal8Bit(std::strerror(status)));
            // EINPROGRESS: the send timeout ran out during the handshake.
            if (status != ECONNREFUSED && status != ECONNRESET && status != ETIMEDOUT && status != EAGAIN
                && status != EINPROGRESS)
                return false;
        }
        return false;
    }

    [[nodiscard]] bool isOpen() const { return m_fd >= 0; }

    void drop()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    // Sends the request and reads its answer (Content-Length or chunked) until the deadline.
    Outcome ask(const QByteArray &http, QByteArray &body, QByteArray &refusal)
    {
        m_deadline = Clock::now() + kAnswerTimeout;
        m_timedOut = false;
        body.clear();
        if (!sendAll(m_fd, http))
            return Outcome::closed;
        qsizetype end;
        while ((end = m_buffer.indexOf("\r\n\r\n")) < 0)
            if (!fill())
                return lost();
        const QByteArray head = m_buffer.left(end).toLower();
        m_buffer.remove(0, end + 4);
        if (!head.startsWith("http/1.1 200")) {
            refusal = head.left(head.indexOf('\r'));
            return Outcome::refused;
        }
        const qsizetype at = head.indexOf("content-length:");
        if (at >= 0) {
            const qsizetype length = head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toLongLong();
            while (m_buffer.size() < length) {
                if (wholeIppMessage(m_buffer.constData(), m_buffer.size()))
                    return Outcome::shortAnswer;
                if (!fill())
                    return lost();
            }
            body = m_buffer.left(length);
            m_buffer.remove(0, length);
        } else {
            for (;;) {
                qsizetype line;
                while ((line = m_buffer.indexOf("\r\n")) < 0)
                    if (!fill())
                        return lost();
                const qsizetype size = m_buffer.left(line).trimmed().toLongLong(nullptr, 16);
                m_buffer.remove(0, line + 2);
                while (m_buffer.size() < size + 2)
                    if (!fill())
                        return lost();
                body += m_buffer.left(size);
                m_buffer.remove(0, size + 2);
                if (size == 0)
                    break;
            }
        }
        if (body.size() >= 8 && body[2] == 0x05 && body[3] == 0x07)
            return Outcome::busy;
        if (body.size() < 8 || body[2] != 0 || body[3] != 0) {
            refusal = body.size() < 8 ? "an answer of " + QByteArray::number(body.size()) + " bytes, not IPP"
                                      : "IPP status 0x" + QByteArray::number((uchar(body[2]) << 8) | uchar(body[3]), 16);
            return Outcome::refused;
        }
        return Outcome::answer;
    }

private:
    bool fill()
    {
        char chunk[65536];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            m_timedOut = true;
        if (n <= 0)
            return false;
        m_buffer.append(chunk, n);
        // An answer that trickles in is bounded too.
        if (Clock::now() > m_deadline) {
            m_timedOut = true;
            return false;
        }
        return true;
    }

    [[nodiscard]] Outcome lost() const { return m_timedOut ? Outcome::timeout : Outcome::closed; }

    sockaddr_in m_addr{};
    int m_fd = -1;
    QByteArray m_buffer;
    Clock::time_point m_deadline;
    bool m_timedOut = false;
};

struct Window {
    Clock::time_point start;   // answers asked before this are warm-up
    Clock::time_point end;     // no request is asked after this
};

struct ClientRun {
    Result tally;
    Clock::time_point lastAnswer{};
    bool gaveUp = false;
};

// One client: connects (all clients first, so every connection is open before the window), then
// asks over its keep-alive connection until the window ends. A connection the server closed,
// reset or left without a whole answer is replaced by a new one and the request asked again.
void runClient(quint16 port, const QByteArray &http, const Window &window, std::atomic<int> &open,
               std::atomic<int> &mostOpen, ClientRun &run)
{
    Result &r = run.tally;
    Connection connection(port);
    QByteArray body;
    QByteArray refusal;
    auto connect = [&] {
        if (!connection.open(r.connectRetries, r.error)) {
            run.gaveUp = true;
            return false;
        }
        const int now = ++open;
        for (int most = mostOpen; now > most && !mostOpen.compare_exchange_weak(most, now);) {
        }
        return true;
    };
    auto reconnect = [&] {
        --open;
        return connect();
    };
    if (!connect())
        return;
    while (Clock::now() < window.end) {
        const auto t0 = Clock::now();
        const Outcome outcome = connection.ask(http, body, refusal);
        const auto t1 = Clock::now();
        switch (outcome) {
        case Outcome::answer:
            r.replyBytes = body.size();
            if (t0 >= window.start && t1 <= window.end) {
                ++r.requests;
                r.latencies.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
                run.lastAnswer = t1;
            }
            continue;
        case Outcome::busy:
            ++r.busy;
            continue;
        case Outcome::shortAnswer:
            ++r.shortAnswers;
            break;
        case Outcome::timeout:
            ++r.timeouts;
            break;
        case Outcome::closed:
            ++r.closed;
            break;
        case Outcome::refused:
            r.error = QStringLiteral("refused: ") + QString::fromLatin1(refusal);
            run.gaveUp = true;
            --open;
            return;
        }
        // The stream's framing is lost (or the server dropped it): a new connection.
        if (!reconnect())
            return;
    }
    --open;
}

// `connections` clients at once, each on a thread of its own over its own keep-alive
// connection, for a warm-up and then the measured seconds: the whole answers per second of all
// together and the latency percentiles over every answer. When the server stops answering
// (every client gave up), the rate is over the time up to its last answer.
Result measureClients(quint16 port, const QByteArray &path, const QByteArray &ippBody, int connections, double seconds)
{
    const QByteArray http = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
        + "\r\nContent-Type: application/ipp\r\nContent-Length: " + QByteArray::number(ippBody.size()) + "\r\n\r\n"
        + ippBody;
    const auto measured = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const auto warmup = std::max<Clock::duration>(std::chrono::milliseconds(300), measured / 5);
    Window window;
    window.start = Clock::now() + warmup;
    window.end = window.start + measured;
    std::vector<ClientRun> runs(static_cast<size_t>(connections));
    std::atomic<int> open{0};
    std::atomic<int> mostOpen{0};
    {
        std::vector<std::thread> clients;
        for (int c = 0; c < connections; ++c)
            clients.emplace_back([&, c] { runClient(port, http, window, open, mostOpen, runs[size_t(c)]); });
        for (auto &t : clients)
            t.join();
    }
    Result all;
    all.connections = connections;
    all.connectedAtOnce = mostOpen;
    Clock::time_point lastAnswer = window.start;
    bool everyoneGaveUp = true;
    for (ClientRun &run : runs) {
        const Result &r = run.tally;
        all.requests += r.requests;
        all.busy += r.busy;
        all.shortAnswers += r.shortAnswers;
        all.timeouts += r.timeouts;
        all.closed += r.closed;
        all.connectRetries += r.connectRetries;
        all.replyBytes = std::max(all.replyBytes, r.replyBytes);
        all.latencies.insert(all.latencies.end(), r.latencies.begin(), r.latencies.end());
        lastAnswer = std::max(lastAnswer, run.lastAnswer);
        everyoneGaveUp = everyoneGaveUp && run.gaveUp;
        all.gaveUp += run.gaveUp ? 1 : 0;
        // A connect refused now and then but made in the end is not a client's error.
        if (all.error.isEmpty() && run.gaveUp)
            all.error = r.error;
    }
    all.stoppedAnswering = everyoneGaveUp;
    all.seconds = std::chrono::duration<double>((everyoneGaveUp ? lastAnswer : window.end) - window.start).count();
    if (all.latencies.empty()) {
        if (all.error.isEmpty())
            all.error = QStringLiteral("no whole answer");
        return all;
    }
    std::sort(all.latencies.begin(), all.latencies.end());
    all.ok = true;
    all.p50us = all.latencies[all.latencies.size() / 2];
    all.p99us = all.latencies[std::min(all.latencies.size() - 1, all.latencies.size() * 99 / 100)];
    return all;
}

// Runs the clients on threads of their own while this thread's event loop keeps serving.
Result measureServing(quint16 port, const QByteArray &path, const QByteArray &body, int connections, double seconds)
{
    Result result;
    std::atomic<bool> done{false};
    std::thread running([&] {
        result = measureClients(port, path, body, connections, seconds);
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
        std::printf("  %-16s failed: %s%s%s\n", who, qPrintable(r.error), r.serverEnding.isEmpty() ? "" : "; ",
                    qPrintable(r.serverEnding));
        return;
    }
    std::printf("  %-16s %9.0f answers/s   p50 %7.1f us   p99 %8.1f us   (%lld-byte replies)\n", who, r.rate(), r.p50us,
                r.p99us, static_cast<long long>(r.replyBytes));
    if (r.connections > 1 || r.connectRetries || r.closed || r.shortAnswers || r.timeouts || r.busy)
        std::printf("  %-16s %d of %d connected at once; %d connects tried again, %d connections closed by it, "
                    "%d answers cut short, %d timed out, %d busy\n",
                    "", r.connectedAtOnce, r.connections, r.connectRetries, r.closed, r.shortAnswers, r.timeouts, r.busy);
    if (r.stoppedAnswering)
        std::printf("  %-16s stopped answering %.2f s into the window; rate over that time\n", "", r.seconds);
    else if (r.gaveUp > 0)
        std::printf("  %-16s %d of %d clients gave up before the window ended (%s)\n", "", r.gaveUp, r.connections,
                    qPrintable(r.error));
    if (!r.serverEnding.isEmpty())
        std::printf("  %-16s %s\n", "", qPrintable(r.serverEnding));
}

// The floor for a status answer: one thread's epoll loop that answers every request on its
// connections with the same bytes, captured from the emulated printer, reading no more of a
// request than where it ends. What an answer costs with nothing but the sockets.
class CannedServer
{
public:
    explicit CannedServer(QByteArray answer)
        : m_answer(std::move(answer))
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listen, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        ::listen(m_listen, 128);
        socklen_t length = sizeof addr;
        ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&addr), &length);
        m_port = ntohs(addr.sin_port);
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        watch(m_listen);
        watch(m_wake);
        m_thread = std::thread([this] { run(); });
    }
    ~CannedServer()
    {
        const quint64 one = 1;
        [[maybe_unused]] const auto written = ::write(m_wake, &one, sizeof one);
        m_thread.join();
        for (const auto &[fd, buffer] : m_connections)
            ::close(fd);
        ::close(m_listen);
        ::close(m_wake);
        ::close(m_epoll);
    }
    [[nodiscard]] quint16 port() const { return m_port; }

private:
    void watch(int fd)
    {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
    }
    void run()
    {
        epoll_event events[64];
        char chunk[65536];
        for (;;) {
            const int n = ::epoll_wait(m_epoll, events, 64, -1);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                if (fd == m_wake)
                    return;
                if (fd == m_listen) {
                    int client;
                    while ((client = ::accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                        int one = 1;
                        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                        m_connections[client];
                        watch(client);
                    }
                    continue;
                }
                std::string &buffer = m_connections[fd];
                const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
                if (got <= 0) {
                    if (got < 0 && (errno == EAGAIN || errno == EINTR))
                        continue;
                    ::close(fd);
                    m_connections.erase(fd);
                    continue;
                }
                buffer.append(chunk, size_t(got));
                answerWhole(fd, buffer);
            }
        }
    }
    // Answers every whole request at the start of the buffer.
    void answerWhole(int fd, std::string &buffer)
    {
        for (;;) {
            const size_t head = buffer.find("\r\n\r\n");
            if (head == std::string::npos)
                return;
            size_t length = 0;
            for (size_t at = 0; at < head;) {
                const size_t eol = buffer.find("\r\n", at);
                if (eol - at > 15 && ::strncasecmp(buffer.data() + at, "content-length:", 15) == 0)
                    length = size_t(std::strtoull(buffer.data() + at + 15, nullptr, 10));
                at = eol + 2;
            }
            if (buffer.size() < head + 4 + length)
                return;
            buffer.erase(0, head + 4 + length);
            sendAll(fd, m_answer);
        }
    }

    QByteArray m_answer;
    int m_listen = -1;
    int m_epoll = -1;
    int m_wake = -1;
    quint16 m_port = 0;
    std::unordered_map<int, std::string> m_connections;
    std::thread m_thread;
};

// The whole HTTP answer (head and body) the server sends to one request, read on a thread of
// its own while this thread's event loop serves; empty when none came.
QByteArray wholeAnswer(quint16 port, const QByteArray &path, const QByteArray &ippBody)
{
    const QByteArray http = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
        + "\r\nContent-Type: application/ipp\r\nContent-Length: " + QByteArray::number(ippBody.size()) + "\r\n\r\n"
        + ippBody;
    QByteArray answer;
    std::atomic<bool> done{false};
    std::thread asking([&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const timeval timeout{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && sendAll(fd, http)) {
            char chunk[65536];
            for (;;) {
                const qsizetype head = answer.indexOf("\r\n\r\n");
                if (head >= 0) {
                    const QByteArray lower = answer.left(head).toLower();
                    const qsizetype at = lower.indexOf("content-length:");
                    const qsizetype length = at < 0 ? 0 : lower.mid(at + 15, lower.indexOf('\r', at) - at - 15).trimmed().toLongLong();
                    if (answer.size() >= head + 4 + length) {
                        answer.truncate(head + 4 + length);
                        break;
                    }
                }
                const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
                if (n <= 0) {
                    answer.clear();
                    break;
                }
                answer.append(chunk, n);
            }
        }
        ::close(fd);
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
    asking.join();
    return answer;
}

// CUPS's ippeveprinter on a port of its own, its log in a file (it logs every request).
class Anchor
{
public:
    explicit Anchor(const QString &program, const QString &folder) : m_program(program), m_folder(folder) {}
    ~Anchor() { stop(); }

    // A fresh process; false when it does not listen within ten seconds.
    bool start()
    {
        stop();
        m_port = test::freePort();
        m_log = QStringLiteral("%1/ippeveprinter-%2.log").arg(m_folder).arg(++m_starts);
        m_process.setStandardErrorFile(m_log);
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.start(m_program, {"-p", QString::number(m_port), "-d", m_folder, "-f", "image/jpeg,image/urf", "-k",
                                    "Bench Reference"});
        QElapsedTimer t;
        t.start();
        while (!portOpen(m_port) && t.elapsed() < 10000 && m_process.state() != QProcess::NotRunning)
            QThread::msleep(50);
        return portOpen(m_port);
    }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(3000))
            m_process.kill();
        m_process.waitForFinished(1000);
    }

    [[nodiscard]] quint16 port() const { return m_port; }

    // How the process ended when it is gone, or empty while it runs.
    QString ending()
    {
        if (m_process.state() != QProcess::NotRunning && !m_process.waitForFinished(300))
            return {};
        // What it wrote after its last request line (a message from the C library, say).
        QString last;
        QFile log(m_log);
        if (log.open(QIODevice::ReadOnly)) {
            for (const QByteArray &line : log.readAll().split('\n')) {
                if (line.startsWith("localhost "))
                    last.clear();
                else if (!line.isEmpty())
                    last = QString::fromLocal8Bit(line);
            }
        }
        const QString how = m_process.exitStatus() == QProcess::CrashExit
            ? QStringLiteral("crashed")
            : QStringLiteral("exited with status %1").arg(m_process.exitCode());
        return last.isEmpty() ? how : QStringLiteral("%1; it last wrote \"%2\"").arg(how, last);
    }

private:
    QString m_program;
    QString m_folder;
    QString m_log;
    QProcess m_process;
    quint16 m_port = 0;
    int m_starts = 0;
};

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

    // Next to a private cupsd, for the real program's own measurement.
    if (qEnvironmentVariableIsSet("HALVEX_AVAHI_NS") && !qEnvironmentVariableIsSet("HALVEX_CUPSD_PID"))
        return bench::runUnder("cupsd-fixture", argc, argv).value_or(1);

    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? std::max(0.5, std::atof(argv[1])) : 2.0;
    log::setSink({});
    // The IPP layers log every request; keep standard error quiet while measuring.
    const int savedStderr = bench::silenceStderr();

    // The emulated printer, served like the web server serves it.
    bench::EmulatedPrinterServer printer;
    if (!printer.start()) {
        std::fprintf(stdout, "cannot listen\n");
        return 1;
    }
    const QByteArray ourPath = "/ipp/print/w288h432-normal";
    const QString ourUri = QStringLiteral("ipp://127.0.0.1:%1").arg(printer.port()) + QString::fromLatin1(ourPath);
    // ippeveprinter, when it can run.
    QTemporaryDir spool;
    const QString ippeveprinter = QStandardPaths::findExecutable(
        QStringLiteral("ippeveprinter"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
    std::optional<Anchor> eve;
    if (qEnvironmentVariableIsSet("HALVEX_AVAHI_NS") && !ippeveprinter.isEmpty())
        eve.emplace(ippeveprinter, spool.path());
    // Measures ippeveprinter, freshly started so that one run's end cannot spoil the next.
    auto measureAnchor = [&](const QStringList &requested, int connections) -> std::optional<Result> {
        if (!eve || !eve->start())
            return std::nullopt;
        const QString theirs = QStringLiteral("ipp://127.0.0.1:%1/ipp/print").arg(eve->port());
        Result r = measureClients(eve->port(), "/ipp/print", request(theirs, requested), connections, seconds);
        const QString ending = eve->ending();
        if (!ending.isEmpty())
            r.serverEnding = QStringLiteral("ippeveprinter ") + ending;
        eve->stop();
        return r;
    };

    // Each figure is the better of kRounds runs, the two servers taking turns: the machine is
    // shared, and a burst of load from elsewhere should not decide a ratio. How often
    // ippeveprinter ended on its own is counted over all its runs.
    constexpr int kRounds = 2;
    const auto better = [](const Result &a, const Result &b) {
        if (!a.ok || !b.ok)
            return a.ok ? a : b;
        return b.rate() > a.rate() ? b : a;
    };
    struct Pair {
        Result halvex;
        std::optional<Result> anchor;
    };
    auto measureBoth = [&](const QStringList &requested, int connections) {
        Pair pair;
        int ended = 0;
        QString ending;
        for (int round = 0; round < kRounds; ++round) {
            const Result ours = measureServing(printer.port(), ourPath, request(ourUri, requested), connections, seconds);
            pair.halvex = round == 0 ? ours : better(pair.halvex, ours);
            if (std::optional<Result> theirs = measureAnchor(requested, connections)) {
                if (!theirs->serverEnding.isEmpty()) {
                    ++ended;
                    ending = theirs->serverEnding;
                }
                pair.anchor = pair.anchor ? better(*pair.anchor, *theirs) : *theirs;
            }
        }
        if (pair.anchor)
            pair.anchor->serverEnding =
                ended ? QStringLiteral("%1 (in %2 of %3 runs)").arg(ending).arg(ended).arg(kRounds) : QString();
        return pair;
    };

    struct Variant {
        const char *name;
        QStringList requested;
    };
    const QStringList all{QStringLiteral("all")};
    const Variant variants[] = {
        {"requested-attributes all", all},
        {"status poll (printer-state, printer-state-reasons, printer-is-accepting-jobs)",
         {QStringLiteral("printer-state"), QStringLiteral("printer-state-reasons"),
          QStringLiteral("printer-is-accepting-jobs")}},
    };
    std::printf("Get-Printer-Attributes over keep-alive connections, %.1f s measured after a warm-up, the better of\n"
                "%d runs taking turns; an answer that does not come whole within %lld ms is asked again on a new\n"
                "connection\n",
                seconds, kRounds, static_cast<long long>(std::chrono::milliseconds(kAnswerTimeout).count()));
    // ippeveprinter's answers per second to the full description at each number of connections.
    std::vector<std::pair<int, double>> anchorRates;
    std::printf("one connection:\n");
    for (const auto &v : variants) {
        std::printf("%s:\n", v.name);
        const auto [halvex, reference] = measureBoth(v.requested, 1);
        print("emulated printer", halvex);
        if (reference) {
            print("ippeveprinter", *reference);
            if (reference->ok && v.requested == all)
                anchorRates.emplace_back(1, reference->rate());
            if (halvex.ok && reference->ok) {
                const double ratio = halvex.rate() / reference->rate();
                std::printf("  ratio %.2fx (target >= 1.0x)%s\n", ratio, ratio < 1.0 ? "  BELOW TARGET" : "");
            }
        }
        std::fflush(stdout);
    }
    // Many clients at once, as a room of capture devices polls: the full description.
    Result halvexAt64;
    for (const int connections : {8, 16, 32, 64}) {
        std::printf("requested-attributes all, %d keep-alive connections at once:\n", connections);
        const auto [halvex, reference] = measureBoth(all, connections);
        print("emulated printer", halvex);
        if (connections == 8 && halvex.ok)
            std::printf("  median %.3f ms (target <= 0.25 ms)%s\n", halvex.p50us / 1000,
                        halvex.p50us > 250 ? "  NOT MET" : "");
        if (connections == 8 && halvex.ok) {
            // The same bytes from a canned-answer epoll loop, the better of as many runs.
            const QByteArray canned = wholeAnswer(printer.port(), ourPath, request(ourUri, all));
            if (canned.isEmpty()) {
                std::printf("  (no answer to can: no canned-answer anchor)\n");
            } else {
                CannedServer floor(canned);
                Result best;
                for (int round = 0; round < kRounds; ++round) {
                    const Result r = measureClients(floor.port(), ourPath, request(ourUri, all), connections, seconds);
                    best = round == 0 ? r : better(best, r);
                }
                print("canned epoll loop", best);
                if (best.ok)
                    std::printf("  median %.1f us against the canned answer's %.1f us: %.2fx (target <= 2x)%s\n",
                                halvex.p50us, best.p50us, halvex.p50us / best.p50us,
                                halvex.p50us > 2 * best.p50us ? "  NOT MET" : "");
            }
        }
        if (connections == 64)
            halvexAt64 = halvex;
        if (reference) {
            print("ippeveprinter", *reference);
            if (reference->ok)
                anchorRates.emplace_back(connections, reference->rate());
            if (halvex.ok && reference->ok)
                std::printf("  throughput ratio %.2fx\n", halvex.rate() / reference->rate());
        }
        std::fflush(stdout);
    }
    // The target is judged against ippeveprinter at its best: whatever number of connections up
    // to 64 it served fastest, since at 64 it may not last the window.
    if (!anchorRates.empty() && halvexAt64.ok) {
        const auto best = *std::max_element(anchorRates.begin(), anchorRates.end(),
                                            [](const auto &a, const auto &b) { return a.second < b.second; });
        const double ratio = halvexAt64.rate() / best.second;
        std::printf("64 connections: %.0f answers/s against ippeveprinter's best, %.0f answers/s on %d connection%s: "
                    "%.2fx (target >= 3x)%s\n",
                    halvexAt64.rate(), best.second, best.first, best.first == 1 ? "" : "s", ratio,
                    ratio < 3 ? "  NOT MET" : "");
    }
    if (!eve)
        std::printf("(ippeveprinter did not run: no ratio)\n");

    // The real program, headless, through its whole request pipeline, against the same canned
    // answer loop sending what it sends.
    if (qEnvironmentVariableIsSet("HALVEX_CUPSD_PID")) {
        QTemporaryDir home;
        const quint16 port = test::freePort();
        test::writeDatabaseFile(test::programDataFolder(home.path()),
                                {{"settings", "server_port", QByteArray::number(port)},
                                 {"settings", "selectedPrinter", "\"halvex_photo\""}});
        test::HalvexProgram station;
        station.start(home.path(), test::programEnvironment(home.path()));
        const QString uri = QStringLiteral("ipp://127.0.0.1:%1").arg(port) + QString::fromLatin1(ourPath);
        const bool up = bench::spinUntil(
            [&] { return !station.isRunning() || !test::printerAttributes(port, QString::fromLatin1(ourPath), 2000).isEmpty(); },
            120'000) && station.isRunning();
        const QByteArray canned = up ? wholeAnswer(port, ourPath, request(uri, all)) : QByteArray();
        std::printf("the real program, requested-attributes all, 8 keep-alive connections at once:\n");
        if (canned.isEmpty()) {
            std::printf("  the program did not answer\n");
        } else {
            CannedServer floor(canned);
            Result ours, theirs;
            for (int round = 0; round < kRounds; ++round) {
                const Result a = measureClients(port, ourPath, request(uri, all), 8, seconds);
                const Result b = measureClients(floor.port(), ourPath, request(uri, all), 8, seconds);
                ours = round == 0 ? a : better(ours, a);
                theirs = round == 0 ? b : better(theirs, b);
            }
            print("halvex", ours);
            print("canned epoll loop", theirs);
            if (ours.ok && theirs.ok)
                std::printf("  median %.1f us against the canned answer's %.1f us: %.2fx (target <= 2x)%s\n", ours.p50us,
                            theirs.p50us, ours.p50us / theirs.p50us, ours.p50us > 2 * theirs.p50us ? "  NOT MET" : "");
        }
        station.stop();
    }

    eve.reset();
    printer.stop();
    bench::restoreStderr(savedStderr);
    // A miss is reported above, not as a failure: scripts/run-benchmarks runs every program.
    return 0;
}
