// Guests at an event: 64 IPP Print-Jobs of a 2-megapixel JPEG from 16 clients at once, each
// client from an address of its own (127.0.0.10 on) sending its 4 jobs one after another,
// through the real HTTP layer, the intake and the print pipeline to the private cupsd, while
// a 17th client (127.0.0.2) sends Get-Printer-Attributes every 20 ms. Prints:
//  - the share of status requests answered server-error-busy (target 0 %);
//  - the most times one client's Print-Job was answered server-error-busy in a row (target <= 2);
//  - the jobs completed against the 64 sent (target: every one).
// Runs its own private cupsd (tests/support/cupsd-fixture) unless started under one.

#include "bench_station.h"

#include "platform/log.h"
#include "platform/process_setup.h"

#include <QGuiApplication>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using namespace halvex;
using namespace halvex::bench;

namespace {

const QString printerKey = QStringLiteral("w288h432-normal");

int ippStatusOf(const QByteArray &response)
{
    const qsizetype body = response.indexOf("\r\n\r\n") + 4;
    return body + 4 <= response.size() ? (uchar(response[body + 2]) << 8) | uchar(response[body + 3]) : -1;
}

// One guest: its Print-Jobs one after another, each on a connection of its own; after
// server-error-busy it tries again 20 ms later, as printing clients do.
class Guest
{
public:
    Guest(quint16 port, QString from, int jobs, const QByteArray &jpeg, int firstId)
        : m_port(port), m_from(std::move(from))
    {
        for (int i = 0; i < jobs; ++i)
            m_requests.append(printJobRequest(port, printerKey, jpeg, firstId + i));
    }
    void start() { send(); }
    [[nodiscard]] bool done() const { return m_next >= m_requests.size(); }
    int accepted = 0;
    int busyInRow = 0;
    int mostBusyInRow = 0;

private:
    void send()
    {
        if (done())
            return;
        auto *socket = new QTcpSocket;
        auto buffer = std::make_shared<QByteArray>();
        socket->bind(QHostAddress(m_from));
        QObject::connect(socket, &QTcpSocket::connected, [this, socket] { socket->write(m_requests[m_next]); });
        QObject::connect(socket, &QTcpSocket::readyRead, [this, socket, buffer] {
            *buffer += socket->readAll();
            if (!wholeResponseLength(*buffer))
                return;
            socket->disconnect();
            socket->deleteLater();
            if (ippStatusOf(*buffer) == 0x0507) {
                mostBusyInRow = std::max(mostBusyInRow, ++busyInRow);
                QTimer::singleShot(20, [this] { send(); });
                return;
            }
            busyInRow = 0;
            accepted += ippStatusOf(*buffer) == 0;
            ++m_next;
            send();
        });
        socket->connectToHost(QHostAddress::LocalHost, m_port);
    }
    quint16 m_port;
    QString m_from;
    QList<QByteArray> m_requests;
    qsizetype m_next = 0;
};

// Get-Printer-Attributes every 20 ms on one keep-alive connection (a new one only once the
// last is answered).
class StatusProbe
{
public:
    explicit StatusProbe(quint16 port)
        : m_request(ippRequest(port, printerKey, 0x000B, 1))
    {
        m_socket.bind(QHostAddress(QStringLiteral("127.0.0.2")));
        QObject::connect(&m_socket, &QTcpSocket::readyRead, [this] {
            m_buffer += m_socket.readAll();
            while (const qsizetype n = wholeResponseLength(m_buffer)) {
                ++answered;
                busy += ippStatusOf(m_buffer.left(n)) == 0x0507;
                m_buffer.remove(0, n);
                m_waiting = false;
            }
        });
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        m_socket.waitForConnected(5000);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            if (m_waiting)
                return;
            m_waiting = true;
            m_socket.write(m_request);
        });
        m_timer.start(20);
    }
    void stop() { m_timer.stop(); }
    int answered = 0;
    int busy = 0;

private:
    QTcpSocket m_socket;
    QTimer m_timer;
    QByteArray m_request;
    QByteArray m_buffer;
    bool m_waiting = false;
};

int burst(BenchStation &station)
{
    constexpr int guests = 16;
    constexpr int jobsEach = 4;
    constexpr int jobs = guests * jobsEach;
    const QByteArray jpeg = photoJpeg(1200, 1800);
    int completed = 0;
    int failed = 0;
    log::setSink([&](const log::Line &line) {
        if (!line.message.startsWith(QStringLiteral("[IPP] Job #")))
            return;
        if (line.message.endsWith(QStringLiteral(" completed successfully")))
            ++completed;
        else if (line.message.contains(QStringLiteral(" failed: ")) || line.message.endsWith(QStringLiteral(", aborting")))
            ++failed;
    });
    std::vector<std::unique_ptr<Guest>> senders;
    for (int g = 0; g < guests; ++g)
        senders.push_back(std::make_unique<Guest>(station.port, QStringLiteral("127.0.0.%1").arg(10 + g), jobsEach, jpeg,
                                                  100 * (g + 1)));
    StatusProbe status(station.port);
    QElapsedTimer clock;
    clock.start();
    for (auto &s : senders)
        s->start();
    const bool answered = spinUntil([&] {
        return std::all_of(senders.begin(), senders.end(), [](const auto &s) { return s->done(); });
    }, 600000);
    spinUntil([&] { return completed + failed >= jobs; }, 600000);
    const double seconds = clock.elapsed() / 1000.0;
    status.stop();
    log::setSink({});

    int accepted = 0;
    int mostBusyInRow = 0;
    for (const auto &s : senders) {
        accepted += s->accepted;
        mostBusyInRow = std::max(mostBusyInRow, s->mostBusyInRow);
    }
    const double statusBusy = status.answered ? 100.0 * status.busy / status.answered : 0;
    std::printf("Burst: %d Print-Jobs of a 2 MP JPEG from %d clients (one address each), %.1f s%s\n", jobs, guests,
                seconds, answered ? "" : " (not all answered)");
    std::printf("  status probes every 20 ms: %d answered, %d busy = %.2f %%  [target 0 %%: %s]\n", status.answered,
                status.busy, statusBusy, status.busy == 0 ? "met" : "MISSED");
    std::printf("  most server-error-busy answers in a row to one client: %d  [target <= 2: %s]\n", mostBusyInRow,
                mostBusyInRow <= 2 ? "met" : "MISSED");
    std::printf("  jobs accepted %d, completed %d, failed %d of %d  [target: every one: %s]\n", accepted, completed,
                failed, jobs, completed == jobs ? "met" : "MISSED");
    return answered && completed == jobs ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    underCupsdFixture(argc, argv);
    prepareProcess();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    BenchStation station;
    if (!station.start())
        return 1;
    return burst(station);
}
