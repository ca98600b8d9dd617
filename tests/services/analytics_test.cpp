// Analytics against a local collection endpoint: the durable queue in "analytics-events",
// the batches the listener sends and what survives being offline or a restart.

#include "services/analytics.h"

#include "fakes/fake_http_server.h"
#include "platform/log.h"
#include "stores_support.h"

#include <gtest/gtest.h>

using namespace halvex;
using namespace halvex::test;
using halvex::fakes::FakeHttpServer;
using halvex::fakes::HttpRequest;
using halvex::fakes::HttpResponse;

namespace {

// Stands in for the collection endpoint: it answers each POST to its path with one fixed status
// and hands out settings that point at itself. The server ends with the object, so a Collector
// destroyed at the end of a block leaves settings whose port no longer answers, which is how the
// tests below go offline.
struct Collector {
    // A caller names a port only to come back where an earlier Collector listened, as the offline
    // test does with `back(port)`.
    explicit Collector(quint16 port = 0, int status = 204)
        : server(nullptr, port)
    {
        // The status is captured by value because the handler runs long after the constructor's
        // parameters are gone.
        server.route("POST", QStringLiteral("/mp/collect"),
                     [status](const HttpRequest &) { return HttpResponse::text({}, {}, status); });
    }
    [[nodiscard]] Analytics::Settings settings() const
    {
        Analytics::Settings s;
        s.endpoint = server.url(QStringLiteral("/mp/collect"));
        s.measurementId = QStringLiteral("G-TEST123456");
        s.apiSecret = QStringLiteral("secret_for_tests_only");
        s.timeoutMs = 3000;
        return s;
    }
    // Parses the recorded bodies in the order the server lists them. A body that is not JSON
    // throws here and fails the test instead of being skipped.
    [[nodiscard]] std::vector<Json> bodies() const
    {
        std::vector<Json> out;
        for (const auto &r : server.requests())
            out.push_back(Json::parse(r.body.constData(), r.body.constData() + r.body.size()));
        return out;
    }
    FakeHttpServer server;
};

// Leaves out engagement_time_msec, so wherever it shows up in a sent body, Analytics has added it.
// The order of insertion counts, since the first test compares the dumped text.
Json printed(const char *eventcode)
{
    Json p = Json::object();
    p["eventcode"] = eventcode;
    p["image_type"] = "photo";
    return p;
}

// Reads the count from the database, not from Analytics, so it shows what a restart would find.
int queued(const std::shared_ptr<db::Database> &db)
{
    return await(db->count(analyticsEventsStore));
}

} // namespace

// One event makes two posts: the batch with the event, then an empty list once the sent record has
// been removed from the queue.
TEST(Analytics, OneEventOnlineIsSentThenTheEmptiedQueue)
{
    Collector collector;
    auto db = freshDatabase(QStringLiteral("an-online"));
    auto analytics = await(Analytics::create(QStringLiteral("device-1"), db, collector.settings()));
    // The listener's first list is the empty queue.
    ASSERT_TRUE(waitUntil([&] { return collector.server.requests().size() == 1; }));
    // Drops the startup post, so that index 0 below is the batch with the event.
    collector.server.clearRequests();

    analytics->logEvent(printed("gala"));
    // Neither condition is enough alone: the queue may also read 0 before the event has been
    // stored, and a batch can arrive before its records are deleted.
    ASSERT_TRUE(waitUntil([&] { return collector.server.requests().size() >= 2 && queued(db) == 0; }));
    const auto bodies = collector.bodies();
    ASSERT_EQ(bodies.size(), 2u);
    // Comparing text fixes the order of the keys too: the added engagement_time_msec comes after
    // the caller's own parameters.
    EXPECT_EQ(bodies[0].dump(), R"({"client_id":"device-1","events":[{"name":"photo_printed","params":)"
                                R"({"eventcode":"gala","image_type":"photo","engagement_time_msec":1}}]})");
    EXPECT_EQ(bodies[1]["events"], Json::array());

    const HttpRequest &first = collector.server.requests().first();
    const auto query = first.queryItems();
    ASSERT_EQ(query.size(), 2);
    EXPECT_EQ(query[0], qMakePair(QStringLiteral("measurement_id"), QStringLiteral("G-TEST123456")));
    EXPECT_EQ(query[1], qMakePair(QStringLiteral("api_secret"), QStringLiteral("secret_for_tests_only")));
    EXPECT_EQ(first.header("Content-Type"), "application/json; charset=utf-8");
}

TEST(Analytics, OfflineEventsStayQueuedAndLeaveTogetherLater)
{
    auto db = freshDatabase(QStringLiteral("an-offline"));
    quint16 port = 0;
    Analytics::Settings settings;
    {
        // Lives only for this block, to obtain an address that was valid a moment ago and now
        // refuses connections.
        Collector gone;
        port = gone.server.port();
        settings = gone.settings();
    }
    log::ScopedLogCapture logs;
    auto analytics = await(Analytics::create(QStringLiteral("device-2"), db, settings));
    analytics->logEvent(printed("a"));
    analytics->logEvent(printed("b"));
    ASSERT_TRUE(waitUntil([&] { return queued(db) == 2; }));
    // Let the failing batches run their course.
    waitUntil([] { return false; }, std::chrono::milliseconds(300));
    // Still two after the pause: a failed batch neither drops its events nor stores them again.
    EXPECT_EQ(queued(db), 2);
    // The secret is part of the request's query, so an error message quoting the whole URL would
    // put it into the log.
    EXPECT_FALSE(logs.text().contains(settings.apiSecret));

    // Listens on the port the existing Analytics object already has in its settings, so nothing
    // has to be created anew.
    Collector back(port);
    analytics->logEvent(printed("c"));
    ASSERT_TRUE(waitUntil([&] { return queued(db) == 0; }));
    std::vector<Json> withEvents;
    // The emptied queue is posted as well, so only bodies with events are counted. A single one
    // must remain, holding a, b and c in the order they were logged.
    for (const auto &b : back.bodies()) {
        if (!b["events"].empty())
            withEvents.push_back(b);
    }
    ASSERT_EQ(withEvents.size(), 1u);
    ASSERT_EQ(withEvents[0]["events"].size(), 3u);
    EXPECT_EQ(withEvents[0]["events"][0]["params"]["eventcode"], "a");
    EXPECT_EQ(withEvents[0]["events"][2]["params"]["eventcode"], "c");
}

TEST(Analytics, QueuedEventsGoOutAfterARestartAndEachOnlyOnce)
{
    const QString dir = freshDir(QStringLiteral("an-restart"));
    {
        auto db = openDatabase(dbPathIn(dir));
        Analytics::Settings nowhere;
        {
            Collector gone;
            nowhere = gone.settings();
        }
        auto analytics = await(Analytics::create(QStringLiteral("device-3"), db, nowhere));
        for (const char *code : {"e1", "e2", "e3"})
            analytics->logEvent(printed(code));
        ASSERT_TRUE(waitUntil([&] { return queued(db) == 3; }));
        // Sending stops before the database closes. The three records stay in the file, which is
        // opened again below.
        analytics->dispose();
        await(db->close());
    }
    Collector collector;
    auto db = openDatabase(dbPathIn(dir));
    auto analytics = await(Analytics::create(QStringLiteral("device-3"), db, collector.settings()));
    // No event has been logged since the restart: the listener's first list is the stored queue,
    // and that alone sends e1 to e3.
    ASSERT_TRUE(waitUntil([&] { return queued(db) == 0; }));
    // Log more while the first batch may still be under way: no event is reported twice.
    analytics->logEvent(printed("e4"));
    analytics->logEvent(printed("e5"));
    // The queue may read 0 before e4 is stored, so the number of posts is awaited too: for example
    // the batch e1 to e3, the empty list after it, and one with later events.
    ASSERT_TRUE(waitUntil([&] { return queued(db) == 0 && collector.server.requests().size() >= 3; }));
    // Leaves time for a repeated batch to arrive, which would otherwise go unnoticed.
    waitUntil([] { return false; }, std::chrono::milliseconds(200));
    QStringList sent;
    for (const auto &b : collector.bodies()) {
        for (const auto &e : b["events"])
            sent << QString::fromStdString(e["params"]["eventcode"].get<std::string>());
    }
    // Comparing the whole list catches a lost, a repeated and a reordered event at once.
    EXPECT_EQ(sent, QStringList({"e1", "e2", "e3", "e4", "e5"}));
}

// Any answer ends an event's stay in the queue, here even a 400. Only an endpoint that cannot be
// reached, as in the offline test, keeps it for later.
TEST(Analytics, AnErrorStatusCountsAsDelivered)
{
    Collector collector(0, 400);
    auto db = freshDatabase(QStringLiteral("an-400"));
    auto analytics = await(Analytics::create(QStringLiteral("device-4"), db, collector.settings()));
    analytics->logEvent(printed("x"));
    ASSERT_TRUE(waitUntil([&] { return collector.server.requests().size() >= 2 && queued(db) == 0; }));
}

TEST(Analytics, EngagementTimeIsAlwaysOneInItsPlace)
{
    Collector collector;
    auto db = freshDatabase(QStringLiteral("an-engagement"));
    auto analytics = await(Analytics::create(QStringLiteral("device-5"), db, collector.settings()));
    // After dispose, logEvent still writes to the store but nothing is sent.
    analytics->dispose();  // keep the record in the store to look at it
    Json params = Json::object();
    params["engagement_time_msec"] = 500;
    params["eventcode"] = "gala";
    analytics->logEvent(params);
    ASSERT_TRUE(waitUntil([&] { return queued(db) == 1; }));
    const auto records = await(db->find(analyticsEventsStore));
    // The caller's 500 becomes 1 and the key keeps its first place, whereas a missing key is
    // appended last, as in the first test.
    EXPECT_EQ(records.front().value->dump(),
              R"({"name":"photo_printed","params":{"engagement_time_msec":1,"eventcode":"gala"}})");
    EXPECT_EQ(records.front().key.size(), 20);
}

TEST(Analytics, DefaultsAreTheBuildSettings)
{
    const Analytics::Settings s;
    EXPECT_EQ(s.measurementId, QStringLiteral("G-K3VN8QZ2WD"));
    // Only the length is compared, so a failing check prints two numbers and not the secret.
    EXPECT_EQ(s.apiSecret.size(), 22);
    EXPECT_EQ(s.endpoint.scheme(), QStringLiteral("https"));
    EXPECT_EQ(s.endpoint.path(), QStringLiteral("/mp/collect"));
}
