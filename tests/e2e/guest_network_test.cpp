// The real `halvex` program on a network that every guest joins, probed from other loopback
// addresses as a hostile guest would: a stranger who cancels job id after job id while a
// guest prints, and a stranger who guesses the web PIN from ever-changing addresses while
// the operator goes on working. Its printer is the private cupsd's capture queue.

#include "ipp/ipp_codec.h"
#include "models/pin_digest.h"
#include "server/web_test_support.h"
#include "support/cups_capture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QStandardPaths>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>

using namespace halvex;
using namespace halvex::test;
using namespace std::chrono_literals;

namespace {

const QString pin = QStringLiteral("2468");
const QString queue = QStringLiteral("halvex_photo");
const QString printerKey = QStringLiteral("w288h432-normal");

QHostAddress loopback(int b, int c, int d)
{
    return QHostAddress(QStringLiteral("127.%1.%2.%3").arg(b).arg(c).arg(d));
}

// The photo of one job: a solid colour that names it.
QRgb colourOf(int n)
{
    return qRgb(40 + 7 * n, 200 - 5 * n, 90);
}

class GuestNetworkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIntValue("HALVEX_CUPSD_PID") <= 0)
            GTEST_SKIP() << "runs only inside tests/support/cupsd-fixture";
        // One photo printer only, so the program picks it by itself.
        runCupsCommand(QStringLiteral("lpadmin"), {QStringLiteral("-x"), QStringLiteral("halvex_hires")});
        installStubAdvertiser(QStringLiteral("#!/bin/sh\nwhile kill -0 $PPID 2>/dev/null; do sleep 1; done\n"));
        QDir captured(captureDir(queue));
        for (const QString &f : captured.entryList(QDir::Files))
            captured.remove(f);

        m_port = freePort();
        m_home = freshDir(QStringLiteral("guest-network-station"));
        ASSERT_TRUE(writeDatabaseFile(programDataFolder(m_home), {{"settings", "server_port", QByteArray::number(m_port)},
                                                                  {"settings", "server_pin", '"' + pin.toUtf8() + '"'}}));
        QProcessEnvironment env = programEnvironment(m_home);
        keepOffTheBus(env);
        ASSERT_TRUE(m_program.start(m_home, env)) << m_program.errorString().toStdString();
        ASSERT_TRUE(waitUntil([this] { return printerAttributes(m_port, QStringLiteral("/ipp/print/") + printerKey).contains(printerKey.toUtf8()); },
                              60s))
            << log();
    }

    void TearDown() override { m_program.stop(); }

    [[nodiscard]] std::string log() const { return m_program.log().right(20000).toStdString(); }

    // One IPP request from `from` as `user`; the decoded answer (status -1 when none came).
    IppMessage ipp(const QHostAddress &from, int operation, const QString &user, std::optional<int> jobId = {},
                   const QByteArray &document = {})
    {
        const QString uri = QStringLiteral("ipp://127.0.0.1:%1/ipp/print/%2").arg(m_port).arg(printerKey);
        RequestBuilder request(operation, ++m_requestId);
        request.op("printer-uri", IppTag::uri, uri);
        request.op("requesting-user-name", IppTag::nameWithoutLanguage, user);
        if (jobId)
            request.op("job-id", IppTag::integer, qint32(*jobId));
        if (!document.isEmpty())
            request.op("document-format", IppTag::mimeMediaType, QStringLiteral("image/png")).data(document);
        const QByteArray body = IppCodec::encode(request.message());
        const QByteArray answer = rawRequestFrom(
            from, m_port,
            QStringLiteral("POST /ipp/print/%1 HTTP/1.1\r\nHost: 127.0.0.1:%2\r\nContent-Type: application/ipp\r\n"
                           "Content-Length: %3\r\nConnection: close\r\n\r\n")
                    .arg(printerKey)
                    .arg(m_port)
                    .arg(body.size())
                    .toUtf8() +
                body);
        IppMessage reply;
        reply.operationOrStatus = -1;
        if (!answer.startsWith("HTTP/1.1 200"))
            return reply;
        try {
            reply = IppCodec::decode(rawBody(answer));
        } catch (const std::exception &) {
        }
        return reply;
    }

    // The integer value of a job attribute of the answer.
    static std::optional<int> jobValue(const IppMessage &reply, const QString &name)
    {
        const IppAttributeGroup *job = reply.group(IppGroupTag::job);
        if (!job)
            return std::nullopt;
        for (const IppAttribute &a : job->attributes)
            if (a.name == name && !a.values.isEmpty() && std::holds_alternative<qint32>(a.values.first()))
                return std::get<qint32>(a.values.first());
        return std::nullopt;
    }

    // GET /api/health from `from` with the PIN; the whole answer.
    QByteArray health(const QHostAddress &from, const QString &offered)
    {
        return rawRequestFrom(from, m_port,
                              "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-Pin: " +
                                  offered.toUtf8() + "\r\n\r\n");
    }

    // The seconds a slowed PIN check says to wait, or -1 when the answer is not that.
    static qint64 waitAnswered(const QByteArray &answer)
    {
        const db::Json body = db::Json::parse(rawBody(answer).toStdString(), nullptr, false);
        if (!answer.startsWith("HTTP/1.1 403") || !body.is_object() || body.value("error", "") != "Too many failed attempts")
            return -1;
        return body.value("retry_after_seconds", qint64(-1));
    }

    quint16 m_port = 0;
    QString m_home;
    qint32 m_requestId = 0;
    HalvexProgram m_program;
};

} // namespace

TEST_F(GuestNetworkTest, AStrangerCancellingEveryJobIdTakesNoGuestsPrintAway)
{
    const QHostAddress guest = loopback(0, 0, 5);
    const QHostAddress stranger = loopback(0, 0, 9);
    QList<int> acknowledged;
    int strangerCancelled = 0;
    int strangerForbidden = 0;
    // After every photo the guest's station acknowledged, while it is taken in and printed,
    // the stranger tries to cancel job ids 1 to 199.
    for (int n = 0; n < 10; ++n) {
        QImage image(300, 450, QImage::Format_RGB32);
        image.fill(colourOf(n));
        const IppMessage printed = ipp(guest, IppOp::printJob, QStringLiteral("guest"), {}, imageBytes(image, "PNG"));
        ASSERT_EQ(printed.operationOrStatus, IppStatus::ok) << "photo " << n << "\n" << log();
        acknowledged.append(n);
        for (int id = 1; id < 200; ++id) {
            const int status = ipp(stranger, IppOp::cancelJob, QStringLiteral("stranger"), id).operationOrStatus;
            strangerCancelled += status == IppStatus::ok ? 1 : 0;
            strangerForbidden += status == IppStatus::forbidden ? 1 : 0;
            EXPECT_TRUE(status == IppStatus::forbidden || status == IppStatus::notFound || status == IppStatus::notPossible)
                << "job " << id << ": 0x" << std::hex << status;
        }
    }
    EXPECT_EQ(strangerCancelled, 0);
    EXPECT_GT(strangerForbidden, 0) << "the stranger never named a job still running";

    // Every acknowledged photo reaches CUPS, once.
    const auto allArrived = [&] {
        const QList<QRgb> found = capturedCentreColours(queue);
        return std::all_of(acknowledged.begin(), acknowledged.end(), [&](int n) { return found.contains(colourOf(n)); });
    };
    EXPECT_TRUE(waitUntil(allArrived, 180s)) << log();
    const QList<QRgb> found = capturedCentreColours(queue);
    for (const int n : acknowledged)
        EXPECT_EQ(found.count(colourOf(n)), 1) << "photo " << n;

    // The guest still takes back a job of its own that waits for its document; neither the
    // stranger nor another user at the guest's address can.
    const std::optional<int> waiting = jobValue(ipp(guest, IppOp::createJob, QStringLiteral("guest")), QStringLiteral("job-id"));
    ASSERT_TRUE(waiting) << log();
    EXPECT_EQ(ipp(stranger, IppOp::cancelJob, QStringLiteral("guest"), *waiting).operationOrStatus, IppStatus::forbidden);
    EXPECT_EQ(ipp(guest, IppOp::cancelJob, QStringLiteral("someone"), *waiting).operationOrStatus, IppStatus::forbidden);
    EXPECT_EQ(ipp(guest, IppOp::cancelJob, QStringLiteral("guest"), *waiting).operationOrStatus, IppStatus::ok);
    EXPECT_EQ(jobValue(ipp(guest, IppOp::getJobAttributes, QStringLiteral("guest"), *waiting), QStringLiteral("job-state")),
              IppJobState::canceled);
}

TEST_F(GuestNetworkTest, PinGuessesFromRotatingAddressesAreSlowedWhileTheOperatorWorksOn)
{
    const QHostAddress operatorDesk = loopback(0, 0, 200);
    ASSERT_TRUE(health(operatorDesk, pin).startsWith("HTTP/1.1 200")) << log();

    // Wrong PINs from 20 addresses in turn, three rounds: far past the station's budget, and
    // no address reaches its own lock-out before the third round.
    int checked = 0;
    int slowed = 0;
    for (int round = 0; round < 3; ++round) {
        for (int a = 1; a <= 20; ++a) {
            const QByteArray answer = health(loopback(0, 1, a), QStringLiteral("%1").arg(1000 + round * 20 + a));
            if (answer.startsWith("HTTP/1.1 401"))
                ++checked;
            else if (waitAnswered(answer) > 0)
                ++slowed;
            else
                ADD_FAILURE() << answer.left(200).toStdString();
        }
    }
    EXPECT_GE(checked, 10);
    EXPECT_GT(slowed, 0) << "the guesses were never slowed";
    EXPECT_TRUE(m_program.log().contains("PIN checks from addresses that have not given the right PIN are slowed"))
        << log();

    // The operator's own desk is not held back at all.
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(health(operatorDesk, pin).startsWith("HTTP/1.1 200")) << i;

    // A device that has not given the PIN before is answered at the slowed rate: told how long
    // to wait (a minute at most), and let in when it asks again after that.
    const QHostAddress newDevice = loopback(0, 2, 1);
    QByteArray answer = health(newDevice, pin);
    for (int tries = 0; tries < 3 && !answer.startsWith("HTTP/1.1 200"); ++tries) {
        const qint64 wait = waitAnswered(answer);
        ASSERT_GT(wait, 0) << answer.left(200).toStdString();
        EXPECT_LE(wait, 60);
        QTest::qWait(int(wait * 1000));
        answer = health(newDevice, pin);
    }
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.left(200).toStdString();

    // How many guesses the guard lets through: two more checks of rotating addresses, one try
    // per address. The second comes no sooner than the interval after the first (a guess a
    // second would be 60 a minute).
    QList<qint64> checkedAt;
    QElapsedTimer clock;
    clock.start();
    int tried = 0;
    while (checkedAt.size() < 2 && clock.elapsed() < 200'000) {
        ++tried;
        const QByteArray guess = health(loopback(0, 3 + tried / 250, 1 + tried % 250), QStringLiteral("%1").arg(3000 + tried));
        if (guess.startsWith("HTTP/1.1 401"))
            checkedAt.append(clock.elapsed());
        else
            EXPECT_GT(waitAnswered(guess), 0) << guess.left(200).toStdString();
        QTest::qWait(250);
    }
    ASSERT_EQ(checkedAt.size(), 2) << "in " << tried << " guesses";
    EXPECT_GE(checkedAt[1] - checkedAt[0], 15'000 - 1'000);
    EXPECT_GT(tried, 10);  // the others were slowed, not checked
    // And still the desk that knows the PIN is let in at once.
    EXPECT_TRUE(health(operatorDesk, pin).startsWith("HTTP/1.1 200"));
}

// The rig keeps the PIN as text, the way an earlier version stored it. The program keeps only
// a digest, in the file as well, and the PIN still opens the API; a PIN set over the API is
// kept the same way and still opens it after a restart, when nothing in memory knows it.
TEST_F(GuestNetworkTest, TheWebPinIsKeptOnlyAsADigestAndStillOpensTheApi)
{
    const QString file = programDataFolder(m_home) + QStringLiteral("/.halvex.db");
    const auto fileHolds = [&](const QString &text) {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) && f.readAll().contains('"' + text.toUtf8() + '"');
    };
    const QHostAddress desk = loopback(0, 0, 200);
    EXPECT_FALSE(fileHolds(pin)) << "the PIN's text is still in the file";
    const std::optional<PinDigest> carried = PinDigest::fromJson(storeRecords(file, "settings")["server_pin"]);
    ASSERT_TRUE(carried);
    EXPECT_EQ(carried->length, pin.size());
    EXPECT_TRUE(health(desk, pin).startsWith("HTTP/1.1 200")) << log();
    EXPECT_TRUE(health(desk, QStringLiteral("2469")).startsWith("HTTP/1.1 401"));

    // The settings tell that a PIN is set, never the PIN or its digest.
    const QByteArray settings = rawRequestFrom(
        desk, m_port, "GET /api/settings/server HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-Pin: 2468\r\n\r\n");
    ASSERT_TRUE(settings.startsWith("HTTP/1.1 200")) << settings.left(200).toStdString();
    EXPECT_EQ(db::Json::parse(rawBody(settings).toStdString(), nullptr, false),
              db::Json::parse(QStringLiteral(R"({"port":%1,"pinEnabled":true})").arg(m_port).toStdString()));

    const QString changed = QStringLiteral("975310");
    const QByteArray body = R"({"pin":"975310"})";
    const QByteArray put = rawRequestFrom(
        desk, m_port,
        "PUT /api/settings/server HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-Pin: 2468\r\n"
        "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(put.startsWith("HTTP/1.1 200")) << put.left(200).toStdString();
    EXPECT_FALSE(fileHolds(changed));
    EXPECT_TRUE(health(desk, changed).startsWith("HTTP/1.1 200"));

    m_program.stop();
    ASSERT_TRUE(m_program.start(m_home, [this] {
        QProcessEnvironment env = programEnvironment(m_home);
        keepOffTheBus(env);
        return env;
    }())) << m_program.errorString().toStdString();
    ASSERT_TRUE(waitUntil([&] { return health(loopback(0, 0, 201), changed).startsWith("HTTP/1.1 200"); }, 60s)) << log();
    EXPECT_TRUE(health(loopback(0, 0, 202), pin).startsWith("HTTP/1.1 401"));
    EXPECT_FALSE(fileHolds(changed));
    EXPECT_FALSE(fileHolds(pin));
}

