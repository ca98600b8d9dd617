// Slow uploads against the IPP endpoint: three connections from one client address
// (127.0.0.5) send Print-Jobs that announce 50 MB and trickle them at 20 kB/s each, while
// other clients go on: Get-Printer-Attributes from 127.0.0.2, back to back, and a Print-Job of a
// small photo from 127.0.0.3 every second. Figure: the share of those other clients' IPP
// requests answered successful-ok during 20 s (target >= 99 %), and how many upload places
// the trickling client held meanwhile.
//
// The emulated printer (bench_emulated_printer.h) and the clients share this process's event
// loop; BENCH_SECONDS changes the length.

#include "bench_emulated_printer.h"
#include "bench_support.h"
#include "halvex_program.h"

#include "ipp/ipp_request_handler.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using namespace halvex;
using namespace halvex::bench;

namespace {

const QString kKey = QStringLiteral("w288h432-normal");

QByteArray ippBody(int operation, int requestId, const QByteArray &jpeg = {})
{
    QByteArray body;
    body.append('\x01').append('\x01').append(char(operation >> 8)).append(char(operation & 0xFF));
    body.append(char(requestId >> 24)).append(char(requestId >> 16)).append(char(requestId >> 8)).append(char(requestId));
    body.append('\x01');
    test::appendIppAttribute(body, '\x47', "attributes-charset", "utf-8");
    test::appendIppAttribute(body, '\x48', "attributes-natural-language", "en");
    if (!jpeg.isEmpty())
        test::appendIppAttribute(body, '\x49', "document-format", "image/jpeg");
    body.append('\x03');
    return body + jpeg;
}

QByteArray post(quint16 port, const QByteArray &body, qint64 announced = -1)
{
    return "POST /ipp/print/" + kKey.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
           + "\r\nContent-Type: application/ipp\r\nContent-Length: "
           + QByteArray::number(announced < 0 ? body.size() : announced) + "\r\n\r\n" + body;
}

qsizetype wholeResponse(const QByteArray &buffer)
{
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return 0;
    const QByteArray head = buffer.left(end).toLower();
    const qsizetype at = head.indexOf("content-length:");
    const qint64 length = at < 0 ? 0 : head.mid(at + 15, head.indexOf('\r', at) - at - 15).trimmed().toLongLong();
    return buffer.size() >= end + 4 + length ? end + 4 + length : 0;
}

int ippStatus(const QByteArray &response)
{
    const qsizetype body = response.indexOf("\r\n\r\n") + 4;
    return body + 4 <= response.size() ? (uchar(response[body + 2]) << 8) | uchar(response[body + 3]) : -1;
}

// One request at a time on fresh connections from `from`; counts what came back.
class Requester
{
public:
    Requester(quint16 port, QString from, QByteArray request, int pauseMs)
        : m_port(port), m_from(std::move(from)), m_request(std::move(request)), m_pauseMs(pauseMs)
    {
    }
    void start() { send(); }
    void stop() { m_stopped = true; }
    int ok = 0;
    int busy = 0;
    int other = 0;

private:
    void send()
    {
        if (m_stopped)
            return;
        auto *socket = new QTcpSocket;
        auto buffer = std::make_shared<QByteArray>();
        socket->bind(QHostAddress(m_from));
        QObject::connect(socket, &QTcpSocket::connected, [this, socket] { socket->write(m_request); });
        auto finish = [this, socket, buffer](bool answered) {
            socket->disconnect();
            socket->deleteLater();
            const int status = answered ? ippStatus(*buffer) : -1;
            if (status == 0)
                ++ok;
            else if (status == 0x0507)
                ++busy;
            else
                ++other;
            QTimer::singleShot(m_pauseMs, [this] { send(); });
        };
        QObject::connect(socket, &QTcpSocket::readyRead, [socket, buffer, finish] {
            *buffer += socket->readAll();
            if (wholeResponse(*buffer))
                finish(true);
        });
        QObject::connect(socket, &QTcpSocket::disconnected, [finish] { finish(false); });
        socket->connectToHost(QHostAddress::LocalHost, m_port);
    }
    quint16 m_port;
    QString m_from;
    QByteArray m_request;
    int m_pauseMs;
    bool m_stopped = false;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = qEnvironmentVariableIsSet("BENCH_SECONDS") ? qEnvironmentVariableIntValue("BENCH_SECONDS") : 20;
    EmulatedPrinterServer printer;
    if (!printer.start()) {
        std::fprintf(stderr, "cannot listen\n");
        return 1;
    }
    const quint16 port = printer.port();

    // The trickling client: 2 kB every 100 ms on each of its three connections.
    std::vector<std::unique_ptr<QTcpSocket>> slow;
    const QByteArray head = post(port, ippBody(0x0002, 1), 50 * 1000 * 1000);
    for (int i = 0; i < 3; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->bind(QHostAddress(QStringLiteral("127.0.0.5")));
        socket->connectToHost(QHostAddress::LocalHost, port);
        socket->waitForConnected(5000);
        socket->write(head);
        slow.push_back(std::move(socket));
    }
    QTimer trickle;
    QObject::connect(&trickle, &QTimer::timeout, [&] {
        for (auto &s : slow)
            if (s->state() == QAbstractSocket::ConnectedState && s->bytesToWrite() < 64 * 1024)
                s->write(QByteArray(2000, '\0'));
    });
    trickle.start(100);
    int mostPlaces = 0;
    QTimer places;
    QObject::connect(&places, &QTimer::timeout,
                     [&] { mostPlaces = std::max(mostPlaces, IppRequestHandler::inFlight()); });
    places.start(50);
    spinFor(1000);  // the uploads are under way

    QImage image(600, 400, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    Requester status(port, QStringLiteral("127.0.0.2"), post(port, ippBody(0x000B, 2)), 0);
    Requester jobs(port, QStringLiteral("127.0.0.3"), post(port, ippBody(0x0002, 3, jpeg)), 1000);
    status.start();
    jobs.start();
    spinFor(seconds * 1000);
    status.stop();
    jobs.stop();
    spinFor(500);
    trickle.stop();
    int stillOpen = 0;
    for (auto &s : slow)
        stillOpen += s->state() == QAbstractSocket::ConnectedState;

    const int asked = status.ok + status.busy + status.other + jobs.ok + jobs.busy + jobs.other;
    const int served = status.ok + jobs.ok;
    const double share = asked ? 100.0 * served / asked : 0;
    std::printf("Three Print-Jobs of 50 MB trickled at 20 kB/s each from 127.0.0.5, for %d s:\n", seconds);
    std::printf("  other clients' IPP requests served: %d/%d = %.2f %% (status %d ok, %d busy, %d other; "
                "print jobs %d ok, %d busy, %d other)  [target >= 99 %%: %s]\n",
                served, asked, share, status.ok, status.busy, status.other, jobs.ok, jobs.busy, jobs.other,
                share >= 99 ? "met" : "MISSED");
    std::printf("  most IPP places held at once: %d (the trickling client may hold one); its uploads still open: %d\n",
                mostPlaces, stillOpen);
    std::fflush(stdout);
    printer.stop();
    return 0;
}
