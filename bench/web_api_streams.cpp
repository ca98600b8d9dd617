// The REST API under load from open event streams: requests per second of "/api/health" and
// "/api/printers" while 50 event streams are open and receive a change every 100 ms, against
// the same server with no streams (target: ratio >= 0.8), and the server's memory per open
// stream.
//
// The station (real controllers, a private cupsd of its own unless started under one) runs in
// this process; the load comes from a child process of the same program ("--client"), so the
// client's work does not count against the server's event loop.

#include "bench_station.h"

#include "platform/log.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <unistd.h>
#include <vector>

using namespace halvex;
using halvex::bench::spinFor;
using halvex::bench::spinUntil;

namespace {

constexpr int kConnections = 8;
constexpr int kSeconds = 2;
// Rounds of each figure, taken in turn (no streams, streams, ...) so that load from elsewhere
// on the machine falls on both; the median counts.
constexpr int kRounds = 3;

// ---------------------------------------------------------------------------------------
// The client process: keep-alive connections that ask one path in a loop, and streams that
// read whatever arrives.

class LoopingClient
{
public:
    LoopingClient(quint16 port, QByteArray path, qint64 &answers) : m_path(std::move(path)), m_answers(answers)
    {
        QObject::connect(&m_socket, &QTcpSocket::connected, [this] { ask(); });
        QObject::connect(&m_socket, &QTcpSocket::readyRead, [this] { onRead(); });
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        m_request = "GET " + m_path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n\r\n";
    }

private:
    void ask() { m_socket.write(m_request); }
    void onRead()
    {
        m_buffer += m_socket.readAll();
        for (;;) {
            const qsizetype end = m_buffer.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const qsizetype at = m_buffer.indexOf("Content-Length: ");
            const qsizetype eol = m_buffer.indexOf("\r\n", at);
            const qint64 length = at >= 0 && at < end ? m_buffer.mid(at + 16, eol - at - 16).toLongLong() : 0;
            if (m_buffer.size() < end + 4 + length)
                return;
            m_buffer.remove(0, end + 4 + length);
            ++m_answers;
            ask();
        }
    }

    QTcpSocket m_socket;
    QByteArray m_path;
    QByteArray m_request;
    QByteArray m_buffer;
    qint64 &m_answers;
};

int client(quint16 port, int streams, const QByteArray &path)
{
    std::vector<std::unique_ptr<QTcpSocket>> open;
    for (int i = 0; i < streams; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        QTcpSocket *s = socket.get();
        QObject::connect(s, &QTcpSocket::readyRead, s, [s] { s->readAll(); });
        s->connectToHost(QHostAddress::LocalHost, port);
        s->waitForConnected(5000);
        s->write("GET /api/sse HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        open.push_back(std::move(socket));
    }
    // Say so once the streams are in, then wait for the go.
    spinFor(streams ? 500 : 0);
    std::printf("ready\n");
    std::fflush(stdout);
    char go[16];
    if (!std::fgets(go, sizeof go, stdin))
        return 1;
    if (path.isEmpty()) {  // hold the streams until told to stop
        std::fgets(go, sizeof go, stdin);
        return 0;
    }
    qint64 answers = 0;
    std::vector<std::unique_ptr<LoopingClient>> loopers;
    for (int i = 0; i < kConnections; ++i)
        loopers.push_back(std::make_unique<LoopingClient>(port, path, answers));
    QElapsedTimer timer;
    spinUntil([&] { return answers > 0; }, 5000);
    const qint64 warm = answers;
    timer.start();
    spinFor(kSeconds * 1000);
    const double rate = double(answers - warm) * 1000.0 / double(timer.elapsed());
    std::printf("%.1f\n", rate);
    return 0;
}

// ---------------------------------------------------------------------------------------
// The server side

qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() * sysconf(_SC_PAGESIZE) : 0;
}

// Starts a client process and waits for its "ready".
std::unique_ptr<QProcess> startClient(quint16 port, int streams, const QByteArray &path)
{
    auto process = std::make_unique<QProcess>();
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(QCoreApplication::applicationFilePath(),
                   {QStringLiteral("--client"), QString::number(port), QString::number(streams), QString::fromLatin1(path)});
    process->waitForStarted(10000);
    spinUntil([&] { return process->canReadLine() || process->state() == QProcess::NotRunning; }, 30000);
    process->readLine();
    return process;
}

double measure(quint16 port, int streams, const QByteArray &path)
{
    auto process = startClient(port, streams, path);
    process->write("go\n");
    spinUntil([&] { return process->state() == QProcess::NotRunning; }, (kSeconds + 30) * 1000);
    return process->readAll().trimmed().toDouble();
}

int benchmark()
{
    // The station without a selected printer: these requests print nothing.
    bench::BenchStation station;
    PrintController::Options printOptions;
    printOptions.pollInterval = std::chrono::hours(1);
    station.startPrinting(printOptions);
    station.startSources();
    WebServerController::Options webOptions = station.webOptions();
    webOptions.sse.maxStreams = 1000;  // the memory figure opens more than 50
    // Every stream comes from this one loopback address.
    webOptions.limits.maxConnectionsPerClient = webOptions.limits.maxConnections;
    station.startWeb(webOptions);
    const std::shared_ptr<WebServerController> &web = station.web;
    PrintController *print = station.print.get();
    if (!web->isRunning.get()) {
        std::fprintf(stderr, "web_api_streams: the server did not start\n");
        return 1;
    }
    const quint16 port = station.port;

    // A change every 100 ms: the printer list and the auto-print switch, in turn.
    QTimer changes;
    changes.setInterval(100);
    bool flip = false;
    QObject::connect(&changes, &QTimer::timeout, [&] {
        flip = !flip;
        if (flip)
            print->printers.set(print->printers.get());
        else
            print->autoprint.set(!print->autoprint.get());
    });
    changes.start();

    std::printf("%-16s %14s %14s %8s\n", "path", "0 streams /s", "50 streams /s", "ratio");
    bool met = true;
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    for (const QByteArray path : {QByteArrayLiteral("/api/health"), QByteArrayLiteral("/api/printers")}) {
        std::vector<double> bareRounds, loadedRounds;
        for (int round = 0; round < kRounds; ++round) {
            bareRounds.push_back(measure(port, 0, path));
            loadedRounds.push_back(measure(port, 50, path));
            spinUntil([&] { return web->sseClientCount.get() == 0; }, 10000);
        }
        const double bare = median(bareRounds);
        const double loaded = median(loadedRounds);
        const double ratio = bare > 0 ? loaded / bare : 0;
        met = met && ratio >= 0.8;
        std::printf("%-16s %14.0f %14.0f %8.2f\n", path.constData(), bare, loaded, ratio);
    }
    std::printf("target: ratio >= 0.80 (%s)\n", met ? "met" : "NOT met");

    // Memory: the server's resident size with 200 streams open against none (the server takes 256 connections).
    changes.stop();
    constexpr int kStreams = 200;
    spinFor(300);
    const qint64 before = residentBytes();
    auto holder = startClient(port, kStreams, QByteArray());
    spinUntil([&] { return web->sseClientCount.get() == kStreams; }, 30000);
    spinFor(500);  // "connected" and "initial_state" went out
    const qint64 after = residentBytes();
    const int opened = web->sseClientCount.get();
    holder->write("go\nstop\n");
    holder->waitForFinished(10000);
    std::printf("memory per open stream: %lld bytes (%d streams, resident %lld -> %lld bytes)\n",
                opened ? (long long)((after - before) / opened) : 0LL, opened, (long long)before, (long long)after);

    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 5 && QByteArray(argv[1]) == "--client") {
        QCoreApplication app(argc, argv);
        return client(quint16(QByteArray(argv[2]).toUInt()), QByteArray(argv[3]).toInt(), QByteArray(argv[4]));
    }
    // Under a private cupsd of its own unless one is given.
    bench::underCupsdFixture(argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    return benchmark();
}
