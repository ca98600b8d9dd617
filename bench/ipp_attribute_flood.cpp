// One Get-Printer-Attributes request with 5,000,000 tiny attributes (30 MB) against an emulated
// printer, while a second client polls the printer with ordinary Get-Printer-Attributes requests
// every 10 ms. Figures: how soon the flood is answered "request too large" and how much of it
// was sent by then, the other client's worst latency meanwhile (target: no stall, under 100 ms),
// and the server's peak memory against its memory before (target: tens of MB, not hundreds).
//
// The server runs on this process's event loop; both clients are a child process of the same
// program ("--client"), so their work does not count against the server's loop.

#include "bench_emulated_printer.h"
#include "bench_support.h"
#include "ipp/ipp_codec.h"
#include "ipp/ipp_message.h"
#include "platform/log.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

using namespace halvex;
using Clock = std::chrono::steady_clock;

namespace {

// Every flood attribute takes six bytes on the wire, so 5,000,000 of them make the 30 MB body.
constexpr int kFloodAttributes = 5'000'000;
constexpr auto kProbeInterval = std::chrono::milliseconds(10);

// Serves both clients: encoded as it is, it is the probe; without its last byte, it is the start
// of the flood.
QByteArray getPrinterAttributes(qint32 requestId)
{
    IppMessage m;
    m.versionMajor = 1;
    m.versionMinor = 1;
    m.operationOrStatus = IppOp::getPrinterAttributes;
    m.requestId = requestId;
    // IPP requires attributes-charset and then attributes-natural-language to come first in the
    // operation group, so keep this order.
    m.groups.append(IppAttributeGroup{
        IppGroupTag::operation,
        {IppAttribute::of(QStringLiteral("attributes-charset"), IppTag::charset, QStringLiteral("utf-8")),
         IppAttribute::of(QStringLiteral("attributes-natural-language"), IppTag::naturalLanguage, QStringLiteral("en")),
         IppAttribute::of(QStringLiteral("requested-attributes"), IppTag::keyword,
                          QList<IppValue>{QStringLiteral("printer-state"), QStringLiteral("printer-state-reasons")})}});
    return IppCodec::encode(m);
}

QByteArray httpPost(const QByteArray &body)
{
    // HTTP/1.1 keeps the connection open unless told otherwise, and the probe relies on that to
    // send all its requests over one socket.
    return "POST /ipp/print/w288h432-normal HTTP/1.1\r\nHost: bench\r\nContent-Type: application/ipp\r\n"
           "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// Returns a descriptor the caller must close, or -1. A non-blocking connect normally reports
// EINPROGRESS, which counts as success here; a later failure shows up in the caller's poll and
// recv.
int connectTo(quint16 port, bool blocking)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    const int one = 1;
    // Sends small requests at once, so that Nagle's algorithm adds no delay to the measured
    // latency.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

// The IPP status of a complete answer in `data`, or -1 while it is incomplete.
int ippStatus(const std::string &data)
{
    const size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos)
        return -1;
    // Header names are case-insensitive, so the search runs on a lowercased copy of the head.
    std::string head = data.substr(0, end);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    const size_t at = head.find("content-length:");
    // 15 is the length of "content-length:". Without that header the length is 0, and the test
    // below returns -1.
    const long length = at == std::string::npos ? 0 : std::atol(head.c_str() + at + 15);
    // The status sits in bytes 2 and 3 of the body, so at least four bytes are needed. With the
    // head ending at offset 100 and a length of 120, the answer is complete at 224 bytes.
    if (data.size() < end + 4 + size_t(length) || length < 4)
        return -1;
    const auto *body = reinterpret_cast<const unsigned char *>(data.data() + end + 4);
    // Big-endian: body bytes 04 08 give 0x0408.
    return (body[2] << 8) | body[3];
}

int runClient(quint16 port)
{
    QByteArray flood = getPrinterAttributes(1);
    // Takes off the closing end-of-attributes tag, so that what is appended continues the still
    // open operation group. The tag goes back on after the loop.
    flood.chop(1);
    // A keyword tag, name length 1, the name "a" and value length 0. The literal is split because
    // "a" is a hex digit and would be read as part of \x01; the explicit size is needed because of
    // the zero bytes.
    const QByteArray one("\x44\x00\x01" "a" "\x00\x00", 6);
    flood.reserve(flood.size() + qsizetype(kFloodAttributes) * one.size() + 1);
    for (int i = 0; i < kFloodAttributes; ++i)
        flood += one;
    flood += '\x03';
    const QByteArray floodRequest = httpPost(flood);
    const QByteArray probeRequest = httpPost(getPrinterAttributes(2));

    // The probe blocks, as it waits for each answer in turn; the flood must not, because one
    // thread drives both.
    const int probe = connectTo(port, true);
    const int attacker = connectTo(port, false);
    if (probe < 0 || attacker < 0) {
        std::printf("cannot connect\n");
        return 1;
    }

    qsizetype floodSent = 0;
    std::string floodAnswer;
    int floodStatus = -1;
    double floodAnsweredMs = 0;
    bool floodClosed = false;
    int probes = 0;
    int probeFailures = 0;
    double worstProbeMs = 0;
    const Clock::time_point begin = Clock::now();
    Clock::time_point nextProbe = begin;
    Clock::time_point stopAt = begin + std::chrono::seconds(30);
    char buffer[65536];

    while (Clock::now() < stopAt) {
        // The flood: as fast as the server takes it, until it answers and closes.
        pollfd pfd{attacker, short(POLLIN | (floodSent < floodRequest.size() && floodStatus < 0 ? POLLOUT : 0)), 0};
        // Waits at most 1 ms, so a flood the server is not reading cannot hold up the next probe.
        poll(&pfd, 1, 1);
        if (!floodClosed && (pfd.revents & POLLOUT)) {
            // Offers at most 1 MiB per pass and moves on by what the kernel took. MSG_NOSIGNAL
            // turns a write to a closed connection into an error instead of a fatal SIGPIPE.
            const ssize_t n = send(attacker, floodRequest.constData() + floodSent,
                                   size_t(std::min<qsizetype>(floodRequest.size() - floodSent, 1 << 20)), MSG_NOSIGNAL);
            if (n > 0)
                floodSent += n;
        }
        if (!floodClosed && (pfd.revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = recv(attacker, buffer, sizeof buffer, 0);
            if (n > 0) {
                floodAnswer.append(buffer, size_t(n));
                // Only the first complete answer sets the time and the new stop; later bytes
                // cannot push them back.
                if (floodStatus < 0 && (floodStatus = ippStatus(floodAnswer)) >= 0) {
                    floodAnsweredMs = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
                    // Probe on for half a second after the answer.
                    stopAt = Clock::now() + std::chrono::milliseconds(500);
                }
            } else if (!(n < 0 && (errno == EAGAIN || errno == EINTR))) {
                // End of stream or a real error. The flood is neither sent nor read from here on,
                // but probing continues until stopAt.
                floodClosed = true;
            }
        }

        // The other client: one ordinary request at a time, every 10 ms.
        if (Clock::now() >= nextProbe) {
            // Steps from the planned time, not from now, so probes missed in a stall are made up.
            // If the probe due at 100 ms ends at 150 ms, those due at 110 to 150 follow on
            // successive passes.
            nextProbe += kProbeInterval;
            const Clock::time_point sentAt = Clock::now();
            std::string answer;
            bool ok = send(probe, probeRequest.constData(), size_t(probeRequest.size()), MSG_NOSIGNAL)
                      == ssize_t(probeRequest.size());
            // Blocks until the answer is whole or the connection fails; the flood gets no bytes
            // meanwhile.
            while (ok && ippStatus(answer) < 0) {
                const ssize_t n = recv(probe, buffer, sizeof buffer, 0);
                if (n <= 0)
                    ok = false;
                else
                    answer.append(buffer, size_t(n));
            }
            ++probes;
            if (!ok || ippStatus(answer) != IppStatus::ok)
                ++probeFailures;
            // Failed probes count towards the worst latency too.
            worstProbeMs =
                std::max(worstProbeMs, std::chrono::duration<double, std::milli>(Clock::now() - sentAt).count());
        }
    }

    std::printf("flood of %d attributes (%.1f MB): ", kFloodAttributes, double(floodRequest.size()) / 1e6);
    if (floodStatus < 0)
        std::printf("NOT answered within 30 s (%.1f MB sent)\n", double(floodSent) / 1e6);
    else
        std::printf("answered 0x%04x after %.0f ms with %.1f MB sent, connection %s\n", floodStatus, floodAnsweredMs,
                    double(floodSent) / 1e6, floodClosed ? "closed" : "left open");
    std::printf("other client meanwhile: %d requests, %d failed, worst latency %.1f ms  [target < 100 ms: %s]\n",
                probes, probeFailures, worstProbeMs, worstProbeMs < 100 && probeFailures == 0 ? "met" : "MISSED");
    std::fflush(stdout);
    close(probe);
    close(attacker);
    return 0;
}

// VmRSS or VmHWM of this process, in MB.
double memoryMb(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    // A line "VmRSS:   20480 kB" gives 20480 / 1024 = 20 MB. A field that is not found gives 0.
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(std::strlen(field))).trimmed().split(' ').first().toDouble() / 1024.0;
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Must come before the server is set up, or the child would start a printer and a client of
    // its own.
    if (argc == 3 && std::strcmp(argv[1], "--client") == 0)
        return runClient(quint16(std::atoi(argv[2])));

    QCoreApplication app(argc, argv);
    log::setSink({});
    const int savedStderr = bench::silenceStderr();

    bench::EmulatedPrinterServer printer;
    if (!printer.start()) {
        std::printf("cannot listen\n");
        return 1;
    }
    // Read once the server listens but before the client starts, so the difference covers the
    // flood alone.
    const double before = memoryMb("VmRSS:");
    QProcess client;
    client.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    QEventLoop loop;
    QObject::connect(&client, &QProcess::finished, &loop, &QEventLoop::quit);
    // A program that cannot be started emits errorOccurred but never finished; without this the
    // loop would not end.
    QObject::connect(&client, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    client.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--client"), QString::number(printer.port())});
    // Waits for the client and serves the printer at once; a blocking wait here would stop the
    // server from answering.
    loop.exec();
    // VmHWM is the high-water mark of resident memory, so it still shows a peak whose memory has
    // since been released.
    const double peak = memoryMb("VmHWM:");
    std::printf("server memory: %.0f MB before, peak %.0f MB (+%.0f MB)  [target: not hundreds of MB: %s]\n", before,
                peak, peak - before, peak - before < 100 ? "met" : "MISSED");
    std::fflush(stdout);

    printer.stop();
    bench::restoreStderr(savedStderr);
    return 0;
}
