// The event stream "/api/sse" with real HTTP clients on loopback sockets, against the real
// web server and controllers over a fresh database and the station's private cupsd: the
// exact header block, "connected" and "initial_state", changes pushed to every stream, the
// cap of 50, the ping, and clients that go away or stop reading.

#include "fakes/fake_cloud_service.h"
#include "platform/log.h"
#include "server/routes/sse_handler.h"
#include "web_test_support.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <gtest/gtest.h>

using namespace halvex;
using namespace halvex::test;
using namespace std::chrono_literals;
using Json = db::Json;

namespace {

// Compared byte for byte with startsWith, so the order of the headers, their spelling and the CRLF
// line ends all count. The last empty line belongs to the block: its size is also used to cut the
// received bytes exactly where the first event begins.
const QByteArray kHeaderBlock = "HTTP/1.1 200 OK\r\n"
                                "Content-Type: text/event-stream\r\n"
                                "Cache-Control: no-cache\r\n"
                                "Connection: keep-alive\r\n"
                                "X-Accel-Buffering: no\r\n"
                                "\r\n";

// One event as SseClient::events() parses it. `data` is a null Json until a data line follows the
// name, and a discarded value when that line is not valid JSON.
struct SseEvent {
    QString name;
    Json data;
};

// A raw HTTP client that opens one stream and collects what arrives.
class SseClient
{
public:
    // Sends the request but does not wait for an answer, so a test has to wait for an event or for
    // the server's count before it relies on the stream being open. Checks use EXPECT because the
    // ASSERT macros return, which a constructor does not allow.
    explicit SseClient(quint16 port, const QByteArray &target = "/api/sse", bool read = true)
    {
        // With a full one-byte buffer the socket stops taking data from the kernel, so the
        // kernel's own buffers fill up and the server's writes begin to pile up on its side.
        if (!read)
            m_socket.setReadBufferSize(1);
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        EXPECT_TRUE(waitUntil([&] { return m_socket.state() == QAbstractSocket::ConnectedState; }, 5s));
        // The target is pasted in unchanged, so a query such as "?pin=8642" travels with the path.
        m_socket.write("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n\r\n");
        m_socket.flush();
        // Started after the request is flushed, so elapsedMs() leaves out the time taken to
        // connect.
        m_opened.start();
    }

    // Everything received so far.
    const QByteArray &received()
    {
        // Bytes are only ever appended, never consumed. An event therefore keeps its index for the
        // life of the client, and an earlier events().size() stays valid as a `skip` value.
        m_received += m_socket.readAll();
        return m_received;
    }
    // Searches everything since the stream opened, so text that arrived earlier matches at once.
    // To wait for something new under a name already seen, use waitForEvent with a skip.
    bool waitFor(const QByteArray &text, std::chrono::milliseconds timeout = 5s)
    {
        return waitUntil([&] { return received().contains(text); }, timeout);
    }
    // The events after the header block, in order.
    QList<SseEvent> events()
    {
        // Parses the whole history anew on every call; the list stays empty until the header block
        // has fully arrived.
        QList<SseEvent> list;
        QByteArray rest = received();
        const qsizetype start = rest.indexOf("\r\n\r\n");
        if (start < 0)
            return list;
        rest = rest.mid(start + 4);
        // The split is by line, so each `block` is a single line: "event: ping" gives the name
        // "ping" from offset 7, and the data line after it fills that same entry from offset 6.
        // Empty lines match neither prefix. Parsing runs without exceptions, so bad JSON becomes a
        // discarded value instead of ending the test.
        for (const QByteArray &block : rest.split('\n')) {
            if (block.startsWith("event: "))
                list.append({QString::fromUtf8(block.mid(7)), Json()});
            else if (block.startsWith("data: ") && !list.isEmpty())
                list.last().data = Json::parse(block.mid(6).toStdString(), nullptr, false);
        }
        return list;
    }
    // The first event of that name after the first `skip` ones.
    std::optional<SseEvent> waitForEvent(const QString &name, qsizetype skip = 0, std::chrono::milliseconds timeout = 5s)
    {
        std::optional<SseEvent> found;
        // `skip` counts events of any name, not just those looked for: with 2, the search starts
        // at the third event of the stream. Requiring the bytes to end in an empty line keeps an
        // event from being returned while its data line is still arriving.
        waitUntil([&] {
            const QList<SseEvent> list = events();
            for (qsizetype i = skip; i < list.size(); ++i)
                if (list[i].name == name && received().endsWith("\n\n")) {
                    found = list[i];
                    return true;
                }
            return false;
        }, timeout);
        return found;
    }
    qint64 elapsedMs() const { return m_opened.elapsed(); }
    // Abort drops the connection immediately, without waiting for pending data to be written.
    void close() { m_socket.abort(); }
    // Keeps reading while it waits, so bytes sent before the end are still collected. It looks
    // only at the socket state, so it would also be true after this client's own close().
    bool isClosedByServer()
    {
        return waitUntil([&] {
            m_received += m_socket.readAll();
            return m_socket.state() == QAbstractSocket::UnconnectedState;
        }, 10s);
    }
    QTcpSocket &socket() { return m_socket; }

private:
    QTcpSocket m_socket;
    QByteArray m_received;
    QElapsedTimer m_opened;
};

// Builds a station for each test but does not start the web server: a test calls start() itself,
// so that it can choose its SseOptions, and only then may it use port(). Values are changed
// directly on the station's controllers, and the effect is read back through SseClient sockets and
// the server's sseClientCount.
class SseTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        station = std::make_unique<Station>(QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // The account that loginAsync uses later; it has to exist in the fake cloud before a test
        // logs in.
        cloud.addAccount(QStringLiteral("op@example.com"), QStringLiteral("pw123"));
        station->makeApi(cloud.baseUrl());
        station->makeDevices();
    }

    // Replaces only the `sse` part of the station's web options. The start is awaited, so the port
    // can be read as soon as this returns.
    WebServerController &start(SseOptions sse = {})
    {
        auto options = station->webOptions();
        options.sse = sse;
        WebServerController &web = station->makeWeb(options);
        await(web.start());
        EXPECT_TRUE(web.isRunning.get());
        return web;
    }

    quint16 port() const { return quint16(station->web->port.get()); }

    // Exact name match. The result can go straight into selectedPrinter.set(), where an unknown
    // name would clear the selection, because nullopt means no printer.
    std::optional<Printer> printerNamed(const QString &name) const
    {
        for (const Printer &p : station->print->printers.get())
            if (p.name == name)
                return p;
        return std::nullopt;
    }

    // Declared before `station` so that it is destroyed after it: the station's API is given this
    // service's base URL.
    fakes::FakeCloudService cloud;
    std::unique_ptr<Station> station;
};

TEST_F(SseTest, TheStreamBeginsWithTheHeaderBlockThenConnectedAndTheInitialState)
{
    WebServerController &web = start();
    ASSERT_TRUE(station->select(QStringLiteral("halvex_photo")));
    Device cam;
    cam.id = QStringLiteral("manual-10.0.0.9-6000");
    cam.name = QStringLiteral("Booth cam");
    cam.host = QStringLiteral("10.0.0.9");
    station->devices->add(cam);
    // Has to be in place before the client connects, or the "SSE client connected" line would be
    // missed.
    log::ScopedLogCapture capture;
    SseClient client(port());
    ASSERT_TRUE(client.waitFor("event: initial_state"));
    ASSERT_TRUE(client.received().startsWith(kHeaderBlock)) << client.received().left(300).toStdString();
    // Nothing but the header block before "connected", which comes about 100 ms later.
    const QByteArray afterHeader = client.received().mid(kHeaderBlock.size());
    EXPECT_TRUE(afterHeader.startsWith("event: connected\ndata: {\"timestamp\":\"")) << afterHeader.toStdString();
    // A lower bound only, with 10 ms of slack below the nominal 100 ms.
    EXPECT_GE(client.elapsedMs(), 90);

    const QList<SseEvent> events = client.events();
    ASSERT_EQ(events.size(), 2) << client.received().toStdString();
    EXPECT_EQ(events[0].name, "connected");
    EXPECT_EQ(events[0].data.size(), 1u);
    EXPECT_EQ(events[1].name, "initial_state");
    EXPECT_EQ(events[1].data, Json::parse(R"({"printers":{"count":2,"selected":"halvex_photo"},
                                              "devices":{"count":1,"enabled":["manual-10.0.0.9-6000"]},"events":{"count":0},
                                              "autoprint":true,"isAuthenticated":false})"));
    EXPECT_EQ(web.sseClientCount.get(), 1);
    EXPECT_TRUE(capture.contains(QStringLiteral("SSE client connected. Active connections: 1")));

    // Opening a stream sends no change event by itself.
    waitUntil([] { return false; }, 300ms);
    EXPECT_EQ(client.events().size(), 2);
}

TEST_F(SseTest, ChangesArePushedToEveryOpenStream)
{
    start();
    SseClient first(port());
    SseClient second(port());
    ASSERT_TRUE(first.waitFor("event: initial_state"));
    ASSERT_TRUE(second.waitFor("event: initial_state"));

    // The desktop selects another printer, then clears the selection.
    station->print->selectedPrinter.set(printerNamed(QStringLiteral("halvex_hires")));
    for (SseClient *client : {&first, &second}) {
        const auto e = client->waitForEvent(QStringLiteral("printer_selected"));
        ASSERT_TRUE(e);
        EXPECT_EQ(e->data, Json::parse(R"({"printer":"halvex_hires"})"));
    }
    // waitForEvent compares parsed JSON; this one pins the exact bytes, including the empty line
    // that ends the event.
    ASSERT_TRUE(first.waitFor("event: printer_selected\ndata: {\"printer\":\"halvex_hires\"}\n\n"));
    station->print->selectedPrinter.set(std::nullopt);
    // The full text is needed here: a printer_selected event is already in the history, so a
    // search by name without a skip would return the "halvex_hires" one.
    ASSERT_TRUE(first.waitFor("event: printer_selected\ndata: {\"printer\":null}\n\n"));

    // Each watched value, in its own words.
    const qsizetype seen = first.events().size();
    // `seen` is taken once, before all the changes below. That is enough while each step waits for
    // a different event name.
    station->print->autoprint.set(false);
    const auto autoprint = first.waitForEvent(QStringLiteral("autoprint_updated"), seen);
    ASSERT_TRUE(autoprint);
    EXPECT_EQ(autoprint->data, Json::parse(R"({"autoprint":false})"));

    // A new value counts even when it equals the old one.
    const std::vector<Printer> printers = station->print->printers.get();
    station->print->printers.set(printers);
    const auto listed = first.waitForEvent(QStringLiteral("printers_updated"), seen);
    ASSERT_TRUE(listed);
    Json expected = Json::object();
    expected["count"] = 2;
    expected["printers"] = Json::array({printers[0].name.toStdString(), printers[1].name.toStdString()});
    EXPECT_EQ(listed->data, expected);

    // Written straight to the database; the get() on the next line is what makes the event list
    // change and the stream report it.
    await(station->db->put(eventsStore, QStringLiteral("gala24"), Event(QStringLiteral("gala24"), QStringLiteral("Gala")).toMap()));
    station->events->get(25);
    const auto events = first.waitForEvent(QStringLiteral("events_updated"), seen);
    ASSERT_TRUE(events);
    // More than one events_updated may come, so this waits until the latest one counts 1. Testing
    // the name first keeps the "count" lookup to events that carry it. The result is not used:
    // after a timeout the comparison below fails and shows the data.
    waitUntil([&] {
        const auto e = first.events();
        return !e.isEmpty() && e.last().name == "events_updated" && e.last().data["count"] == 1;
    });
    EXPECT_EQ(first.events().last().data, Json::parse(R"({"count":1,"events":["gala24"]})"));

    // A result that tests false means the login worked.
    ASSERT_FALSE(await(station->api->loginAsync(QStringLiteral("op@example.com"), QStringLiteral("pw123"))));
    const auto auth = first.waitForEvent(QStringLiteral("auth_updated"), seen);
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->data, Json::parse(R"({"isAuthenticated":true})"));

    Device cam;
    cam.id = QStringLiteral("manual-10.0.0.9-6000");
    cam.name = QStringLiteral("Booth cam");
    cam.host = QStringLiteral("10.0.0.9");
    station->devices->add(cam);
    // Adding one device causes two events: this one lists devices by name, the next lists the
    // enabled ones by id.
    const auto devices = first.waitForEvent(QStringLiteral("devices_updated"), seen);
    ASSERT_TRUE(devices);
    EXPECT_EQ(devices->data, Json::parse(R"({"count":1,"devices":["Booth cam"]})"));
    const auto enabled = first.waitForEvent(QStringLiteral("devices_enabled_updated"), seen);
    ASSERT_TRUE(enabled);
    EXPECT_EQ(enabled->data, Json::parse(R"({"enabled":["manual-10.0.0.9-6000"]})"));
    // A new mark is needed because a devices_enabled_updated already lies after `seen` and would
    // be found again.
    const qsizetype beforeSwitch = first.events().size();
    station->devices->setEnabled(cam, false, true);
    const auto switched = first.waitForEvent(QStringLiteral("devices_enabled_updated"), beforeSwitch);
    ASSERT_TRUE(switched);
    EXPECT_EQ(switched->data, Json::parse(R"({"enabled":[]})"));

    station->api->toggleWatchingEvent(QStringLiteral("gala24"));
    const auto watching = first.waitForEvent(QStringLiteral("watching_updated"), seen);
    ASSERT_TRUE(watching);
    EXPECT_EQ(watching->data, Json::parse(R"({"watching":["gala24"]})"));

    // Every data line is one line of JSON.
    for (const SseEvent &e : first.events())
        EXPECT_FALSE(e.data.is_discarded()) << e.name.toStdString();
}

TEST_F(SseTest, FiftyStreamsAtMostAndAClosedOneMakesRoom)
{
    WebServerController &web = start();
    std::vector<std::unique_ptr<SseClient>> clients;
    // Held by pointer because a QTcpSocket can be neither copied nor moved, so SseClient cannot
    // sit in the vector directly.
    for (int i = 0; i < 50; ++i)
        clients.push_back(std::make_unique<SseClient>(port()));
    ASSERT_TRUE(waitUntil([&] { return web.sseClientCount.get() == 50; }));

    // An ordinary request is enough for the 51st: the refusal is a complete JSON response, not a
    // stream left open.
    const HttpResult refused = fetch("GET", station->url(QStringLiteral("/api/sse")));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(refused.json(), Json::parse(R"({"error":"Too many connections. Please try again later.","max_connections":50})"));
    EXPECT_EQ(web.sseClientCount.get(), 50);

    // A client that goes away is freed at once.
    log::ScopedLogCapture capture;
    clients.back()->close();
    clients.pop_back();
    ASSERT_TRUE(waitUntil([&] { return web.sseClientCount.get() == 49; }));
    EXPECT_TRUE(capture.contains(QStringLiteral("SSE client disconnected")));
    EXPECT_TRUE(capture.contains(QStringLiteral("Active connections: 49")));
    SseClient again(port());
    EXPECT_TRUE(again.waitFor("event: connected"));
    EXPECT_EQ(web.sseClientCount.get(), 50);

    // A change after the clients left reaches nobody and the count never goes below 0.
    for (auto &c : clients)
        c->close();
    again.close();
    ASSERT_TRUE(waitUntil([&] { return web.sseClientCount.get() == 0; }));
    station->print->autoprint.set(false);
    waitUntil([] { return false; }, 200ms);
    EXPECT_EQ(web.sseClientCount.get(), 0);
}

TEST_F(SseTest, TheServerStoppingEndsEveryStream)
{
    WebServerController &web = start();
    SseClient client(port());
    ASSERT_TRUE(client.waitFor("event: connected"));
    await(web.stop());
    EXPECT_TRUE(client.isClosedByServer());
    EXPECT_EQ(web.sseClientCount.get(), 0);
}

TEST_F(SseTest, APingComesOnItsInterval)
{
    SseOptions sse;
    // Short enough for two pings to fit well within the 5 s timeouts.
    sse.pingInterval = 150ms;
    start(sse);
    SseClient client(port());
    const auto ping = client.waitForEvent(QStringLiteral("ping"));
    ASSERT_TRUE(ping);
    EXPECT_TRUE(ping->data.contains("timestamp"));
    // Skipping all events received so far means that only a further ping counts, which shows that
    // the ping repeats.
    EXPECT_TRUE(client.waitForEvent(QStringLiteral("ping"), client.events().size()));
}

TEST_F(SseTest, AClientThatStopsReadingIsDropped)
{
    SseOptions sse;
    // 65536 bytes. A printers_updated event below is about 18 KB (400 names of 42 characters, plus
    // quotes and commas), so four unsent ones exceed this once the kernel buffers are full.
    sse.maxBacklogBytes = 64 * 1024;
    WebServerController &web = start(sse);
    SseClient slow(port(), "/api/sse", false);
    SseClient fast(port());
    // The server's count shows that both streams are open without reading from the slow client.
    ASSERT_TRUE(waitUntil([&] { return web.sseClientCount.get() == 2; }));
    ASSERT_TRUE(fast.waitFor("event: connected"));

    // Large changes, one per turn of the event loop, until the slow client's backlog is full:
    // kernel buffers take a few megabytes first.
    std::vector<Printer> many;
    for (int i = 0; i < 400; ++i)
        many.push_back(Printer{QStringLiteral("printer-with-a-rather-long-queue-name-%1").arg(i, 4, 10, QLatin1Char('0'))});
    log::ScopedLogCapture capture;
    int rounds = 0;
    // The round limit ends the loop if the slow client is never dropped; the count check after it
    // then fails and prints the rounds.
    while (web.sseClientCount.get() == 2 && rounds < 3000) {
        station->print->printers.set(many);
        fast.received();  // the fast client keeps reading
        waitUntil([] { return false; }, 1ms);
        ++rounds;
    }
    EXPECT_EQ(web.sseClientCount.get(), 1) << rounds << " rounds";
    EXPECT_TRUE(capture.contains(QStringLiteral("SSE client is not reading, dropping it")));
    // Once the slow client reads again it finds its connection ended.
    slow.socket().setReadBufferSize(0);
    // With the one-byte limit lifted, the client can drain what the kernel still holds and reach
    // the end of the connection.
    EXPECT_TRUE(slow.isClosedByServer());
    // The reader that keeps up stays.
    const qsizetype seen = fast.events().size();
    // Large printers_updated events may still arrive after `seen` was taken; the search by name
    // passes over them.
    station->print->autoprint.set(false);
    EXPECT_TRUE(fast.waitForEvent(QStringLiteral("autoprint_updated"), seen, 10s));
}

TEST_F(SseTest, TheStreamNeedsThePinLikeEveryApiPath)
{
    WebServerController &web = start();
    await(web.setPinAsync(QStringLiteral("8642")));
    const HttpResult refused = fetch("GET", station->url(QStringLiteral("/api/sse")));
    EXPECT_EQ(refused.status, 401);
    // A refused request never takes one of the stream places.
    EXPECT_EQ(web.sseClientCount.get(), 0);
    SseClient client(port(), "/api/sse?pin=8642");
    EXPECT_TRUE(client.waitFor("event: connected"));
    EXPECT_EQ(web.sseClientCount.get(), 1);
}

TEST_F(SseTest, APinSetOrChangedEndsTheStreamsThatDidNotPresentIt)
{
    WebServerController &web = start();
    SseClient before(port());  // opened while no PIN guarded the stream
    ASSERT_TRUE(before.waitFor("event: initial_state"));
    await(web.setPinAsync(QStringLiteral("8642")));
    EXPECT_TRUE(before.isClosedByServer());

    SseClient withPin(port(), "/api/sse?pin=8642");
    ASSERT_TRUE(withPin.waitFor("event: initial_state"));
    await(web.setPinAsync(QStringLiteral("8642")));  // set again, unchanged: the stream has it
    await(web.setPinAsync(QStringLiteral("1357")));
    EXPECT_TRUE(withPin.isClosedByServer());

    SseClient current(port(), "/api/sse?pin=1357");
    ASSERT_TRUE(current.waitFor("event: initial_state"));
    // Waits until the streams ended above have left the count, so that the 1 checked at the end
    // can only be `current`.
    ASSERT_TRUE(waitUntil([&] { return web.sseClientCount.get() == 1; }));
    await(web.setPinAsync(std::nullopt));  // no PIN guards anything now: the stream goes on
    // Negating the present value makes this a real change whichever value it holds.
    station->print->autoprint.set(!station->print->autoprint.get());
    EXPECT_TRUE(current.waitForEvent(QStringLiteral("autoprint_updated")));
    EXPECT_EQ(current.socket().state(), QAbstractSocket::ConnectedState);
    EXPECT_EQ(web.sseClientCount.get(), 1);
}

// Needs no station or server, hence TEST and not TEST_F. The JSON is passed in as finished text,
// and lines end in a bare "\n", unlike the CRLF of the header block; SseClient::events() relies on
// this same shape.
TEST(SseWireFormat, OneEventIsItsNameLineDataLineAndAnEmptyLine)
{
    EXPECT_EQ(sseEventBytes(QStringLiteral("ping"), R"({"timestamp":"x"})"),
              QByteArray("event: ping\ndata: {\"timestamp\":\"x\"}\n\n"));
}

} // namespace
