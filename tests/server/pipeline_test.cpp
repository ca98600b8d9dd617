// The web server's handler chain over real loopback HTTP: CORS, the PIN check with its
// per-client lock-out, the browser interface's files, the IPP hand-off, error mapping and
// the JSON helpers of the REST routes.

#include "platform/log.h"
#include "server/request_pipeline.h"
#include "server/http/http_server.h"
#include "web_test_support.h"

#include <QFile>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

using namespace halvex;
using namespace halvex::test;
using namespace std::chrono_literals;

namespace {

// Runs the request handler chain in two settings: inside a whole web server that a station builds,
// and inside a bare HTTP server with routes made up for the purpose. The lock-out table and the
// guess guard are also exercised alone, without HTTP. The lock-out tests take their time from a
// variable that they move by hand, so half a minute or a whole day passes without waiting. The
// order of requests within a test matters, because the failures counted for one request decide how
// later ones are answered.
const QByteArray kIndex = "<!DOCTYPE html><title>station</title>";

// ---------------------------------------------------------------------------------------
// The lock-out table on its own, with a hand-driven clock.

TEST(PinLockoutTable, EveryThirdFailureInARowLocksForThirtySeconds)
{
    // The clock lambda reads this variable by reference, so each later `now +=` reaches the table
    // by itself. Being declared first, the variable also outlives the table.
    std::chrono::milliseconds now{1'000'000};
    PinLockout table([&] { return now; });
    const QString client = QStringLiteral("10.0.0.7");

    table.recordFailure(client);
    table.recordFailure(client);
    EXPECT_FALSE(table.lockedFor(client));
    table.recordFailure(client);
    // lockedFor() gives an optional number of seconds. The test stops here if it is empty, since
    // the next check dereferences it.
    ASSERT_TRUE(table.lockedFor(client));
    EXPECT_EQ(*table.lockedFor(client), 30);
    // Of the 30 s, 19.5 s are left after this step; the answer is 19 and not 20.
    now += 10'500ms;
    EXPECT_EQ(*table.lockedFor(client), 19);  // cut toward zero
    // 10.5 s + 19.6 s = 30.1 s, just past the lock. It ends by the clock alone, without a call to
    // cleanup().
    now += 19'600ms;
    EXPECT_FALSE(table.lockedFor(client));

    // After a lock three further failures are needed for the next one.
    table.recordFailure(client);
    table.recordFailure(client);
    // The three failures that led to the lock are used up: these two are the first and second of a
    // new run.
    EXPECT_FALSE(table.lockedFor(client));
    table.recordFailure(client);
    EXPECT_TRUE(table.lockedFor(client));
    // Failures are counted per client text, so a neighbouring address stays free while the other
    // is locked.
    EXPECT_FALSE(table.lockedFor(QStringLiteral("10.0.0.8")));
}

TEST(PinLockoutTable, CleanupDropsExpiredEntriesThenTheOldestBeyondTheCap)
{
    std::chrono::milliseconds now{10'000'000};
    PinLockout table([&] { return now; });
    table.recordFailure(QStringLiteral("stale"));           // no failure for > 600 s below
    for (int i = 0; i < 3; ++i)
        table.recordFailure(QStringLiteral("was-locked"));  // its lock runs out below
    // 601 s is past both limits at once: the 600 s without a failure for "stale" and the 30 s lock
    // of "was-locked". "recent" fails only after the jump, so its age is zero when cleanup() runs.
    now += 601'000ms;
    table.recordFailure(QStringLiteral("recent"));
    table.cleanup();
    EXPECT_EQ(table.size(), 1);
    EXPECT_TRUE(table.entry(QStringLiteral("recent")));

    table.clear();
    // Each client fails 1 ms after the one before, which gives all entries different ages. The
    // table ends up five over the cap, so exactly client-0 to client-4 are the oldest and have to
    // go.
    for (int i = 0; i < PinLockout::kMaxEntries + 5; ++i) {
        now += 1ms;
        table.recordFailure(QStringLiteral("client-%1").arg(i));
    }
    EXPECT_EQ(table.size(), PinLockout::kMaxEntries + 5);  // grows between clean-ups
    table.cleanup();
    EXPECT_EQ(table.size(), PinLockout::kMaxEntries);
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(table.entry(QStringLiteral("client-%1").arg(i))) << i;
    EXPECT_TRUE(table.entry(QStringLiteral("client-5")));
}

// ---------------------------------------------------------------------------------------
// The chain as the controller builds it, over HTTP.

class PipelineTest : public ::testing::Test
{
protected:
    // Only the station is made here. The server waits for start(), because tests differ in PIN and
    // files and some write to the database first.
    void SetUp() override
    {
        station = std::make_unique<Station>(QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name()),
                                            false);
    }

    // Builds and starts the web server on the test's clock. A given PIN is set before the start,
    // so no request is served without it. With no `pin` nothing is set, and what the database
    // already holds stays in force; the test of a PIN kept as text relies on that.
    WebServerController &start(std::optional<QString> pin = {}, QMap<QString, QByteArray> files = {{"index.html", kIndex}})
    {
        auto options = station->webOptions();
        options.assets = folderAssetReader(writeWebAssets(QStringLiteral("assets"), files));
        // The time that requests really take does not count towards a lock, so tests can expect
        // exact numbers of seconds left.
        options.clock = [this] { return now; };
        WebServerController &web = station->makeWeb(options);
        if (pin)
            await(web.setPinAsync(pin));
        await(web.start());
        EXPECT_TRUE(web.isRunning.get()) << web.error.get().value_or(QString()).toStdString();
        return web;
    }

    // Sends a real request, so start() must have run before.
    HttpResult get(const QString &path, const QList<QPair<QByteArray, QByteArray>> &headers = {})
    {
        return fetch("GET", station->url(path), headers);
    }

    // The three preflight headers must be there, but no Access-Control-Allow-Origin: without it a
    // browser does not let a page of another origin read the answer.
    static void expectCors(const HttpResult &r)
    {
        EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
        EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Content-Type, X-Pin, Authorization");
        EXPECT_EQ(r.header("Access-Control-Max-Age"), "86400");
        EXPECT_FALSE(r.hasHeader("Access-Control-Allow-Origin"));
    }

    // Declared before `station` and so destroyed after it: the server's clock reads this variable
    // as long as the server lives.
    std::chrono::milliseconds now{50'000'000};
    std::unique_ptr<Station> station;
};

TEST_F(PipelineTest, OptionsIsAnsweredAtOnceWithCorsHeadersWhateverThePin)
{
    // Each round gets a fresh station, as start() makes a new web server on it. The round with a
    // PIN matters because a browser's preflight request does not carry the X-Pin header.
    for (const auto &pin : {std::optional<QString>(), std::optional<QString>(QStringLiteral("2468"))}) {
        SetUp();
        start(pin);
        // An API route, a path with no route and one below the IPP path: the same answer for all
        // three shows that OPTIONS is dealt with before any of them is looked up.
        for (const QString &path : {QStringLiteral("/api/health"), QStringLiteral("/anything/else"), QStringLiteral("/ipp/print/x")}) {
            const HttpResult r = fetch("OPTIONS", station->url(path));
            EXPECT_EQ(r.status, 200) << path.toStdString();
            EXPECT_TRUE(r.body.isEmpty());
            expectCors(r);
        }
    }
}

TEST_F(PipelineTest, WrongPinsLockTheClientOutAndTheLockEnds)
{
    WebServerController &web = start(QStringLiteral("2468"));
    const auto wrong = QList<QPair<QByteArray, QByteArray>>{{"X-Pin", "1111"}};
    const auto right = QList<QPair<QByteArray, QByteArray>>{{"X-Pin", "2468"}};

    // A request without any PIN counts as a failure of its client too. It is the first of the
    // three that lead to the lock.
    HttpResult r = get(QStringLiteral("/api/health"));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.json(), db::Json::parse(R"({"error":"Invalid PIN"})"));
    expectCors(r);
    EXPECT_EQ(get(QStringLiteral("/api/health"), wrong).status, 401);
    EXPECT_EQ(get(QStringLiteral("/api/health"), wrong).status, 401);  // the third: locks

    // 30 s - 2.5 s = 27.5 s, reported below as 27.
    now += 2'500ms;
    r = get(QStringLiteral("/api/health"), right);  // even the right PIN during the lock
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.json()["error"], "Too many failed attempts");
    EXPECT_EQ(r.json()["retry_after_seconds"], 27);

    // 2.5 s + 28 s = 30.5 s after the third failure, so the lock has just ended.
    now += 28'000ms;
    EXPECT_EQ(get(QStringLiteral("/api/health"), wrong).status, 401);  // no new lock after one
    EXPECT_EQ(get(QStringLiteral("/api/health"), right).status, 200);
    EXPECT_EQ(web.rateLimits().size(), 0);  // the right PIN forgets the client
}

// The lock per client never triggers when each guess comes from another address, so a guard counts
// wrong PINs over all clients together. Once its budget is spent it lets one check through per
// interval: 15 s at first, doubled by each wrong PIN up to 60 s. Addresses that gave the right PIN
// are exempt until the PIN changes.
TEST_F(PipelineTest, GuessesFromEverChangingAddressesAreSlowedButNeverThoseWhoKnowThePin)
{
    log::ScopedLogCapture capture;
    WebServerController &web = start(QStringLiteral("2468"));
    const quint16 port = quint16(web.port.get());
    const PinGuessGuard &guard = web.rateLimits().guard();
    const auto health = [&](int host, const QByteArray &pin) {
        const QByteArray pinHeader = pin.isNull() ? QByteArray() : "X-Pin: " + pin + "\r\n";
        return rawRequestFrom(QHostAddress(QStringLiteral("127.0.0.%1").arg(host)), port,
                              "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + pinHeader + "\r\n");
    };
    // Gives the seconds to wait if the answer is the refusal of a lock-out, and -1 for anything
    // else, so one comparison covers status, message and time.
    const auto waitFor = [](const QByteArray &answer) {
        const db::Json body = db::Json::parse(rawBody(answer).toStdString(), nullptr, false);
        return answer.startsWith("HTTP/1.1 403") && body.value("error", "") == "Too many failed attempts"
                   ? body.value("retry_after_seconds", qint64(-1))
                   : qint64(-1);
    };
    EXPECT_TRUE(health(200, "2468").startsWith("HTTP/1.1 200"));  // the operator, before any guessing

    // Requests without a PIN (a page opened before the PIN was typed) guess nothing.
    for (int i = 0; i < 3 * PinGuessGuard::kBudget; ++i)
        EXPECT_TRUE(health(100 + i % 20, QByteArray()).startsWith("HTTP/1.1 401")) << i;
    // Every guess from an address of its own, so that no address ever fails three times.
    for (int i = 0; i < PinGuessGuard::kBudget - 1; ++i) {
        // Nine wrong PINs one second apart all fall within the guard's 60 s, so they add up to one
        // less than the budget of ten. The requests without a PIN before them added nothing.
        now += 1s;
        EXPECT_TRUE(health(20 + i, QByteArray::number(1000 + i)).startsWith("HTTP/1.1 401")) << i;
    }
    EXPECT_FALSE(guard.isSlowing());
    // Address 60 gives the right PIN while checks are still free, which exempts it from the
    // slowing that follows.
    EXPECT_TRUE(health(60, "2468").startsWith("HTTP/1.1 200"));  // the budget is not spent yet
    EXPECT_TRUE(health(61, "1999").startsWith("HTTP/1.1 401"));  // this one spends it
    EXPECT_TRUE(guard.isSlowing());

    // Those who gave the right PIN are not held back, however the guessing goes on.
    now += 1s;
    EXPECT_TRUE(health(200, "2468").startsWith("HTTP/1.1 200"));
    EXPECT_TRUE(health(60, "2468").startsWith("HTTP/1.1 200"));
    // Anyone else waits for the next check, with the answer of a lock-out; the right PIN too.
    EXPECT_EQ(waitFor(health(62, "2468")), 14);
    // The 15 s interval began with the tenth wrong PIN, one second ago. A refused request is not
    // checked and does not move the next check, so this second one is told 14 s as well.
    EXPECT_EQ(waitFor(health(63, "1234")), 14);
    EXPECT_EQ(get(QStringLiteral("/")).status, 200);  // files never need the PIN

    // One check per interval; each wrong PIN then doubles the interval.
    now += 14s;
    // The interval is over and this guess takes the one check that is due. It is wrong, so the
    // next address has to wait 30 s instead of 15.
    EXPECT_TRUE(health(63, "1234").startsWith("HTTP/1.1 401"));
    EXPECT_EQ(waitFor(health(64, "1235")), 30);
    now += 30s;
    EXPECT_TRUE(health(62, "2468").startsWith("HTTP/1.1 200"));  // the check comes at the rate
    EXPECT_TRUE(health(62, "2468").startsWith("HTTP/1.1 200"));  // and it is trusted from now on
    // A right PIN uses up the turn but does not double the interval: 30 s again, not 60.
    EXPECT_EQ(waitFor(health(65, "1236")), 30);
    now += 30s;
    EXPECT_TRUE(health(65, "1236").startsWith("HTTP/1.1 401"));
    EXPECT_EQ(waitFor(health(66, "1237")), 60);
    now += 60s;
    EXPECT_TRUE(health(66, "1237").startsWith("HTTP/1.1 401"));
    // Doubling 60 s would give 120 s, but the interval is capped.
    EXPECT_EQ(waitFor(health(67, "1238")), 60);  // no longer than a minute
    // The log says when and how much the checks are slowed.
    EXPECT_TRUE(capture.contains(QStringLiteral("10 wrong PINs within 60 s: PIN checks from addresses that have not "
                                                "given the right PIN are slowed to one every 15 s")))
        << capture.text().toStdString();
    EXPECT_TRUE(capture.contains(QStringLiteral("while PIN checks are slowed: the next check in 60 s")));

    // A new PIN: knowing the old one earns nothing.
    await(web.setPinAsync(QStringLiteral("97531")));
    // Address 200 was exempt under the old PIN. After the change it waits like any other, although
    // it sends the right new PIN.
    EXPECT_GT(waitFor(health(200, "97531")), 0);

    // Quiet for long enough, the guard stops slowing.
    now += PinGuessGuard::kQuiet;
    // The long pause gives everyone free checks again. The two wrong PINs below are answered 401
    // and not 403, so they draw on a new budget.
    EXPECT_TRUE(health(68, "97531").startsWith("HTTP/1.1 200"));
    EXPECT_FALSE(guard.isSlowing());
    EXPECT_TRUE(health(69, "0000").startsWith("HTTP/1.1 401"));
    EXPECT_TRUE(health(70, "0001").startsWith("HTTP/1.1 401"));
}

// Runs the guard alone through a simulated day. Ten guesses pass at once, the next ones after 15,
// 30 and 60 s, and from then on one a minute. That makes about 1450 checks, between the lower
// bound of 24 * 60 = 1440 and the upper one of 10,000 / 6 = 1666.
TEST(PinGuessGuardTable, ADayOfRotatingGuessesTriesFewerThanASixthOfAFourDigitPin)
{
    std::chrono::milliseconds now{1'000'000};
    PinGuessGuard guard([&] { return now; });
    int checked = 0;
    int inLastHour = 0;
    // A guess every 200 ms, each from an address of its own, for a whole day.
    for (int i = 0; now < 1'000'000ms + 24h; ++i, now += 200ms) {
        // The counter is spread over the last three octets. A day holds 432,000 guesses, far fewer
        // than the 16.7 million addresses this gives, so none repeats.
        const QString from = QStringLiteral("10.%1.%2.%3").arg(i >> 16 & 0xFF).arg(i >> 8 & 0xFF).arg(i & 0xFF);
        // admit() answers with a value when the guess has to wait. Such a guess is never compared
        // with the PIN, so it is not counted as checked or wrong.
        if (guard.admit(from))
            continue;
        ++checked;
        if (now >= 1'000'000ms + 23h)
            ++inLastHour;
        // The guard learns of a wrong PIN only through this call; without it the budget would
        // never be spent.
        guard.recordWrong(from);
    }
    // One check a minute gives 60 in an hour, or 61 when one falls on each end of it.
    EXPECT_LE(inLastHour, 61);  // one a minute once slowed down
    EXPECT_LT(checked, 10'000 / 6);
    EXPECT_GE(checked, 24 * 60);  // but checks still come: the operator on a new device gets in
}

TEST_F(PipelineTest, APinKeptAsTextBeforeIsCarriedOverAndStillOpensTheApi)
{
    // The PIN has to be in the store as text before start(), which is where it is replaced by a
    // digest.
    await(station->db->put(WebServerController::settingsStore, WebServerController::pinKey, db::Json("2468")));
    WebServerController &web = start();
    const db::Value stored = await(station->db->get(WebServerController::settingsStore, WebServerController::pinKey));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->dump().find("2468"), std::string::npos) << stored->dump();
    // The file is searched as well as the store, because a replaced value may leave its old bytes
    // on disk.
    QFile file(station->db->path());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_FALSE(file.readAll().contains("\"2468\"")) << "the file still holds the PIN's text";
    // Nothing in this run has given the PIN yet: the first one is verified against the digest.
    EXPECT_FALSE(web.pinCheck().isKnown(QStringLiteral("2468")));
    EXPECT_EQ(get(QStringLiteral("/api/health"), {{"X-Pin", "2468"}}).status, 200);
    EXPECT_TRUE(web.pinCheck().isKnown(QStringLiteral("2468")));
    EXPECT_EQ(get(QStringLiteral("/api/health"), {{"X-Pin", "2468"}}).status, 200);
    // One digit changed and one digit added: the whole PIN has to match, not its beginning. Two
    // failures stay below the three that lock, so the right PIN still works afterwards.
    for (const QByteArray wrong : {"2469", "24680"})
        EXPECT_EQ(get(QStringLiteral("/api/health"), {{"X-Pin", wrong}}).status, 401) << wrong.constData();
    EXPECT_FALSE(web.pinCheck().isKnown(QStringLiteral("2469")));
    // The settings say a PIN is set and never what it is.
    const HttpResult server = get(QStringLiteral("/api/settings/server"), {{"X-Pin", "2468"}});
    EXPECT_EQ(server.status, 200);
    EXPECT_EQ(db::Json::parse(server.body.toStdString()),
              db::Json::parse(QStringLiteral(R"({"port":%1,"pinEnabled":true})").arg(web.port.get()).toStdString()));
}

// Wrong PINs that arrive all at once are verified one after another, so the guard has counted
// each before it lets the next be checked: a crowd of addresses gets no more guesses in than
// one after another would.
TEST_F(PipelineTest, WrongPinsArrivingTogetherAreCheckedOneAfterAnother)
{
    WebServerController &web = start(QStringLiteral("2468"));
    const quint16 port = quint16(web.port.get());
    // Called before the crowd arrives, so that this address counts as one that knows the PIN, and
    // again at the end to show that it still gets in.
    const auto operatorDesk = [&] {
        return rawRequestFrom(QHostAddress(QStringLiteral("127.0.0.200")), port,
                              "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pin: 2468\r\n\r\n");
    };
    EXPECT_TRUE(operatorDesk().startsWith("HTTP/1.1 200"));
    constexpr int kGuesses = 3 * PinGuessGuard::kBudget;
    std::vector<std::unique_ptr<QTcpSocket>> sockets;
    for (int a = 1; a <= kGuesses; ++a) {
        auto socket = std::make_unique<QTcpSocket>();
        // An address for each socket keeps the lock per client out of play, so only the guard can
        // refuse.
        socket->bind(QHostAddress(QStringLiteral("127.0.4.%1").arg(a)));
        socket->connectToHost(QHostAddress::LocalHost, port);
        sockets.push_back(std::move(socket));
    }
    // All connections stand before the first byte is written, so that the requests really arrive
    // together.
    ASSERT_TRUE(waitUntil([&] {
        return std::all_of(sockets.begin(), sockets.end(),
                           [](const auto &s) { return s->state() == QAbstractSocket::ConnectedState; });
    }, std::chrono::seconds(20)));
    // The PINs run from 5000 to 5029, so none is the right one. "Connection: close" makes the
    // server end each connection, and a socket that is no longer connected therefore has its whole
    // answer.
    for (int a = 0; a < kGuesses; ++a)
        sockets[a]->write(QStringLiteral("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                         "X-Pin: %1\r\n\r\n").arg(5000 + a).toUtf8());
    std::vector<QByteArray> answers(kGuesses);
    ASSERT_TRUE(waitUntil([&] {
        for (int a = 0; a < kGuesses; ++a)
            answers[a] += sockets[a]->readAll();
        return std::all_of(sockets.begin(), sockets.end(),
                           [](const auto &s) { return s->state() == QAbstractSocket::UnconnectedState; });
    }, std::chrono::seconds(120)));
    int checked = 0;
    int slowed = 0;
    for (const QByteArray &answer : answers) {
        if (answer.startsWith("HTTP/1.1 401"))
            ++checked;
        else if (answer.startsWith("HTTP/1.1 403"))
            ++slowed;
        else
            ADD_FAILURE() << answer.left(200).constData();
    }
    // The budget, and the slowed guard's one check of its first interval.
    EXPECT_LE(checked, PinGuessGuard::kBudget + 1);
    // With a budget of 10, at most 11 of the 30 guesses are checked and at least 19 refused. The
    // clock stands still, so no second interval can come round.
    EXPECT_EQ(checked + slowed, kGuesses);
    EXPECT_TRUE(web.rateLimits().guard().isSlowing());
    // The desk that gave the PIN before is let in all the same.
    EXPECT_TRUE(operatorDesk().startsWith("HTTP/1.1 200"));
}

TEST_F(PipelineTest, TheRightPinAfterTwoWrongOnesStartsTheCountAgain)
{
    start(QStringLiteral("2468"));
    const auto wrong = QList<QPair<QByteArray, QByteArray>>{{"X-Pin", "0000"}};
    EXPECT_EQ(get(QStringLiteral("/api/events"), wrong).status, 401);
    EXPECT_EQ(get(QStringLiteral("/api/events"), wrong).status, 401);
    // Resets the count. Otherwise the next wrong PIN would be the third and the last request would
    // meet a lock.
    EXPECT_EQ(get(QStringLiteral("/api/events?pin=2468")).status, 200);
    EXPECT_EQ(get(QStringLiteral("/api/events"), wrong).status, 401);
    EXPECT_EQ(get(QStringLiteral("/api/events"), wrong).status, 401);
    EXPECT_EQ(get(QStringLiteral("/api/events?pin=2468")).status, 200);  // not locked
}

TEST_F(PipelineTest, TheHeaderWinsOverTheQueryParameter)
{
    start(QStringLiteral("2468"));
    // With both given, only the header counts, even when it is the wrong one. Its name is matched
    // in any case, as the next request shows.
    EXPECT_EQ(get(QStringLiteral("/api/health?pin=2468"), {{"X-Pin", "9999"}}).status, 401);
    EXPECT_EQ(get(QStringLiteral("/api/health?pin=9999"), {{"x-pin", "2468"}}).status, 200);
    EXPECT_EQ(get(QStringLiteral("/api/health?pin=2468")).status, 200);
}

TEST_F(PipelineTest, WithoutAPinOrWithAnEmptyOneNothingNeedsIt)
{
    WebServerController &web = start();
    EXPECT_EQ(get(QStringLiteral("/api/health")).status, 200);
    // An empty PIN is the same as none and does not have to be sent.
    await(web.setPinAsync(QStringLiteral("")));
    EXPECT_EQ(get(QStringLiteral("/api/health")).status, 200);
    await(web.setPinAsync(QStringLiteral("1357")));
    EXPECT_EQ(get(QStringLiteral("/api/health")).status, 401);  // from the next request on
    // Files never need the PIN.
    EXPECT_EQ(get(QStringLiteral("/")).status, 200);
    // "/api" without the closing slash is not below "/api/", so it is served like a file.
    EXPECT_EQ(get(QStringLiteral("/api")).status, 200);
}

TEST_F(PipelineTest, BrowserInterfaceFilesAndTheIndexFallback)
{
    start(QStringLiteral("2468"), {{"index.html", kIndex}, {"app.js", "console.log(1)"}, {"styles.css", "b{}"}});
    struct Case {
        QString path;
        QByteArray type;
        QByteArray body;
    } cases[] = {
        {"/", "text/html; charset=utf-8", kIndex},
        {"/index.html", "text/html; charset=utf-8", kIndex},
        {"/app.js", "application/javascript; charset=utf-8", "console.log(1)"},
        {"/styles.css", "text/css; charset=utf-8", "b{}"},
        {"/tailwind.js", "text/html; charset=utf-8", kIndex},  // not loaded: the interface routes
        {"/events/123", "text/html; charset=utf-8", kIndex},
        {"/api/no/such/route?pin=2468", "text/html; charset=utf-8", kIndex},
    };
    // Unknown paths get the index page with status 200, so only type and body tell a real file
    // from the fallback. The unknown API path carries the PIN because the check comes before the
    // fallback.
    for (const Case &c : cases) {
        const HttpResult r = get(c.path);
        EXPECT_EQ(r.status, 200) << c.path.toStdString();
        EXPECT_EQ(r.header("Content-Type"), c.type) << c.path.toStdString();
        EXPECT_EQ(r.body, c.body) << c.path.toStdString();
        EXPECT_TRUE(r.hasHeader("Date"));
    }
    // HEAD announces the length GET would send: "console.log(1)" has 14 characters.
    const HttpResult head = fetch("HEAD", station->url(QStringLiteral("/app.js")));
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.isEmpty());
    EXPECT_EQ(head.header("Content-Length"), "14");
}

TEST_F(PipelineTest, WithoutAnIndexPageFilesAreNotFound)
{
    log::ScopedLogCapture capture;
    // A missing index page does not keep the server from starting; start() itself checks that it
    // runs.
    WebServerController &web = start({}, {});
    EXPECT_TRUE(capture.contains(QStringLiteral("Failed to load web assets: ")));
    EXPECT_TRUE(web.webAssets().isEmpty());
    const HttpResult r = get(QStringLiteral("/events"));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.json(), db::Json::parse(R"({"error":"Not found"})"));
}

TEST_F(PipelineTest, AssetsLoadTheIndexTwiceAndSkipMissingFiles)
{
    log::ScopedLogCapture capture;
    WebServerController &web = start({}, {{"index.html", kIndex}, {"app.js", "x"}});
    // Two files give three entries, since the index is kept under its name and under the empty
    // path.
    EXPECT_EQ(web.webAssets().size(), 3);
    EXPECT_EQ(web.webAssets().value(QString()), kIndex);
    EXPECT_TRUE(capture.contains(QStringLiteral("Loaded 3 web assets")));
}

TEST_F(PipelineTest, EveryRequestIsLoggedWithTypeAndClient)
{
    start();
    // The capture begins after the start, so it holds the lines of the requests. The expected text
    // has no "?x=1": the query, which may carry a PIN, is left out of the log.
    log::ScopedLogCapture capture;
    fetch("POST", station->url(QStringLiteral("/api/settings?x=1")), {{"Content-Type", "application/json"}}, "{}");
    get(QStringLiteral("/events"));
    EXPECT_TRUE(capture.contains(QStringLiteral("[HTTP] POST /api/settings Content-Type: application/json From: 127.0.0.1")))
        << capture.text().toStdString();
    EXPECT_TRUE(capture.contains(QStringLiteral("[HTTP] GET /events Content-Type: none From: 127.0.0.1")));
}

TEST_F(PipelineTest, IppNeedsNoPinAndKeepsItsOwnAnswers)
{
    start(QStringLiteral("2468"));
    // A Get-Printer-Attributes request with no emulated printer behind it.
    const QByteArray request = QByteArray::fromHex("0101000b00000001" "01"
                                                   "47" "0012" "617474726962757465732d63686172736574" "0005" "7574662d38"
                                                   "48" "001b" "617474726962757465732d6e61747572616c2d6c616e6775616765"
                                                   "0002" "656e" "03");
    const HttpResult r = fetch("POST", station->url(QStringLiteral("/api/ipp")), {{"Content-Type", "application/ipp"}}, request);
    // Which status the IPP side picks is left open. What counts is that the PIN check was passed
    // over and the answer is still of the IPP type.
    EXPECT_NE(r.status, 401);
    EXPECT_EQ(r.header("Content-Type"), "application/ipp");
    expectCors(r);
}

// ---------------------------------------------------------------------------------------
// Error mapping and the JSON helpers, behind routes of the test's own.

class RoutesTest : public ::testing::Test
{
protected:
    // Puts hand-made routes behind the same buildRequestHandler(), with nothing but an API handler
    // and an index page set.
    void SetUp() override
    {
        http::Router router;
        router.get(QStringLiteral("/api/printers/:name"), [](http::HttpRequest) -> QCoro::Task<http::HttpResponse> {
            db::Json body = db::Json::object();
            body["error"] = "Printer not found";
            co_return jsonResponse(body, 404);
        });
        // This route takes its body as a stream and the next one has it read beforehand;
        // parseJsonBody() must give the same results for both.
        router.post(QStringLiteral("/api/echo"), [](http::HttpRequest request) -> QCoro::Task<http::HttpResponse> {
            db::Json body = co_await parseJsonBody(request);
            co_return jsonResponse(body);
        }, {.streamBody = true});
        router.post(QStringLiteral("/api/echo-read"), [](http::HttpRequest request) -> QCoro::Task<http::HttpResponse> {
            db::Json body = co_await parseJsonBody(request);
            co_return jsonResponse(body, 201);
        });
        // The co_return after the throw is never reached, but it makes the lambda a coroutine.
        // Without it the exception would leave the call itself instead of travelling in the task.
        router.get(QStringLiteral("/api/boom"), [](http::HttpRequest) -> QCoro::Task<http::HttpResponse> {
            throw std::runtime_error("field 'enabled' is no bool");
            co_return http::HttpResponse();
        });
        PipelineParts parts;
        parts.api = router.handler();
        parts.assets = std::make_shared<const WebAssets>(WebAssets{{QStringLiteral("index.html"), kIndex}});
        server.setHandler(buildRequestHandler(std::move(parts)));
        // Port 0 lets the system pick a free one, which url() then asks for.
        ASSERT_TRUE(server.listen(0, QHostAddress::LocalHost));
    }

    QString url(const QString &path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(server.port()).arg(path); }

    http::HttpServer server;
};

// The route's own message must survive; neither the index page nor the general "Not found" may
// take its place.
TEST_F(RoutesTest, ARoutesOwnNotFoundReachesTheClient)
{
    const HttpResult r = fetch("GET", url(QStringLiteral("/api/printers/nope")));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.json(), db::Json::parse(R"({"error":"Printer not found"})"));
}

TEST_F(RoutesTest, JsonBodiesAreReadOrRefused)
{
    // The long body has 102,400 filler bytes and 10 more around them, just over 100 KB. Its answer
    // needs the delimiter x, because the text itself contains a bracket followed by a quote.
    struct Case {
        QByteArray body;
        int status;
        const char *answer;
    } cases[] = {
        {"", 200, "{}"},
        {R"({"b":1,"a":[true,null]})", 200, R"({"b":1,"a":[true,null]})"},
        {"[1,2]", 400, R"({"error":"Failed to parse request body"})"},
        {"\"text\"", 400, R"({"error":"Failed to parse request body"})"},
        {"{", 400, R"({"error":"Invalid JSON body"})"},
        {"{\"a\":\"\xff\xfe\"}", 400, R"({"error":"Invalid JSON body"})"},
        {"{\"pad\":\"" + QByteArray(102'400, 'x') + "\"}", 400, R"x({"error":"Request body too large (max 100KB)"})x"},
    };
    for (const QString &path : {QStringLiteral("/api/echo"), QStringLiteral("/api/echo-read")}) {
        for (const Case &c : cases) {
            const HttpResult r = fetch("POST", url(path), {{"Content-Type", "text/plain"}}, c.body);
            const int expected = c.status == 200 && path.endsWith(QLatin1String("read")) ? 201 : c.status;
            EXPECT_EQ(r.status, expected) << path.toStdString() << " " << c.body.left(40).toStdString();
            // Compared byte by byte, so the members also have to come back in the order they were
            // sent, "b" before "a".
            EXPECT_EQ(r.body, QByteArray(c.answer)) << c.body.left(40).toStdString();
            EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
        }
    }
}

TEST_F(RoutesTest, AnyOtherRouteFailureIsAnInternalServerError)
{
    log::ScopedLogCapture capture;
    const HttpResult r = fetch("GET", url(QStringLiteral("/api/boom")));
    // The client learns only the general message; the exception's text goes to the log.
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json(), db::Json::parse(R"({"error":"Internal server error"})"));
    EXPECT_TRUE(capture.contains(QStringLiteral("Server error: field 'enabled' is no bool")));
}

} // namespace

namespace {

// The index page compiled into the resources (this test carries the same resource as the
// server library) is what the default asset reader finds.
TEST(WebAssetsResource, TheCompiledIndexPageIsLoaded)
{
    // Fails when the compiled resource differs from the page in the source tree. A page that is
    // not found reads as an empty array and so differs too.
    const WebAssets assets = loadWebAssets(readResourceAsset);
    QFile source(sourcePath(QStringLiteral("web/index.html")));
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    EXPECT_EQ(assets.value(QStringLiteral("index.html")), source.readAll());
}

} // namespace
