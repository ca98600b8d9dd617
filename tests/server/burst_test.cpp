// A burst of network print jobs through the real HTTP layer, the IPP endpoint, the intake
// and the print pipeline to the private cupsd's capture backend: several clients at once,
// every photo printed in the order the station received it, a photo that cannot be decoded
// failing alone, and the event loop answering all the while.

#include "ipp/ipp_codec.h"
#include "platform/log.h"
#include "web_test_support.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

using namespace halvex;
using namespace halvex::test;
using namespace std::chrono_literals;

namespace {

const QString queue = QStringLiteral("halvex_photo");
const QString printerKey = QStringLiteral("w288h432-normal");

// A photo-like JPEG whose width tells it apart from the others of the burst.
QByteArray photo(int w, int h, int seed)
{
    QImage image(w, h, QImage::Format_RGB32);
    QRandomGenerator random{quint32(seed)};
    for (int y = 0; y < h; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const int n = int(random.bounded(16));
            line[x] = qRgb((x / 4 + n + seed * 9) & 0xFF, (y / 6 + n) & 0xFF, ((x + y) / 8 + n) & 0xFF);
        }
    }
    return imageBytes(image, "JPEG");
}

// A picture whose header is whole (its size reads) but whose pixel data is damaged: a PNG
// with its compressed rows overwritten half way.
QByteArray undecodablePicture(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(QColor(90, 30, 160));
    QByteArray png = imageBytes(image, "PNG");
    const qsizetype idat = png.indexOf("IDAT");
    for (qsizetype i = idat + 8; i < png.size() - 20; ++i)
        png[i] = char(0xA5 ^ i);
    return png;
}

QByteArray printJobRequest(quint16 port, const QByteArray &document, int requestId)
{
    const QString uri = QStringLiteral("ipp://127.0.0.1:%1/ipp/print/%2").arg(port).arg(printerKey);
    IppMessage request = RequestBuilder(IppOp::printJob, requestId)
                             .op("printer-uri", IppTag::uri, uri)
                             .op("requesting-user-name", IppTag::nameWithoutLanguage, QStringLiteral("guest"))
                             .op("job-name", IppTag::nameWithoutLanguage, QStringLiteral("burst.jpg"))
                             .op("document-format", IppTag::mimeMediaType, QStringLiteral("image/jpeg"))
                             .data(document)
                             .message();
    const QByteArray body = IppCodec::encode(request);
    return QStringLiteral("POST /ipp/print/%1 HTTP/1.1\r\nHost: 127.0.0.1:%2\r\nContent-Type: application/ipp\r\n"
                          "Content-Length: %3\r\n\r\n")
               .arg(printerKey)
               .arg(port)
               .arg(body.size())
               .toUtf8() +
           body;
}

// Whether the buffer holds a whole HTTP response with a Content-Length body.
bool wholeResponse(const QByteArray &buffer)
{
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return false;
    const QByteArray head = buffer.left(end).toLower();
    const qsizetype at = head.indexOf("content-length:");
    if (at < 0)
        return true;
    const qsizetype lineEnd = head.indexOf("\r\n", at);
    const qint64 length = head.mid(at + 15, lineEnd < 0 ? -1 : lineEnd - at - 15).trimmed().toLongLong();
    return buffer.size() >= end + 4 + length;
}

// The IPP status code of a whole HTTP response.
int ippStatus(const QByteArray &response)
{
    const qsizetype body = response.indexOf("\r\n\r\n") + 4;
    return body + 4 <= response.size() ? (uchar(response[body + 2]) << 8) | uchar(response[body + 3]) : -1;
}

// One client: its documents one after another on one connection, each after the answer to
// the one before; a server-error-busy answer is retried a moment later, as printing clients
// do. Counts the jobs that were accepted and the answers it got.
class PrintClient
{
public:
    // `from`: the client's own address (one of 127.0.0.0/8), or any.
    PrintClient(quint16 port, QList<QByteArray> documents, int firstRequestId, QHostAddress from = {})
        : m_port(port)
        , m_from(std::move(from))
    {
        for (qsizetype i = 0; i < documents.size(); ++i)
            m_requests.append(printJobRequest(port, documents[i], firstRequestId + int(i)));
        send();
    }
    [[nodiscard]] bool done() const { return answered >= m_requests.size(); }
    int accepted = 0;
    int answered = 0;
    int busyInRow = 0;
    int mostBusyInRow = 0;

private:
    // The current request on a connection of its own (an answer of server-error-busy may
    // come before the body was read, and the server then closes the connection).
    void send()
    {
        if (m_next >= m_requests.size())
            return;
        m_socket = std::make_unique<QTcpSocket>();
        m_buffer.clear();
        QTcpSocket *socket = m_socket.get();
        QObject::connect(socket, &QTcpSocket::connected, [this, socket] { socket->write(m_requests[m_next]); });
        QObject::connect(socket, &QTcpSocket::readyRead, [this, socket] {
            m_buffer += socket->readAll();
            if (!wholeResponse(m_buffer))
                return;
            const QByteArray response = m_buffer;
            socket->disconnect();
            socket->deleteLater();
            (void)m_socket.release();
            if (ippStatus(response) == IppStatus::busy) {
                mostBusyInRow = std::max(mostBusyInRow, ++busyInRow);
                QTimer::singleShot(20, [this] { send(); });
                return;
            }
            busyInRow = 0;
            accepted += response.startsWith("HTTP/1.1 200") && ippStatus(response) == IppStatus::ok;
            ++answered;
            ++m_next;
            send();
        });
        if (!m_from.isNull())
            socket->bind(m_from);
        socket->connectToHost(QHostAddress::LocalHost, m_port);
    }

    quint16 m_port;
    QHostAddress m_from;
    std::unique_ptr<QTcpSocket> m_socket;
    QList<QByteArray> m_requests;
    qsizetype m_next = 0;
    QByteArray m_buffer;
};

// Get-Printer-Attributes every 20 ms on one keep-alive connection from 127.0.0.2 (a new one
// only once the last is answered): how many were answered, and how many busy.
class StatusProbe
{
public:
    explicit StatusProbe(quint16 port)
    {
        const QByteArray body = IppCodec::encode(RequestBuilder(IppOp::getPrinterAttributes, 7).message());
        m_request = QStringLiteral("POST /ipp/print/%1 HTTP/1.1\r\nHost: 127.0.0.1:%2\r\nContent-Type: application/ipp\r\n"
                                   "Content-Length: %3\r\n\r\n")
                        .arg(printerKey)
                        .arg(port)
                        .arg(body.size())
                        .toUtf8()
                    + body;
        m_socket.bind(QHostAddress(QStringLiteral("127.0.0.2")));
        QObject::connect(&m_socket, &QTcpSocket::readyRead, [this] {
            m_buffer += m_socket.readAll();
            if (!wholeResponse(m_buffer))
                return;
            ++answered;
            busy += ippStatus(m_buffer) == IppStatus::busy;
            m_buffer.clear();
            m_waiting = false;
        });
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            if (m_waiting || m_socket.state() != QAbstractSocket::ConnectedState)
                return;
            m_waiting = true;
            m_socket.write(m_request);
        });
        m_timer.start(20);
    }
    int answered = 0;
    int busy = 0;

private:
    QTcpSocket m_socket;
    QTimer m_timer;
    QByteArray m_request;
    QByteArray m_buffer;
    bool m_waiting = false;
};

// Watches the event loop with a 5 ms timer: the longest time between two of its ticks.
class LoopProbe
{
public:
    LoopProbe()
    {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_longestMs = std::max(m_longestMs, m_sinceTick.nsecsElapsed() / 1e6);
            m_sinceTick.restart();
        });
        m_sinceTick.start();
        m_timer.start();
    }
    [[nodiscard]] double longestGapMs() const { return m_longestMs; }

private:
    QTimer m_timer;
    QElapsedTimer m_sinceTick;
    double m_longestMs = 0;
};

class BurstTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!underCupsFixture())
            GTEST_SKIP() << "runs only inside tests/support/cupsd-fixture";
        installStubAdvertiser();
        const QString name = QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name());
        station = std::make_unique<Station>(name);
        ASSERT_TRUE(station->select(queue));
        station->makeWeb();
        await(station->web->start());
        ASSERT_TRUE(waitUntil([&] { return station->web->ippRegistry().entry(printerKey).has_value(); }, 10s));
        waitForIdleQueue(queue);
        clearCaptured(queue);
    }

    // Sends the documents from `clients` connections at once, dealt out in turn; waits until
    // every client has its answers and the intake has ended every job.
    // With `ownAddresses` each client sends from an address of its own (127.0.0.30 on).
    int sendBurst(const QList<QByteArray> &documents, int clients, log::ScopedLogCapture &capture,
                  bool ownAddresses = false, int *mostBusyInRow = nullptr)
    {
        const quint16 port = quint16(station->web->port.get());
        std::vector<QList<QByteArray>> perClient(static_cast<size_t>(clients));
        for (qsizetype i = 0; i < documents.size(); ++i)
            perClient[size_t(i % clients)].append(documents[i]);
        std::vector<std::unique_ptr<PrintClient>> running;
        for (int c = 0; c < clients; ++c)
            running.push_back(std::make_unique<PrintClient>(
                port, perClient[size_t(c)], 100 * (c + 1),
                ownAddresses ? QHostAddress(QStringLiteral("127.0.0.%1").arg(30 + c)) : QHostAddress()));
        EXPECT_TRUE(waitUntil([&] {
            return std::all_of(running.begin(), running.end(), [](const auto &c) { return c->done(); });
        }, 60s));
        int accepted = 0;
        for (const auto &c : running) {
            accepted += c->accepted;
            if (mostBusyInRow)
                *mostBusyInRow = std::max(*mostBusyInRow, c->mostBusyInRow);
        }
        const auto ended = [&] {
            int count = 0;
            for (const log::Line &line : capture.lines())
                if (line.message.startsWith(QStringLiteral("[IPP] Job #")) &&
                    (line.message.endsWith(QStringLiteral(" completed successfully")) ||
                     line.message.endsWith(QStringLiteral(", aborting")) ||
                     line.message.contains(QStringLiteral(" failed: "))))
                    ++count;
            return count;
        };
        EXPECT_TRUE(waitUntil([&] { return ended() >= documents.size(); }, 60s)) << capture.text().toStdString();
        return accepted;
    }

    // Each stored photo's pixel width and IPP job id, by its file's name without extension.
    std::map<QString, std::pair<int, int>> photosByStem()
    {
        std::map<QString, std::pair<int, int>> photos;
        for (const auto &record : await(station->db->find(photosStore))) {
            const Photo p = Photo::fromMap(*record.value);
            photos[QFileInfo(p.path.value_or(QString())).completeBaseName()] = {
                p.width, p.address.mid(QStringLiteral("ipp-job-").size()).toInt()};
        }
        return photos;
    }

    // The stored photo a printed file was made from: its name is the photo's after the
    // prefixes of the steps ("filled-", "print-").
    static std::optional<std::pair<int, int>> photoPrintedAs(const std::map<QString, std::pair<int, int>> &photos,
                                                            const QString &title)
    {
        const QString printed = QFileInfo(title).completeBaseName();
        for (const auto &[stem, photo] : photos)
            if (printed.endsWith(QLatin1Char('-') + stem))
                return photo;
        return std::nullopt;
    }

    std::unique_ptr<Station> station;
};

TEST_F(BurstTest, SixteenPhotosFromFourClientsAllPrintInTheOrderTheyArrived)
{
    QList<QByteArray> documents;
    for (int i = 0; i < 16; ++i)
        documents.append(photo(1200 + 8 * i, 1800, i));
    log::ScopedLogCapture capture;
    EXPECT_EQ(sendBurst(documents, 4, capture), 16);

    const std::vector<CapturedJob> jobs = waitForCapturedJobs(queue, 16, 60s);
    ASSERT_EQ(jobs.size(), 16u) << capture.text().toStdString();
    const std::map<QString, std::pair<int, int>> photos = photosByStem();
    ASSERT_EQ(photos.size(), 16u);
    int previousIppJob = 0;
    std::set<int> widths;
    for (const CapturedJob &job : jobs) {
        const QImage printed = QImage::fromData(job.data(), "PNG");
        ASSERT_FALSE(printed.isNull()) << "job " << job.id << " is a PNG";
        // Each is the whole 4x6 page.
        EXPECT_EQ(printed.size(), QSize(1200, 1800));
        const std::optional<std::pair<int, int>> photo = photoPrintedAs(photos, job.title);
        ASSERT_TRUE(photo) << job.title.toStdString();
        widths.insert(photo->first);
        const int ippJob = photo->second;
        EXPECT_GT(ippJob, previousIppJob) << "CUPS job " << job.id << " is IPP job " << ippJob
                                          << ", which arrived before the one printed ahead of it";
        previousIppJob = ippJob;
    }
    EXPECT_EQ(widths.size(), 16u) << "every photo printed once";
}

TEST_F(BurstTest, SixteenClientsAllPrintWhileStatusRequestsAreNeverBusy)
{
    QList<QByteArray> documents;
    for (int i = 0; i < 32; ++i)
        documents.append(photo(400 + 4 * i, 600, i));
    log::ScopedLogCapture capture;
    StatusProbe status(quint16(station->web->port.get()));
    int mostBusyInRow = 0;
    EXPECT_EQ(sendBurst(documents, 16, capture, true, &mostBusyInRow), 32);
    const std::vector<CapturedJob> jobs = waitForCapturedJobs(queue, 32, 120s);
    EXPECT_EQ(jobs.size(), 32u);
    // Print-Jobs beyond the work places wait their turn instead of being refused; status
    // requests take no place at all.
    EXPECT_EQ(mostBusyInRow, 0);
    EXPECT_GT(status.answered, 0);
    EXPECT_EQ(status.busy, 0);
}

TEST_F(BurstTest, APhotoThatCannotBeDecodedAbortsOnlyItsOwnJob)
{
    QList<QByteArray> documents;
    for (int i = 0; i < 8; ++i)
        documents.append(i == 3 ? undecodablePicture(1500, 1800) : photo(1200 + 8 * i, 1800, i));
    log::ScopedLogCapture capture;
    EXPECT_EQ(sendBurst(documents, 4, capture), 8);

    const std::vector<CapturedJob> jobs = waitForCapturedJobs(queue, 7, 60s);
    EXPECT_EQ(jobs.size(), 7u);
    int completed = 0;
    int failed = 0;
    for (const log::Line &line : capture.lines()) {
        if (!line.message.startsWith(QStringLiteral("[IPP] Job #")))
            continue;
        completed += line.message.endsWith(QStringLiteral(" completed successfully"));
        // Refused as it is taken in, before anything is stored or printed.
        if (line.message.endsWith(QStringLiteral(", aborting")) || line.message.contains(QStringLiteral(" failed: "))) {
            ++failed;
            EXPECT_TRUE(line.message.endsWith(QStringLiteral(": Picture does not decode, aborting")))
                << line.message.toStdString();
        }
    }
    EXPECT_EQ(completed, 7) << capture.text().toStdString();
    EXPECT_EQ(failed, 1);
    const std::map<QString, std::pair<int, int>> photos = photosByStem();
    for (const CapturedJob &job : jobs) {
        const std::optional<std::pair<int, int>> photo = photoPrintedAs(photos, job.title);
        ASSERT_TRUE(photo) << job.title.toStdString();
        EXPECT_NE(photo->first, 1500);
    }
}

// The work of the photos is done off the event loop: it keeps turning while they print.
TEST_F(BurstTest, TheEventLoopKeepsTurningWhileEightPhotosPrint)
{
    QList<QByteArray> documents;
    for (int i = 0; i < 8; ++i)
        documents.append(photo(1200 + 8 * i, 1800, i));
    // The least a photo's work would hold the loop if it ran there: decoding one and writing
    // it as PNG, timed on this machine as loaded as it is now.
    QElapsedTimer bare;
    bare.start();
    imageBytes(QImage::fromData(documents.first()), "PNG");
    const double oneDecodeAndEncodeMs = double(bare.nsecsElapsed()) / 1e6;
    log::ScopedLogCapture capture;
    LoopProbe probe;
    EXPECT_EQ(sendBurst(documents, 4, capture), 8);
    EXPECT_EQ(waitForCapturedJobs(queue, 8, 60s).size(), 8u);
    // Only work done on the loop holds it as long as one photo's decode and encode; how short
    // the pauses are otherwise is bench_burst_print_jobs' figure. The floor leaves room for a
    // busy machine's scheduling, which can hold any thread for a tenth of a second.
    EXPECT_LT(probe.longestGapMs(), std::max(250.0, oneDecodeAndEncodeMs))
        << "one decode and encode took " << oneDecodeAndEncodeMs << " ms";
}

} // namespace
