// The REST routes under "/api/" against the real web server on a loopback port, with the real
// controllers over a fresh database, the station's private cupsd (two photo-printer queues)
// and the local stand-in of the cloud service: each family as a table of requests and the
// status and JSON they answer, the stores they write, and the Host and Origin refusals.

#include "fakes/fake_cloud_service.h"
#include "models/cloud_autoprint_config.h"
#include "models/size_override.h"
#include "platform/log.h"
#include "server/host_guard.h"
#include "server/routes/events_routes.h"
#include "server/routes/printers_routes.h"
#include "server/routes/settings_routes.h"
#include "sources/photo_settings.h"
#include "web_test_support.h"

#include <QRegularExpression>
#include <QSysInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

using namespace halvex;
using namespace halvex::test;
using namespace std::chrono_literals;
using Json = db::Json;

namespace {

// Sends HTTP requests to a server that each fixture test starts afresh, mostly as tables run by
// expectCalls(). A row is sent only after the one before was answered, so rows may rely on what
// earlier ones wrote and their order matters. stored() then reads the database past the routes,
// which separates what was written from what was answered. Where a controller loads or writes
// later than the route answers, the tests poll with waitUntil(). Requests that need a Host or
// Origin of their own go through rawRequest().
const QString kPhoto = QStringLiteral("halvex_photo");
const QString kHires = QStringLiteral("halvex_hires");
const QString kEmail = QStringLiteral("operator@example.com");
const QString kPassword = QStringLiteral("s3cret pass");

// One request of a table and what it must answer. An empty `answer` checks the status only.
struct Call {
    QByteArray method;
    QString path;
    QByteArray body;
    int status;
    // Only a pointer, so the text must live until the table has run. Rows built with c_str() on a
    // temporary string satisfy this, because temporaries last until the end of the full
    // expression, which includes the whole expectCalls() call.
    const char *answer = "";
};

// Sets only what the device test needs. All else keeps the defaults of Device, so the result does
// not count as a device added by hand.
Device wirelessDevice(const QString &id, const QString &name, const QString &host, int port = 6000)
{
    Device d;
    d.id = id;
    d.name = name;
    d.host = host;
    d.port = port;
    return d;
}

// A request over a socket of its own, so any Host and Origin can be sent.
struct RawAnswer {
    // Stays 0 when no complete header came back, which matches none of the expected statuses.
    int status = 0;
    QByteArray headers;
    QByteArray body;
    // Parses without exceptions: a body that is not JSON gives a discarded value, and the
    // comparison in the test fails instead of the call throwing.
    [[nodiscard]] Json json() const { return Json::parse(body.toStdString(), nullptr, false); }
};

// Writes the request by hand, so an empty or foreign Host goes out exactly as given. Only
// Connection and Content-Length are added to the caller's headers. It returns when the server
// closes the connection, or after 10 s with whatever has come by then.
RawAnswer rawRequest(quint16 port, const QByteArray &method, const QByteArray &target,
                     const QList<QPair<QByteArray, QByteArray>> &headers, const QByteArray &body = {})
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    EXPECT_TRUE(waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 5s));
    QByteArray request = method + ' ' + target + " HTTP/1.1\r\n";
    for (const auto &[name, value] : headers)
        request += name + ": " + value + "\r\n";
    // "Connection: close" makes the server end the connection after its answer, which is the sign
    // the loop below waits for. The blank line after Content-Length ends the header part.
    request += "Connection: close\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    socket.write(request);
    QByteArray received;
    waitUntil([&] {
        received += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    }, 10s);
    received += socket.readAll();
    RawAnswer answer;
    // The first blank line parts headers from body. Without one the answer is returned empty, with
    // status 0.
    const qsizetype end = received.indexOf("\r\n\r\n");
    if (end < 0)
        return answer;
    answer.headers = received.left(end);
    answer.body = received.mid(end + 4);
    // "HTTP/1.1 " takes up nine characters, and the three digits of the status follow.
    answer.status = received.mid(9, 3).toInt();
    return answer;
}

class RoutesTest : public ::testing::Test
{
protected:
    // Builds the station in order: the cloud's account and event first, then the API client
    // pointed at it, the devices and last the web server, which serves them all. Nothing is signed
    // in, selected or loaded yet; tests do that themselves.
    void SetUp() override
    {
        const QString name = QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name());
        station = std::make_unique<Station>(name);
        cloud.addAccount(kEmail, kPassword, Json::parse(R"({"id":31,"name":"Ann Operator"})"));
        cloud.addEvent(Json::parse(R"({"eventcode":"gala24","name":"Spring Gala","photos_count":3,
                                       "created_at":"2024-04-01T00:00:00Z"})"));
        station->makeApi(cloud.baseUrl());
        // The client loads its service address in the background. The account routes report that
        // address, so it must be there before the first request.
        ASSERT_TRUE(waitUntil([&] { return station->api->apiUrl.state() == ResourceState::ready; }));
        station->makeDevices();
        WebServerController &web = station->makeWeb();
        await(web.start());
        // A fatal failure in SetUp() keeps the test body from running, so no test sends requests
        // to a server that did not start.
        ASSERT_TRUE(web.isRunning.get()) << web.error.get().value_or(QString()).toStdString();
    }

    HttpResult call(const QByteArray &method, const QString &path, const QByteArray &body = {},
                    const QList<QPair<QByteArray, QByteArray>> &headers = {})
    {
        return fetch(method, station->url(path), headers, body);
    }

    // Runs the table: every status, and every answer that is given, exactly.
    void expectCalls(const std::vector<Call> &calls)
    {
        // Rows run strictly one after another. A wrong row is reported and the rest still run, so
        // one failure early in a table can bring on others further down.
        for (const Call &c : calls) {
            const HttpResult r = call(c.method, c.path, c.body);
            const std::string what = (c.method + " " + c.path.toUtf8() + " " + c.body).toStdString();
            EXPECT_EQ(r.status, c.status) << what << " -> " << r.body.toStdString();
            // Errors have to be JSON as well. This also catches a path that no route takes: the
            // browser interface would answer it with status 200, but as HTML.
            EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8") << what;
            // Both sides are compared as parsed JSON, so line breaks and spaces in the expected
            // text do not matter.
            if (*c.answer) {
                EXPECT_EQ(r.json(), Json::parse(c.answer)) << what << " -> " << r.body.toStdString();
            }
        }
    }

    // Reads the database directly. A missing entry comes back as a null value, so is_null() in the
    // tests means that nothing is stored under the key.
    Json stored(const QString &store, const QString &key)
    {
        const db::Value value = await(station->db->get(store, key));
        return value ? *value : Json();
    }

    // Events in the store, then loaded as the first page of `pageSize`.
    void seedEvents(const QList<Event> &list, int pageSize = 25)
    {
        // Writes the records past the controller and then has it load its first page. The loading
        // ends later, hence the wait for the smaller of page size and list length: two events with
        // a page of 25 give 2. That count holds only if the store had no events before. Reading or
        // deleting a single event through its route needs it on this loaded page.
        for (const Event &e : list)
            await(station->db->put(eventsStore, e.eventcode, e.toMap()));
        station->events->get(pageSize);
        ASSERT_TRUE(waitUntil([&] {
            const auto &loaded = station->events->events.get();
            return loaded && loaded->size() == std::min<qsizetype>(pageSize, list.size());
        }));
    }

    quint16 port() const { return quint16(station->web->port.get()); }

    // Declared before `station` and so destroyed after it: the station's client may talk to this
    // service until it is gone itself.
    fakes::FakeCloudService cloud;
    std::unique_ptr<Station> station;
};

// ---------------------------------------------------------------------------------------
// Printers

TEST_F(RoutesTest, PrintersAreListedWithTheSelectionAndCanBeSelected)
{
    ASSERT_TRUE(station->select(kPhoto));
    HttpResult r = call("GET", QStringLiteral("/api/printers"));
    ASSERT_EQ(r.status, 200);
    Json printers = r.json()["printers"];
    ASSERT_EQ(printers.size(), 2u) << r.body.toStdString();
    // Four members and no more: the name, the status and two flags. The photo queue is both the
    // default and the selected one here, so each flag must be true for it and false for the other.
    for (const Json &p : printers) {
        EXPECT_EQ(p.size(), 4u);
        EXPECT_EQ(p["status"], "connected");
        EXPECT_EQ(p["isSelected"], p["name"] == kPhoto.toStdString());
        EXPECT_EQ(p["isDefault"], p["name"] == kPhoto.toStdString());
    }

    // The refusals come first and the accepted choice last, so the check after the table also
    // shows which row took effect. A missing or null name is the client's error, 400. The number 7
    // counts as given, fails when it is used as text and ends as the general 500.
    expectCalls({
        {"GET", "/api/printers/selected", {}, 200, R"({"printer":{"name":"halvex_photo","isDefault":true,"status":"connected"}})"},
        {"PUT", "/api/printers/selected", "{}", 400, R"({"error":"name is required"})"},
        {"PUT", "/api/printers/selected", R"({"name":null})", 400, R"({"error":"name is required"})"},
        {"PUT", "/api/printers/selected", R"({"name":"nope"})", 404, R"({"error":"Printer not found"})"},
        // The body's name is not percent-decoded.
        {"PUT", "/api/printers/selected", R"({"name":"halvex%5Fhires"})", 404, R"({"error":"Printer not found"})"},
        {"PUT", "/api/printers/selected", R"({"name":7})", 500, R"({"error":"Internal server error"})"},
        {"PUT", "/api/printers/selected", "[1]", 400, R"({"error":"Failed to parse request body"})"},
        {"PUT", "/api/printers/selected", R"({"name":"halvex_hires"})", 200, R"({"success":true})"},
    });
    // Stops here if nothing is selected, as the next check dereferences the selection.
    ASSERT_TRUE(station->print->selectedPrinter.get());
    EXPECT_EQ(station->print->selectedPrinter.get()->name, kHires);
    // The print controller stores the choice.
    EXPECT_TRUE(waitUntil([&] { return stored(QStringLiteral("settings"), QStringLiteral("selectedPrinter")) == "halvex_hires"; }));

    // Clears the selection behind the route's back: having none is a normal state, answered with a
    // null printer and status 200 instead of 404.
    station->print->selectedPrinter.set(std::nullopt);
    expectCalls({{"GET", "/api/printers/selected", {}, 200, R"({"printer":null})"},
                 {"POST", "/api/printers/refresh", {}, 200, R"({"success":true,"count":2})"}});
    // HEAD answers like GET without a body.
    const HttpResult head = call("HEAD", QStringLiteral("/api/printers/selected"));
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.isEmpty());
}

TEST_F(RoutesTest, SizesFollowTheDriverAndTheDisabledList)
{
    // Each entry names one size in one mode. The first takes only strips from w288h432, the second
    // only normal prints from w432h576, so the checks below expect opposite flags for the two
    // sizes.
    await(station->db->put(printerDisabledSizesStore, kPhoto, Json::parse(R"(["w288h432/strip","w432h576/normal"])")));
    // The name is percent-decoded ("%5F" is "_").
    const HttpResult r = call("GET", QStringLiteral("/api/printers/halvex%5Fphoto/sizes"));
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    const Json sizes = r.json()["sizes"];
    ASSERT_GE(sizes.size(), 3u);
    // Indexed by name so that the checks do not depend on the position of a size in the answer.
    std::map<std::string, Json> byName;
    for (const Json &s : sizes)
        byName[s["name"].get<std::string>()] = s;
    ASSERT_TRUE(byName.count("w288h432")) << sizes.dump();
    const Json &four = byName["w288h432"];
    EXPECT_EQ(four.size(), 7u);
    // The size's name gives points, 72 to the inch: 288 / 72 = 4 inches = 101.6 mm, and 432 / 72 =
    // 6 inches = 152.4 mm. The tolerance allows for rounding.
    EXPECT_NEAR(four["width"].get<double>(), 101.6, 0.05);
    EXPECT_NEAR(four["height"].get<double>(), 152.4, 0.05);
    EXPECT_EQ(four["orientation"], "portrait");
    EXPECT_EQ(four["normalEnabled"], true);
    EXPECT_EQ(four["stripEnabled"], false);
    ASSERT_TRUE(byName.count("w432h576"));
    EXPECT_EQ(byName["w432h576"]["normalEnabled"], false);
    EXPECT_EQ(byName["w432h576"]["stripEnabled"], true);
    // The driver's order is kept: the list is not sorted by name.
    EXPECT_EQ(sizes.front()["name"], "w288h432");

    // An unknown printer is refused by each of the three routes, instead of being shown with an
    // empty list or default settings.
    expectCalls({{"GET", "/api/printers/nope/sizes", {}, 404, R"({"error":"Printer not found"})"},
                 {"GET", "/api/printers/nope/config", {}, 404, R"({"error":"Printer not found"})"},
                 {"POST", "/api/printers/nope/config/export", {}, 404, R"({"error":"Printer not found"})"}});
}

TEST_F(RoutesTest, ConfigIsWrittenMemberByMemberInOrder)
{
    const QString base = QStringLiteral("/api/printers/halvex_photo/config");
    // Options are stored per printer, size and mode, joined by slashes. The answer drops the
    // printer's part of the key, and the entry of the other printer, stored below, must not appear
    // in it.
    await(station->db->put(printerOptionsStore, kPhoto + QStringLiteral("/w288h432/normal"), Json::parse(R"({"Finish":"Matte"})")));
    await(station->db->put(printerOptionsStore, kPhoto + QStringLiteral("/w432h576/strip"), Json::parse(R"({"Cutter":"On"})")));
    await(station->db->put(printerOptionsStore, kHires + QStringLiteral("/w288h432/normal"), Json::parse(R"({"Finish":"Gloss"})")));

    // The first row also shows the defaults: nothing is stored for disabled sizes and rotation,
    // which reads as an empty list and two times false. Each of the other rows fails on a single
    // member.
    expectCalls({
        {"GET", base, {}, 200,
         R"({"printer":"halvex_photo","options":{"w288h432/normal":{"Finish":"Matte"},"w432h576/strip":{"Cutter":"On"}},
             "disabledSizes":[],"rotateLandscape":false,"rotatePortrait":false})"},
        // Body errors come before the lookup.
        {"PUT", "/api/printers/nope/config", "{", 400, R"({"error":"Invalid JSON body"})"},
        {"PUT", "/api/printers/nope/config", "{}", 404, R"({"error":"Printer not found"})"},
        {"PUT", base, R"({"options":[]})", 400, R"({"error":"options must be an object"})"},
        {"PUT", base, R"({"disabledSizes":{}})", 400, R"({"error":"disabledSizes must be an array"})"},
        {"PUT", base, R"({"disabledSizes":["w288h432/strip",3]})", 400, R"({"error":"disabledSizes must be an array of strings"})"},
        {"PUT", base, R"({"rotateLandscape":"yes"})", 400, R"({"error":"rotateLandscape must be a boolean"})"},
        {"PUT", base, R"({"rotatePortrait":1})", 400, R"({"error":"rotatePortrait must be a boolean"})"},
    });
    // One of the refused lists began with a good text before the number 3. The list is checked
    // whole before it is written, unlike the options, which go in entry by entry as the next
    // request shows.
    EXPECT_TRUE(stored(printerDisabledSizesStore, kPhoto).is_null());  // nothing half-written

    // An object is stored, then a number stops the member: the first entry stays written.
    expectCalls({{"PUT", base, R"({"options":{"w288h432/strip":{"Finish":"Glossy"},"w288h432/normal":5}})", 400,
                  R"({"error":"options values must be objects or null"})"}});
    // The entry before the bad one was written, while the entry sent as 5 still has its old value.
    EXPECT_EQ(stored(printerOptionsStore, kPhoto + QStringLiteral("/w288h432/strip")), Json::parse(R"({"Finish":"Glossy"})"));
    EXPECT_EQ(stored(printerOptionsStore, kPhoto + QStringLiteral("/w288h432/normal")), Json::parse(R"({"Finish":"Matte"})"));

    // A later member's failure leaves the earlier members written.
    expectCalls({{"PUT", base, R"({"options":{"w432h576/strip":null},"disabledSizes":["w288h432/strip"],"rotateLandscape":true,
                                   "rotatePortrait":"no"})", 400, R"({"error":"rotatePortrait must be a boolean"})"}});
    // Members are handled in the order options, disabledSizes, rotateLandscape, rotatePortrait.
    // The null deleted its entry, the list and the first flag were stored, and only then did the
    // text "no" end the request. The client gets a 400 although three members took effect.
    EXPECT_TRUE(stored(printerOptionsStore, kPhoto + QStringLiteral("/w432h576/strip")).is_null());
    EXPECT_EQ(stored(printerDisabledSizesStore, kPhoto), Json::parse(R"(["w288h432/strip"])"));
    EXPECT_EQ(stored(printerRotateLandscapeStore, kPhoto), true);
    EXPECT_TRUE(stored(printerRotatePortraitStore, kPhoto).is_null());
    EXPECT_TRUE(stored(printerOptionsModifiedStore, kPhoto).is_null());  // the web does not mark it

    // A full write refreshes the print sizes: the selected printer loses its disabled size.
    ASSERT_TRUE(station->select(kPhoto));
    // Tells whether the selected printer currently offers w288h432 for strips, as the print
    // controller sees it. No loaded sizes, or no strip sizes at all, count as no.
    const auto hasStrip4x6 = [&] {
        const auto &map = station->print->printSizes.value();
        if (!map || !map->count(PrintMode::strip))
            return false;
        for (const PrintSizePtr &s : map->at(PrintMode::strip))
            if (s->pageSize == QLatin1String("w288h432"))
                return true;
        return false;
    };
    // The disabled list left by the refused request above is what takes the size away here.
    EXPECT_FALSE(hasStrip4x6());
    expectCalls({{"PUT", base, R"({"disabledSizes":[],"rotatePortrait":true})", 200, R"({"success":true})"}});
    EXPECT_TRUE(hasStrip4x6());  // refreshed before the answer
    // An empty body is read as an empty object: nothing is changed and the request succeeds. The
    // options that follow mix the entry from the start of the test with the one that the
    // half-refused request left behind.
    expectCalls({{"PUT", base, "", 200, R"({"success":true})"},
                 {"GET", base, {}, 200,
                  R"({"printer":"halvex_photo","options":{"w288h432/normal":{"Finish":"Matte"},"w288h432/strip":{"Finish":"Glossy"}},
                      "disabledSizes":[],"rotateLandscape":true,"rotatePortrait":true})"}});
}

// Options reach the driver, so a write is held to what the driver lists, except for entries that
// repeat what the record already holds. The test first has every kind of bad entry refused, then
// sends a mix of good and kept ones.
TEST_F(RoutesTest, OptionWritesHoldOnlyThePrintersOwnOptionsChoicesAndBoundedMargins)
{
    const QString base = QStringLiteral("/api/printers/halvex_photo/config");
    const QString key = kPhoto + QStringLiteral("/w288h432/normal");
    // As an imported configuration left it: an option this driver lacks, a number for a choice.
    const Json imported = Json::parse(R"({"Legacy":"On","Cutter":2,"page-top":"1.00"})");
    // Written past the route, which would refuse this record: the driver has no "Legacy", and 2 is
    // no choice of "Cutter".
    await(station->db->put(printerOptionsStore, key, imported));
    // 2 + 68 = 70 characters. The number itself is small, about 0.11, so it is refused for its
    // length, and the message quotes the first 64 characters followed by dots.
    const std::string longNumber = "0." + std::string(68, '1');

    // The checks go from the key to the value: size and mode, then the option's name, then its
    // choice. Names and choices must match to the letter, so "finish" and "matte" fail. Margin
    // keys follow rules of their own: 5000 and -20000 are out of bounds, and scale refuses "1.5"
    // while it takes "-3" further down.
    expectCalls({
        // Sizes and modes the driver does not have.
        {"PUT", base, R"({"options":{"nope/normal":{}}})", 400, R"({"error":"Unknown size or mode: nope/normal"})"},
        {"PUT", base, R"({"options":{"w288h432/sideways":{}}})", 400, R"({"error":"Unknown size or mode: w288h432/sideways"})"},
        {"PUT", base, R"({"options":{"w288h432":{}}})", 400, R"({"error":"Unknown size or mode: w288h432"})"},
        {"PUT", base, R"({"options":{"6x8/normal":{}}})", 400, R"({"error":"Unknown size or mode: 6x8/normal"})"},  // the other printer's
        // Keywords and choices the driver does not list, in their exact spelling.
        {"PUT", base, R"({"options":{"w288h432/normal":{"Evil":"x"}}})", 400, R"({"error":"Unknown printer option: Evil"})"},
        {"PUT", base, R"({"options":{"w288h432/normal":{"finish":"Matte"}}})", 400, R"({"error":"Unknown printer option: finish"})"},
        {"PUT", base, R"({"options":{"w288h432/normal":{"Finish":"Satin"}}})", 400, R"({"error":"Unknown choice for Finish: Satin"})"},
        {"PUT", base, R"({"options":{"w288h432/normal":{"Finish":"matte"}}})", 400, R"({"error":"Unknown choice for Finish: matte"})"},
        {"PUT", base, R"({"options":{"w288h432/normal":{"Finish":null}}})", 400, R"({"error":"Unknown choice for Finish: null"})"},
        {"PUT", base, R"({"options":{"w288h432/normal":{"Cutter":1}}})", 400, R"({"error":"Unknown choice for Cutter: 1"})"},
        // Margin keys: numbers of bounded size and magnitude only.
        {"PUT", base, R"({"options":{"w288h432/normal":{"page-top":"abc"}}})", 400, R"({"error":"Invalid value for page-top: abc"})"},
        {"PUT", base, R"({"options":{"w288h432/normal":{"page-top":"5000"}}})", 400, R"({"error":"Invalid value for page-top: 5000"})"},
        {"PUT", base, R"({"options":{"w288h432/normal":{"bleed-vertical":true}}})", 400, R"({"error":"Invalid value for bleed-vertical: true"})"},
        {"PUT", base, R"({"options":{"w288h432/normal":{"scale":"1.5"}}})", 400, R"({"error":"Invalid value for scale: 1.5"})"},
        {"PUT", base, R"({"options":{"w288h432/normal":{"offset-x-px":"-20000"}}})", 400, R"({"error":"Invalid value for offset-x-px: -20000"})"},
        {"PUT", base, ("{\"options\":{\"w288h432/normal\":{\"offset-y\":\"" + longNumber + "\"}}}").c_str(), 400,
         ("{\"error\":\"Invalid value for offset-y: " + longNumber.substr(0, 64) + "...\"}").c_str()},
    });
    // None of the refused requests touched the record, and no entry was made for the unknown size.
    EXPECT_EQ(stored(printerOptionsStore, key), imported);  // every refusal left it as it was
    EXPECT_TRUE(stored(printerOptionsStore, kPhoto + QStringLiteral("/nope/normal")).is_null());

    // The driver's own keywords and choices, margins within bounds, and what the record holds
    // already (a client changing one entry sends the rest back as it read them).
    expectCalls({
        {"PUT", base, R"({"options":{"w288h432/normal":{"Legacy":"On","Cutter":2,"Finish":"Matte","ColorModel":"Gray",
                                     "page-top":"2.50","scale":"-3","offset-x":0.5,"bleed-horizontal":"-1.50"},
                                     "Strip2x6/strip":{"Cutter":"Cut2Inch","offset-y-px":"12"}}})", 200, R"({"success":true})"},
        // A deletion of any key stores nothing new.
        {"PUT", base, R"({"options":{"nope/normal":null}})", 200, R"({"success":true})"},
    });
    // The object that was sent replaces the record. "Legacy" and the number 2 pass only because
    // they equal what was stored before. Values keep the form they came in: "2.50" remains a text
    // and 0.5 a number.
    EXPECT_EQ(stored(printerOptionsStore, key),
              Json::parse(R"({"Legacy":"On","Cutter":2,"Finish":"Matte","ColorModel":"Gray","page-top":"2.50","scale":"-3",
                              "offset-x":0.5,"bleed-horizontal":"-1.50"})"));
    EXPECT_EQ(stored(printerOptionsStore, kPhoto + QStringLiteral("/Strip2x6/strip")),
              Json::parse(R"({"Cutter":"Cut2Inch","offset-y-px":"12"})"));
    // A kept entry changed is checked again.
    expectCalls({{"PUT", base, R"({"options":{"w288h432/normal":{"Legacy":"Off"}}})", 400,
                  R"({"error":"Unknown printer option: Legacy"})"}});
}

TEST_F(RoutesTest, TheConfigurationDownloadsAsAFileNamedAfterThePrinter)
{
    // One flag and one option are stored, so that the download has something of both kinds.
    await(station->db->put(printerRotateLandscapeStore, kPhoto, Json(true)));
    await(station->db->put(printerOptionsStore, kPhoto + QStringLiteral("/w288h432/normal"), Json::parse(R"({"Finish":"Matte"})")));
    const HttpResult r = call("POST", QStringLiteral("/api/printers/halvex_photo/config/export"));
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    // The header makes a browser save the answer as a file instead of showing it. The name is the
    // printer's, with an ending of its own.
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"halvex_photo.pcfg\"");
    // Only what is stored goes into the file. Disabled sizes and the portrait flag were never set,
    // so they are absent here, whereas the config route would list them with defaults.
    EXPECT_EQ(r.json(), Json::parse(R"({"printer":"halvex_photo","platform":"linux","rotateLandscapeImages":true,
                                        "options":{"w288h432/normal":{"Finish":"Matte"}}})"));

    // Without the printer back-end the export fails softly.
    log::ScopedLogCapture capture;
    // Takes the printer back-end away under the running server. The export route turns this into a
    // message of its own, while the sizes route lets the failure through to the general 500.
    Printers::reset();
    expectCalls({{"POST", "/api/printers/halvex_photo/config/export", {}, 500, R"({"error":"Failed to export configuration"})"},
                 {"GET", "/api/printers/halvex_photo/sizes", {}, 500, R"({"error":"Internal server error"})"}});
    EXPECT_TRUE(capture.contains(QStringLiteral("Failed to export printer config: Printers not initialized")));
    // The back-end is reached through static calls and so is not part of this fixture. It is set
    // up again so that nothing after this point finds it missing.
    await(Printers::initialize(station->db));
}

TEST(SanitizeFilename, PathShellAndQuoteCharactersLeave)
{
    // Characters meet one of two fates: separators, wildcards and spaces turn into "_", while
    // quotes and control characters vanish. In the third case the single space gives the only "_",
    // and the line end leaves no trace; inside a header value it would break the header. Letters
    // beyond ASCII stay.
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("My:Printer 1"), QStringLiteral("My_Printer_1")},
        {QStringLiteral("a\\b/c*d?e<f>g|h"), QStringLiteral("a_b_c_d_e_f_g_h")},
        {QStringLiteral("\"quoted\" 'name'\r\n\t"), QStringLiteral("quoted_name")},
        {QStringLiteral("Fotodrucker-ä"), QStringLiteral("Fotodrucker-ä")},
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(sanitizeFilename(in), out) << in.toStdString();
}

TEST_F(RoutesTest, DefaultMarginsAreTheSameUnderBothFamilies)
{
    // Margins in millimetres and no pixel values, which the answer reports as not being in simple
    // mode. The pixel values sent further down turn that to true.
    station->print->defaultMargins.set(MarginConfig{.topMm = 2.5, .leftMm = 1.0});
    // The answer always lists all members, with null for those not set.
    const char *advanced = R"({"margins":{"isSimpleMode":false,"scalePixels":null,"offsetXPixels":null,"offsetYPixels":null,
        "topMm":2.5,"bottomMm":null,"leftMm":1.0,"rightMm":null,"bleedHorizontalMm":null,"bleedVerticalMm":null,
        "offsetXMm":null,"offsetYMm":null}})";
    // One set of margins stands behind both paths, so a write through one is read back through the
    // other. A missing or null object is a 400; an array gets past that check, fails when it is
    // read and ends as a 500. After the accepted write topMm and leftMm are null again, because
    // old values are not merged in.
    expectCalls({
        // The printer in the path is not looked up.
        {"GET", "/api/printers/no-such-printer/margins", {}, 200, advanced},
        {"GET", "/api/settings/margins", {}, 200, advanced},
        {"PUT", "/api/settings/margins", "{}", 400, R"({"error":"margins object is required"})"},
        {"PUT", "/api/printers/x/margins", R"({"margins":null})", 400, R"({"error":"margins object is required"})"},
        {"PUT", "/api/settings/margins", R"({"margins":[1]})", 500, R"({"error":"Internal server error"})"},
        // The object replaces the margins whole.
        {"PUT", "/api/printers/x/margins", R"({"margins":{"scalePixels":4,"offsetYPixels":-2}})", 200, R"({"success":true})"},
        {"GET", "/api/settings/margins", {}, 200, R"({"margins":{"isSimpleMode":true,"scalePixels":4,"offsetXPixels":null,
            "offsetYPixels":-2,"topMm":null,"bottomMm":null,"leftMm":null,"rightMm":null,"bleedHorizontalMm":null,
            "bleedVerticalMm":null,"offsetXMm":null,"offsetYMm":null}})"},
    });
    EXPECT_EQ(station->print->defaultMargins.get(), (MarginConfig{.scalePixels = 4, .offsetYPixels = -2}));
    // Unlike the answer, the stored record holds only the members that are set. The controller
    // writes it in its own time, hence the wait.
    EXPECT_TRUE(waitUntil([&] {
        return stored(QStringLiteral("settings"), QStringLiteral("defaultMargins")) == Json::parse(R"({"scalePixels":4,"offsetYPixels":-2})");
    }));
}

// ---------------------------------------------------------------------------------------
// Settings and health

TEST_F(RoutesTest, HealthAndSettingsAnswerTheStoredState)
{
    const HttpResult health = call("GET", QStringLiteral("/api/health"));
    ASSERT_EQ(health.status, 200);
    EXPECT_EQ(health.json()["status"], "ok");
    const QString stamp = QString::fromStdString(health.json()["timestamp"].get<std::string>());
    // Date and time with milliseconds and no zone: a closing "Z" would not match. Qt reads such a
    // text as local time, so the comparison that follows also fails for a server that sends UTC,
    // wherever local time differs from it by more than a few seconds.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}$")).match(stamp).hasMatch())
        << stamp.toStdString();
    EXPECT_LT(std::abs(QDateTime::fromString(stamp, Qt::ISODateWithMs).secsTo(QDateTime::currentDateTime())), 5);

    // The port is chosen when the test runs, so this part of the answer is put together here. It
    // is used for the settings as a whole and again for the server's own route.
    const std::string server = QStringLiteral(R"({"port":%1,"pinEnabled":false})").arg(port()).toStdString();
    expectCalls({
        {"GET", "/api/settings", {}, 200,
         (R"({"autoprint":true,"debugMode":false,"quickStartSeen":false,"server":)" + server + "}").c_str()},
        {"GET", "/api/settings/autoprint", {}, 200, R"({"autoprint":true})"},
        {"PUT", "/api/settings/autoprint", "{}", 400, R"({"error":"enabled is required"})"},
        {"PUT", "/api/settings/autoprint", R"({"enabled":"no"})", 500, R"({"error":"Internal server error"})"},
        {"PUT", "/api/settings/autoprint", R"({"enabled":false})", 200, R"({"success":true,"autoprint":false})"},
        {"GET", "/api/settings/version", {}, 200, R"({"version":"1.0.0","build":"32"})"},
        {"POST", "/api/settings/quick-start-seen", {}, 200, R"({"success":true})"},
    });
    // The answer alone would not prove it: the switch must have reached the print controller, and
    // from there the database.
    EXPECT_FALSE(station->print->autoprint.get());
    EXPECT_TRUE(station->print->quickStartSeen.get());
    EXPECT_TRUE(waitUntil([&] { return stored(QStringLiteral("settings"), QStringLiteral("autoprint")) == false; }));

    // The chosen port is read from the store; with none chosen it is the port served on.
    await(station->db->put(QStringLiteral("settings"), QStringLiteral("server_port"), Json(8123)));
    // The server goes on serving on its old port, which this very request uses. The route reports
    // what is chosen, not what is running.
    expectCalls({{"GET", "/api/settings/server", {}, 200, R"({"port":8123,"pinEnabled":false})"}});
    await(station->db->remove(QStringLiteral("settings"), QStringLiteral("server_port")));
    expectCalls({{"GET", "/api/settings/server", {}, 200, server.c_str()}});
}

TEST_F(RoutesTest, ServerPortAndPinAreCheckedThenApplied)
{
    const QString current = QString::number(port());
    // A listener on a port the system picked, held until the end of the test, makes sure that the
    // port in the first row really is taken.
    QTcpServer other;
    ASSERT_TRUE(other.listen(QHostAddress::Any, 0));
    const QByteArray held = QByteArray::number(other.serverPort());
    const std::string heldRefusal = "{\"error\":\"Port " + held.toStdString() + " unavailable (already in use)\"}";
    // Ports are whole numbers from 1 to 65535, so 0, 65536 and 8080.5 are refused, though a number
    // given as text is accepted. A PIN is four to six digits, and the four wide digits do not
    // count because only plain 0 to 9 do. The row that sets a PIN has to be last: after it,
    // requests without one are turned away.
    expectCalls({
        // A port another program holds: refused with the reason, the server stays.
        {"PUT", "/api/settings/server", "{\"port\":" + held + "}", 400, heldRefusal.c_str()},
        {"PUT", "/api/settings/server", R"({"port":0})", 400, R"({"error":"Invalid port number"})"},
        {"PUT", "/api/settings/server", R"({"port":65536})", 400, R"({"error":"Invalid port number"})"},
        {"PUT", "/api/settings/server", R"({"port":"eighty"})", 400, R"({"error":"Invalid port number"})"},
        {"PUT", "/api/settings/server", R"({"port":null})", 400, R"({"error":"Invalid port number"})"},
        {"PUT", "/api/settings/server", R"({"port":8080.5})", 400, R"({"error":"Invalid port number"})"},
        // The running port, as text: nothing changes, nothing restarts.
        {"PUT", "/api/settings/server", ("{\"port\":\"" + current + "\"}").toUtf8(), 200, R"({"success":true})"},
        {"PUT", "/api/settings/server", R"({"pin":"12345a"})", 400, R"({"error":"PIN must be 4-6 digits"})"},
        {"PUT", "/api/settings/server", R"({"pin":"1234567"})", 400, R"({"error":"PIN must be 4-6 digits"})"},
        {"PUT", "/api/settings/server", R"({"pin":"123"})", 400, R"({"error":"PIN must be 4-6 digits"})"},
        {"PUT", "/api/settings/server", R"({"pin":"１２３４"})", 400, R"({"error":"PIN must be 4-6 digits"})"},
        {"PUT", "/api/settings/server", R"({"pin":1234})", 500, R"({"error":"Internal server error"})"},
        {"PUT", "/api/settings/server", R"({"pin":"123456"})", 200, R"({"success":true})"},
    });
    // The port that could not be had did not cost the server its running state; the later rows
    // were still answered on the old one.
    EXPECT_TRUE(station->web->isRunning.get());
    // Only the PIN's digest is stored, and nothing answers the PIN itself.
    EXPECT_EQ(station->web->pinLength(), 6);
    const db::Json record = stored(QStringLiteral("settings"), QStringLiteral("server_pin"));
    EXPECT_EQ(record.dump().find("123456"), std::string::npos) << record.dump();
    // The digest cannot be turned back into the PIN, so the test reads the record as the server
    // would and asks whether the PIN fits.
    const std::optional<PinDigest> digest = PinDigest::fromJson(record);
    ASSERT_TRUE(digest);
    EXPECT_TRUE(digest->matches(QStringLiteral("123456")));
    // From the next request on the PIN is needed.
    EXPECT_EQ(call("GET", QStringLiteral("/api/settings/server")).status, 401);
    // Changing the PIN takes the current one in the header. The new one is valid at once, as the
    // next request shows by sending "0000".
    const HttpResult withPin = call("PUT", QStringLiteral("/api/settings/server"), R"({"pin":"0000"})", {{"X-Pin", "123456"}});
    EXPECT_EQ(withPin.status, 200);
    const HttpResult removed = call("PUT", QStringLiteral("/api/settings/server"), R"({"pin":""})", {{"X-Pin", "0000"}});
    EXPECT_EQ(removed.status, 200);
    EXPECT_FALSE(station->web->hasPinEnabled());
    expectCalls({{"GET", "/api/settings/server", {}, 200,
                  QStringLiteral(R"({"port":%1,"pinEnabled":false})").arg(current).toUtf8().constData()}});
    // Removing the PIN deletes the record; no digest of an empty text stays behind.
    EXPECT_TRUE(stored(QStringLiteral("settings"), QStringLiteral("server_pin")).is_null());
}

TEST_F(RoutesTest, ANewPortRestartsTheServerOnIt)
{
    // A port that was free a moment ago. Nothing reserves it until the server opens it.
    const quint16 next = freePort();
    // The restart cuts this request's own connection: its answer may never come.
    call("PUT", QStringLiteral("/api/settings/server"), QStringLiteral(R"({"port":%1})").arg(next).toUtf8());
    // Both conditions are needed: the server also counts as running before the restart, but then
    // still on the old port.
    ASSERT_TRUE(waitUntil([&] { return station->web->isRunning.get() && station->web->port.get() == next; }));
    EXPECT_EQ(stored(QStringLiteral("settings"), QStringLiteral("server_port")), next);
    // The station's address follows the new port, so this request shows that the restarted server
    // really answers there.
    EXPECT_EQ(call("GET", QStringLiteral("/api/health")).status, 200);
}

// ---------------------------------------------------------------------------------------
// Events

TEST_F(RoutesTest, EventsAreTheLoadedPageWithTheirSettings)
{
    // One event with a photo count and milliseconds in its time, the other with neither. The
    // answer has to keep the 250 ms and write out ".000" and a count of 0.
    Event gala(QStringLiteral("gala24"), QStringLiteral("Spring Gala"));
    gala.photos = 12;
    gala.lastPhoto = QDateTime(QDate(2026, 5, 1), QTime(18, 30, 5, 250));
    Event wedding(QStringLiteral("wed25"), QStringLiteral("Wedding"));
    wedding.lastPhoto = QDateTime(QDate(2026, 6, 2), QTime(9, 0));
    seedEvents({gala, wedding});

    // Nothing is stored for the event's settings, so the second row shows the defaults: no folder,
    // no overrides, and the rule with all three types and no extra copies.
    expectCalls({
        {"GET", "/api/events", {}, 200,
         R"({"events":[{"eventcode":"gala24","name":"Spring Gala","photos":12,"lastPhoto":"2026-05-01T18:30:05.250"},
                       {"eventcode":"wed25","name":"Wedding","photos":0,"lastPhoto":"2026-06-02T09:00:00.000"}],"count":2})"},
        {"GET", "/api/events/gala24", {}, 200,
         R"({"event":{"eventcode":"gala24","name":"Spring Gala","photos":12,"lastPhoto":"2026-05-01T18:30:05.250"},
             "settings":{"mirrorPath":null,"sizeOverrides":{},
                         "autoprintConfig":{"enabledTypes":["photo","ai-photo","layout"],"additionalCopies":0}}})"},
        {"GET", "/api/events/nope", {}, 404, R"({"error":"Event not found"})"},
        {"DELETE", "/api/events/nope", {}, 404, R"({"error":"Event not found"})"},
    });

    // An existing event that is not on the loaded page is not found.
    station->events->get(1);
    // Waits for the page of one to replace the page of two; until then "wed25" would still be
    // found.
    ASSERT_TRUE(waitUntil([&] { return station->events->events.get() && station->events->events.get()->size() == 1; }));
    expectCalls({{"GET", "/api/events/wed25", {}, 404, R"({"error":"Event not found"})"},
                 {"DELETE", "/api/events/wed25", {}, 404, R"({"error":"Event not found"})"},
                 {"GET", "/api/events", {}, 200, ""}});
    // The count is that of all stored events and not the length of the list: one event is loaded,
    // two exist.
    EXPECT_EQ(call("GET", QStringLiteral("/api/events")).json()["count"], 2);
}

TEST_F(RoutesTest, TheAutoPrintRuleIsCheckedInOrderAndMerged)
{
    const QString path = QStringLiteral("/api/events/gala24/autoprint");
    // Reading gives the default rule for any code. Writing looks for the event first, so that no
    // settings pile up for events that do not exist.
    expectCalls({
        // Readable for an event that does not exist, written only for one that does.
        {"GET", path, {}, 200, R"({"config":{"enabledTypes":["photo","ai-photo","layout"],"additionalCopies":0}})"},
        {"PUT", path, R"({"additionalCopies":3})", 404, R"({"error":"Event not found"})"},
    });
    // The second event serves the end of the test, where a record with a member unknown to the
    // route is merged.
    seedEvents({Event(QStringLiteral("gala24"), QStringLiteral("Spring Gala")), Event(QStringLiteral("old"), QStringLiteral("Old"))});
    // Rows with two errors fix the order of the checks. The array's own type comes first, then the
    // type of additionalCopies, where 2.0 fails for not being an integer, and then the list's
    // entries one by one. So ["photo",5,"video"] fails on the 5, and ["photo","video",7] on
    // "video". The number 18446744073709551615 is 2^64 - 1, which would turn into -1 as a signed
    // value; it must be reported as out of range like any other.
    expectCalls({
        {"PUT", path, R"({"enabledTypes":"photo","additionalCopies":"x"})", 400, R"({"error":"enabledTypes must be an array"})"},
        {"PUT", path, R"({"enabledTypes":[5],"additionalCopies":2.0})", 400, R"({"error":"additionalCopies must be an integer"})"},
        {"PUT", path, "{}", 400, R"({"error":"enabledTypes or additionalCopies required"})"},
        {"PUT", path, R"({"enabledTypes":["photo",5,"video"]})", 400, R"({"error":"enabledTypes must be an array of strings"})"},
        {"PUT", path, R"({"enabledTypes":["photo","video",7]})", 400,
         R"({"error":"Invalid type: video. Valid types: {photo, ai-photo, layout}"})"},
        {"PUT", path, R"({"enabledTypes":["layout"],"additionalCopies":11})", 400, R"({"error":"additionalCopies must be between 0 and 10"})"},
        {"PUT", path, R"({"additionalCopies":-1})", 400, R"({"error":"additionalCopies must be between 0 and 10"})"},
        {"PUT", path, R"({"additionalCopies":18446744073709551615})", 400, R"({"error":"additionalCopies must be between 0 and 10"})"},
        {"PUT", path, R"({"enabledTypes":["photo","layout","photo"]})", 400, R"({"error":"enabledTypes lists photo twice"})"},
    });
    // None of the refusals above wrote anything, not even those with one good member and one bad.
    EXPECT_TRUE(stored(cloudAutoprintConfigStore, QStringLiteral("gala24")).is_null());

    // A request changes only the members it names. The first leaves enabledTypes out of the record
    // altogether, the second adds it, and the types keep the order in which they were sent.
    expectCalls({
        {"PUT", path, R"({"additionalCopies":3})", 200, R"({"success":true,"config":{"additionalCopies":3}})"},
        {"PUT", path, R"({"enabledTypes":["layout","photo"],"additionalCopies":10})", 200,
         R"({"success":true,"config":{"additionalCopies":10,"enabledTypes":["layout","photo"]}})"},
        {"GET", path, {}, 200, R"({"config":{"additionalCopies":10,"enabledTypes":["layout","photo"]}})"},
    });
    // The photo sources read the same record.
    PhotoSettings settings(station->db);
    const CloudAutoprintConfig rule = await(settings.getCloudAutoprintConfig(QStringLiteral("gala24")));
    EXPECT_EQ(rule.additionalCopies, 10);
    EXPECT_EQ(rule.enabledTypes, (QStringList{QStringLiteral("layout"), QStringLiteral("photo")}));

    // Other members of an older record stay.
    await(station->db->put(cloudAutoprintConfigStore, QStringLiteral("old"), Json::parse(R"({"copies":2,"enabledTypes":["photo"]})")));
    expectCalls({{"PUT", "/api/events/old/autoprint", R"({"additionalCopies":1})", 200,
                  R"({"success":true,"config":{"copies":2,"enabledTypes":["photo"],"additionalCopies":1}})"}});
}

TEST_F(RoutesTest, SizeOverridesAndTheBrowsersCopyFolder)
{
    // The folder has to exist, since the route refuses one that does not.
    const QString folder = freshDir(QStringLiteral("mirror-target"));
    // Settings are written only for stored events.
    expectCalls({
        {"PUT", "/api/events/gala24/size-overrides", R"({"overrides":{"1200x1800":"1800x1200:r"}})", 404, R"({"error":"Event not found"})"},
        {"PUT", "/api/events/gala24/mirror-path", (R"({"mirrorPath":")" + folder + R"("})").toUtf8(), 404, R"({"error":"Event not found"})"},
    });
    // The 404 came before the write: no overrides are left behind for an event that might be
    // created later under this code.
    EXPECT_TRUE(stored(sizeOverridesStore, QStringLiteral("gala24")).is_null());
    seedEvents({Event(QStringLiteral("gala24"), QStringLiteral("Spring Gala"))});
    // Here a missing member and a null one get different messages. The long path is a slash and
    // 4096 letters, one character over the limit. The path with ".." is refused although it leads
    // back to the existing folder, so the text is judged before the disk is asked.
    expectCalls({
        {"GET", "/api/events/gala24/size-overrides", {}, 200, R"({"overrides":{}})"},
        {"PUT", "/api/events/gala24/size-overrides", "{}", 400, R"({"error":"overrides object is required"})"},
        {"PUT", "/api/events/gala24/size-overrides", R"({"overrides":null})", 400, R"({"error":"overrides must be an object"})"},
        {"PUT", "/api/events/gala24/size-overrides", R"({"overrides":["1200x1800"]})", 400, R"({"error":"overrides must be an object"})"},
        // Only entries of the size form, from one and to the other.
        {"PUT", "/api/events/gala24/size-overrides", R"({"overrides":{"big":"1800x1200"}})", 400,
         R"({"error":"Invalid override big: sizes are width \"x\" height, optionally followed by \":r\""})"},
        {"PUT", "/api/events/gala24/size-overrides", R"({"overrides":{"1x1":"2x2:q"}})", 400,
         R"({"error":"Invalid override 1x1: sizes are width \"x\" height, optionally followed by \":r\""})"},
        {"PUT", "/api/events/gala24/size-overrides", R"({"overrides":{"1x1":{"a":"2x2"}}})", 400,
         R"({"error":"Invalid override 1x1: sizes are width \"x\" height, optionally followed by \":r\""})"},
        {"PUT", "/api/events/gala24/size-overrides", R"({"overrides":{"1200x1800":"1800x1200:r"}})", 200, R"({"success":true})"},
        {"GET", "/api/events/gala24/size-overrides", {}, 200, R"({"overrides":{"1200x1800":"1800x1200:r"}})"},
        {"PUT", "/api/events/gala24/mirror-path", (R"({"mirrorPath":"/)" + QString(4096, QLatin1Char('a')) + R"("})").toUtf8(), 400,
         R"({"error":"Invalid path: longer than 4096 characters"})"},

        {"GET", "/api/events/gala24/mirror-path", {}, 200, R"({"mirrorPath":null})"},
        {"PUT", "/api/events/gala24/mirror-path", R"({"mirrorPath":"photos/copies"})", 400,
         R"({"error":"Invalid path: must be an absolute path"})"},
        {"PUT", "/api/events/gala24/mirror-path", (R"({"mirrorPath":")" + folder + R"(/../mirror-target"})").toUtf8(), 400,
         R"({"error":"Invalid path: path traversal not allowed"})"},
        {"PUT", "/api/events/gala24/mirror-path", R"({"mirrorPath":"/no/such/folder"})", 400, R"({"error":"Directory does not exist"})"},
        {"PUT", "/api/events/gala24/mirror-path", R"({"mirrorPath":7})", 500, R"({"error":"Internal server error"})"},
        {"PUT", "/api/events/gala24/mirror-path", (R"({"mirrorPath":")" + folder + R"("})").toUtf8(), 200, R"({"success":true})"},
        {"GET", "/api/events/gala24/mirror-path", {}, 200, (R"({"mirrorPath":")" + folder.toStdString() + R"("})").c_str()},
    });
    // A bounded number of overrides.
    const auto overrides = [](int count) {
        // Builds `count` different sizes, "1x1", "2x1" and so on, all well formed, so that only
        // their number can be the reason for a refusal.
        Json entries = Json::object();
        for (int i = 1; i <= count; ++i)
            entries[std::to_string(i) + "x1"] = "1x1";
        return QByteArray::fromStdString(Json{{"overrides", entries}}.dump());
    };
    // 101 is refused and 100 accepted, which puts the limit at exactly 100. The refused set does
    // not touch the single override that the table left in place.
    EXPECT_EQ(call("PUT", QStringLiteral("/api/events/gala24/size-overrides"), overrides(101)).status, 400);
    EXPECT_EQ(stored(sizeOverridesStore, QStringLiteral("gala24")).size(), 1u);
    EXPECT_EQ(call("PUT", QStringLiteral("/api/events/gala24/size-overrides"), overrides(100)).status, 200);
    EXPECT_EQ(stored(sizeOverridesStore, QStringLiteral("gala24")).size(), 100u);
    // Replaces the hundred entries by the one that the next check looks up. This shows as well
    // that a write replaces the whole set.
    ASSERT_EQ(call("PUT", QStringLiteral("/api/events/gala24/size-overrides"), R"({"overrides":{"1200x1800":"1800x1200:r"}})").status, 200);

    // The overrides are the ones printing reads.
    PhotoSettings settings(station->db);
    EXPECT_EQ(await(settings.getSizeOverrides(QStringLiteral("gala24"))).value(QStringLiteral("1200x1800")),
              QStringLiteral("1800x1200:r"));
    // The browser's copy folder is not the desktop's.
    EXPECT_FALSE(await(settings.getMirrorPath(QStringLiteral("gala24"))));

    // An empty path clears the setting, and it reads as null afterwards, not as an empty text.
    expectCalls({{"PUT", "/api/events/gala24/mirror-path", R"({"mirrorPath":""})", 200, R"({"success":true})"},
                 {"GET", "/api/events/gala24/mirror-path", {}, 200, R"({"mirrorPath":null})"}});
}

TEST_F(RoutesTest, StoredSettingsReadAsTheStationReadsThem)
{
    seedEvents({Event(QStringLiteral("gala24"), QStringLiteral("Spring Gala"))});
    const QString event = QStringLiteral("/api/events/gala24");
    // Overrides keep the order they were written in.
    expectCalls({{"PUT", event + QStringLiteral("/size-overrides"),
                  R"({"overrides":{"600x400":"1200x800","1200x1800":"1800x1200:r"}})", 200, R"({"success":true})"},
                 {"GET", event + QStringLiteral("/size-overrides"), {}, 200,
                  R"({"overrides":{"600x400":"1200x800","1200x1800":"1800x1200:r"}})"}});

    // Records no route writes: the station leaves out overrides that are not all texts and
    // uses the default rule for a rule that is no object; a folder that is no text is none.
    const char *defaultRule = R"({"enabledTypes":["photo","ai-photo","layout"],"additionalCopies":0})";
    // Three records of one round, each valid JSON but of the wrong shape for its store.
    struct Unusable {
        const char *overrides;
        const char *rule;
        const char *mirrorPath;
    };
    // Each record comes in two wrong shapes: overrides with a number as value or as a list, a rule
    // as a list or as a text, and a folder as a number or as an object.
    for (const Unusable &c : std::vector<Unusable>{
             {R"({"1200x1800":5})", R"(["photo"])", "7"},
             {R"(["1200x1800"])", R"("layout")", R"({"path":"/tmp"})"},
         }) {
        const std::string what = std::string(c.overrides) + " " + c.rule + " " + c.mirrorPath;
        const QString code = QStringLiteral("gala24");
        Json overrides = Json::parse(c.overrides);
        Json rule = Json::parse(c.rule);
        Json mirrorPath = Json::parse(c.mirrorPath);
        // Written straight to the stores, as the routes' own checks would refuse such values.
        await(station->db->put(sizeOverridesStore, code, std::move(overrides)));
        await(station->db->put(cloudAutoprintConfigStore, code, std::move(rule)));
        await(station->db->put(webMirrorPathsStore, code, std::move(mirrorPath)));
        // The answers are those of an event without settings. An unusable record must not fail the
        // request, or the page could no longer show the event.
        expectCalls({
            {"GET", event + QStringLiteral("/size-overrides"), {}, 200, R"({"overrides":{}})"},
            {"GET", event + QStringLiteral("/autoprint"), {}, 200,
             (std::string(R"({"config":)") + defaultRule + "}").c_str()},
            {"GET", event + QStringLiteral("/mirror-path"), {}, 200, R"({"mirrorPath":null})"},
        });
        // The event's own route gathers the same three settings, so it has to fall back in the
        // same way as the single ones.
        const Json settings = call("GET", event).json()["settings"];
        EXPECT_EQ(settings, Json::parse(std::string(R"({"mirrorPath":null,"sizeOverrides":{},"autoprintConfig":)")
                                        + defaultRule + "}"))
            << what;
        // The side that prints reads the same records through PhotoSettings. It must come to the
        // same defaults, or the browser would show something other than what is printed.
        PhotoSettings photoSettings(station->db);
        EXPECT_TRUE(await(photoSettings.getSizeOverrides(code)).isEmpty()) << what;
        EXPECT_EQ(await(photoSettings.getCloudAutoprintConfig(code)), CloudAutoprintConfig()) << what;
    }
}

TEST_F(RoutesTest, DeletingAnEventRemovesItAndItsSettings)
{
    seedEvents({Event(QStringLiteral("gala24"), QStringLiteral("Spring Gala")), Event(QStringLiteral("wed25"), QStringLiteral("Wedding"))});
    // Sets the controller's delay after unwatching to zero, so that the deletion is not held up by
    // it.
    station->events->unwatchDelay = 0ms;
    const QString folder = freshDir(QStringLiteral("copies"));
    // The three settings go through the routes while the event still exists, which they require.
    // Each must succeed, or the checks for their removal would pass without proving anything.
    for (const auto &[method, path, body] : std::vector<std::tuple<QByteArray, QString, QByteArray>>{
             {"PUT", "/api/events/gala24/autoprint", R"({"additionalCopies":2})"},
             {"PUT", "/api/events/gala24/size-overrides", R"({"overrides":{"1x2":"2x1"}})"},
             {"PUT", "/api/events/gala24/mirror-path", (R"({"mirrorPath":")" + folder + R"("})").toUtf8()},
         })
        ASSERT_EQ(call(method, path, body).status, 200) << path.toStdString();
    // Stands for the event's photo folder below the data folder, which the deletion has to take
    // along.
    QDir().mkpath(station->dataFolder + QStringLiteral("/gala24"));

    expectCalls({{"DELETE", "/api/events/gala24", {}, 200, R"({"success":true})"}});
    EXPECT_TRUE(stored(eventsStore, QStringLiteral("gala24")).is_null());
    EXPECT_TRUE(stored(webMirrorPathsStore, QStringLiteral("gala24")).is_null());
    EXPECT_TRUE(stored(sizeOverridesStore, QStringLiteral("gala24")).is_null());
    EXPECT_TRUE(stored(cloudAutoprintConfigStore, QStringLiteral("gala24")).is_null());
    EXPECT_FALSE(QDir(station->dataFolder + QStringLiteral("/gala24")).exists());
    // The deletion goes by the event's code, so the other event must still be there.
    EXPECT_FALSE(stored(eventsStore, QStringLiteral("wed25")).is_null());
    // The list is loaded again only some time after the answer, so the count is polled.
    EXPECT_TRUE(waitUntil([&] { return call("GET", QStringLiteral("/api/events")).json()["count"] == 1; }));
}

TEST_F(RoutesTest, EventCodesInThePathAreTakenAsTheyArrive)
{
    // The code itself contains the three characters "%20". Printer names and device ids in a path
    // are percent-decoded, event codes are not.
    await(station->db->put(eventsStore, QStringLiteral("a%20b"), Event(QStringLiteral("a%20b"), QStringLiteral("A")).toMap()));
    expectCalls({{"PUT", "/api/events/a%20b/size-overrides", R"({"overrides":{"1x1":"2x2"}})", 200, R"({"success":true})"}});
    // The settings lie under the same text as the event. Decoding would have looked for "a b", an
    // event that does not exist, and answered 404.
    EXPECT_FALSE(stored(sizeOverridesStore, QStringLiteral("a%20b")).is_null());
    EXPECT_TRUE(stored(sizeOverridesStore, QStringLiteral("a b")).is_null());
}

// ---------------------------------------------------------------------------------------
// Cloud account

TEST_F(RoutesTest, SignInWatchSearchAndSignOut)
{
    const std::string base = cloud.baseUrl().toStdString();
    // Everything that can be asked while signed out. An empty e-mail counts as missing. Wrong
    // credentials give 401 with the cloud's own message passed on. The two search rows show the
    // order of the checks: without a query the answer is 400 even though nobody is signed in.
    expectCalls({
        {"GET", "/api/auth/status", {}, 200, (R"({"isAuthenticated":false,"user":null,"apiUrl":")" + base + R"("})").c_str()},
        {"POST", "/api/auth/login", "{}", 400, R"({"error":"email is required"})"},
        {"POST", "/api/auth/login", R"({"email":"","password":"x"})", 400, R"({"error":"email is required"})"},
        {"POST", "/api/auth/login", R"({"email":"a@b.c"})", 400, R"({"error":"password is required"})"},
        {"POST", "/api/auth/login", R"({"email":5,"password":"x"})", 500, R"({"error":"Internal server error"})"},
        {"POST", "/api/auth/login", R"({"email":"operator@example.com","password":"wrong"})", 401,
         (R"({"error":")" + fakes::FakeCloudService::wrongCredentialsMessage.toStdString() + R"("})").c_str()},
        {"POST", "/api/auth/search-events", R"({"query":"gala"})", 401, R"({"error":"Not authenticated"})"},
        {"POST", "/api/auth/search-events", "{}", 400, R"({"error":"query is required"})"},
    });
    const HttpResult login = call("POST", QStringLiteral("/api/auth/login"),
                                  R"({"email":"operator@example.com","password":"s3cret pass"})");
    // The sign-in must succeed for the rest of the test, so a failure ends it here and prints the
    // answer.
    ASSERT_EQ(login.status, 200) << login.body.toStdString();
    EXPECT_EQ(login.json()["success"], true);
    EXPECT_EQ(login.json()["user"]["id"], 31);
    EXPECT_EQ(login.json()["user"]["name"], "Ann Operator");
    EXPECT_TRUE(station->api->isAuthenticated.get());

    // The rows build on one another. Watching twice adds no second entry, and not watching
    // something that was never watched still succeeds. The list keeps the order of adding, and a
    // code with "%20" is listed as it was sent.
    expectCalls({
        {"GET", "/api/auth/watching", {}, 200, R"({"watching":[]})"},
        {"PUT", "/api/auth/watching/gala24", "{}", 400, R"({"error":"watch (boolean) is required"})"},
        {"PUT", "/api/auth/watching/gala24", R"({"watch":"yes"})", 500, R"({"error":"Internal server error"})"},
        {"PUT", "/api/auth/watching/gala24", R"({"watch":false})", 200, R"({"success":true,"watching":[]})"},
        {"PUT", "/api/auth/watching/gala24", R"({"watch":true})", 200, R"({"success":true,"watching":["gala24"]})"},
        {"PUT", "/api/auth/watching/gala24", R"({"watch":true})", 200, R"({"success":true,"watching":["gala24"]})"},
        {"PUT", "/api/auth/watching/a%20b", R"({"watch":true})", 200, R"({"success":true,"watching":["gala24","a%20b"]})"},
        {"PUT", "/api/auth/watching/gala24", R"({"watch":false})", 200, R"({"success":true,"watching":["a%20b"]})"},
        {"POST", "/api/auth/search-events", R"({"query":"Gala"})", 200, R"({"events":[{"eventcode":"gala24","name":"Spring Gala"}]})"},
    });
    const HttpResult status = call("GET", QStringLiteral("/api/auth/status"));
    EXPECT_EQ(status.json()["isAuthenticated"], true);
    EXPECT_EQ(status.json()["user"]["name"], "Ann Operator");

    // A cloud failure is the route's own 500.
    cloud.expireSessions();
    // The station still considers itself signed in; only the cloud's refusal shows that the
    // session is over. The route therefore answers with a 500 and the reason, not with its own
    // 401.
    expectCalls({{"POST", "/api/auth/search-events", R"({"query":"Gala"})", 500,
                  R"({"error":"Search failed: Session expired. Please log in again."})"}});

    // Sign-out needs the cloud to answer; an unreachable one fails the call.
    cloud.server().shutdown();
    const HttpResult failed = call("POST", QStringLiteral("/api/auth/logout"));
    EXPECT_EQ(failed.status, 500);
    EXPECT_TRUE(QString::fromStdString(failed.json()["error"].get<std::string>()).startsWith(QStringLiteral("Logout failed: ")))
        << failed.body.toStdString();
}

TEST_F(RoutesTest, SignOutClearsTheSession)
{
    // loginAsync() returns an error text, or nothing when the sign-in worked, so success is the
    // false case.
    ASSERT_FALSE(await(station->api->loginAsync(kEmail, kPassword)));
    expectCalls({{"POST", "/api/auth/logout", {}, 200, R"({"success":true})"}});
    EXPECT_FALSE(station->api->isAuthenticated.get());
    EXPECT_EQ(call("GET", QStringLiteral("/api/auth/status")).json()["isAuthenticated"], false);
}

// ---------------------------------------------------------------------------------------
// Devices

TEST_F(RoutesTest, DevicesAreAddedByAddressEnabledAndRemoved)
{
    expectCalls({
        {"GET", "/api/devices", {}, 200, R"({"devices":[],"isDiscovering":false})"},
        {"POST", "/api/devices", "{}", 400, R"({"error":"host is required"})"},
        {"POST", "/api/devices", R"({"host":""})", 400, R"({"error":"host is required"})"},
        {"POST", "/api/devices", R"({"host":"cam.local"})", 400, R"({"error":"Invalid IP address format"})"},
        {"POST", "/api/devices", R"({"host":"10.0.0"})", 400, R"({"error":"Invalid IP address format"})"},
        {"POST", "/api/devices", R"({"host":"10.0.0.1234"})", 400, R"({"error":"Invalid IP address format"})"},
        {"POST", "/api/devices", R"({"host":"192.168.1.300"})", 400, R"({"error":"Invalid IP address: octets must be 0-255"})"},
        {"POST", "/api/devices", R"({"host":"10.0.0.9","port":0})", 400, R"({"error":"Invalid port: must be 1-65535"})"},
        {"POST", "/api/devices", R"({"host":"10.0.0.9","port":70000})", 400, R"({"error":"Invalid port: must be 1-65535"})"},
        {"POST", "/api/devices", R"({"host":"10.0.0.9","port":"-5"})", 400, R"({"error":"Invalid port: must be 1-65535"})"},
        {"POST", "/api/devices", R"({"host":5})", 500, R"({"error":"Internal server error"})"},
        {"POST", "/api/devices", R"({"host":"10.0.0.9"})", 200,
         R"x({"success":true,"device":{"id":"manual-10.0.0.9-6000","name":"Manual Device (10.0.0.9)","host":"10.0.0.9",
             "port":6000,"connection":"wireless","isManual":true,"isLinkLocal":false,"enabled":true,"autoRemove":false}})x"},
        // A port text that is a number is used; one that is none gives 6000.
        {"POST", "/api/devices", R"({"host":"10.0.0.8","port":"7000","name":"Booth"})", 200,
         R"x({"success":true,"device":{"id":"manual-10.0.0.8-7000","name":"Booth","host":"10.0.0.8",
             "port":7000,"connection":"wireless","isManual":true,"isLinkLocal":false,"enabled":true,"autoRemove":false}})x"},
        {"POST", "/api/devices", R"({"host":"169.254.3.4","port":"seven"})", 200,
         R"x({"success":true,"device":{"id":"manual-169.254.3.4-6000","name":"Manual Device (169.254.3.4)","host":"169.254.3.4",
             "port":6000,"connection":"wireless","isManual":true,"isLinkLocal":true,"enabled":true,"autoRemove":false}})x"},
        {"GET", "/api/devices/enabled", {}, 200,
         R"({"enabled":["manual-10.0.0.9-6000","manual-10.0.0.8-7000","manual-169.254.3.4-6000"]})"},
    });
    // Only the three accepted requests created a device.
    ASSERT_EQ(station->devices->devices.get().size(), 3);

    // A missing switch is a 400, a text in its place a 500, and an unknown id a 404. Switching a
    // device off removes its id from the enabled list and leaves the device itself in place.
    expectCalls({
        {"PUT", "/api/devices/manual-10.0.0.9-6000/enabled", "{}", 400, R"({"error":"enabled is required"})"},
        {"PUT", "/api/devices/manual-10.0.0.9-6000/enabled", R"({"enabled":"no"})", 500, R"({"error":"Internal server error"})"},
        {"PUT", "/api/devices/manual-1.1.1.1-6000/enabled", R"({"enabled":false})", 404, R"({"error":"Device not found"})"},
        // The id is percent-decoded ("%2D" is "-").
        {"PUT", "/api/devices/manual-10.0.0.8%2D7000/enabled", R"({"enabled":false})", 200, R"({"success":true})"},
        {"GET", "/api/devices/enabled", {}, 200, R"({"enabled":["manual-10.0.0.9-6000","manual-169.254.3.4-6000"]})"},
    });
    // A user's choice: the name stays switched off, also for the device added again.
    EXPECT_TRUE(station->devices->disabledByUser().contains(QStringLiteral("Booth")));
    // The list of enabled ids is saved later than the answer, under one fixed key.
    EXPECT_TRUE(waitUntil([&] {
        return stored(devicesEnabledStore, QStringLiteral("current")) == Json::parse(R"(["manual-10.0.0.9-6000","manual-169.254.3.4-6000"])");
    }));
    // The device comes back under the same name but at another address, and so with another id.
    // Only the name links it to the one that was switched off.
    expectCalls({
        {"DELETE", "/api/devices/manual-10.0.0.8-7000", {}, 200, R"({"success":true})"},
        {"POST", "/api/devices", R"({"host":"10.0.0.7","name":"Booth"})", 200, ""},
    });
    // Index 2 is the device just added: after the deletion two remain and new ones go to the end.
    EXPECT_EQ(call("GET", QStringLiteral("/api/devices")).json()["devices"][2]["enabled"], false);

    // Put into the controller directly, as a device that was not added by hand. This is what the
    // first deletion below must refuse.
    station->devices->add(wirelessDevice(QStringLiteral("10.0.0.5_6000"), QStringLiteral("Found"), QStringLiteral("10.0.0.5")));
    expectCalls({
        // Only devices added by hand can be removed, even when the device exists.
        {"DELETE", "/api/devices/10.0.0.5_6000", {}, 400, R"({"error":"Can only remove manually added devices"})"},
        {"DELETE", "/api/devices/manual-1.1.1.1-6000", {}, 404, R"({"error":"Device not found"})"},
        {"DELETE", "/api/devices/manual-10.0.0.9-6000", {}, 200, R"({"success":true})"},
    });
    QStringList ids;
    for (const Device &d : station->devices->devices.get())
        ids << d.id;
    // The device that was refused deletion is still listed, and the remaining ones have kept the
    // order in which they were added.
    EXPECT_EQ(ids, (QStringList{QStringLiteral("manual-169.254.3.4-6000"), QStringLiteral("manual-10.0.0.7-6000"),
                                QStringLiteral("10.0.0.5_6000")}));
}

TEST_F(RoutesTest, DiscoveryStartsAtOnceAndInterfacesAreListed)
{
    // The answer says only that the search began. Its end shows in isDiscovering, which the device
    // list reports too.
    expectCalls({{"POST", "/api/devices/discover", {}, 200, R"({"success":true,"message":"Discovery started"})"}});
    // The answer came before the discovery ended.
    EXPECT_TRUE(station->devices->isDiscovering.get());
    EXPECT_EQ(call("GET", QStringLiteral("/api/devices")).json()["isDiscovering"], true);
    // Asking again while a search is running is no error and gets the same answer.
    expectCalls({{"POST", "/api/devices/discover", {}, 200, R"({"success":true,"message":"Discovery started"})"}});
    // A search takes real time, so the limit is wider than usual. The interfaces are set by hand
    // only after its end, which keeps the two apart.
    EXPECT_TRUE(waitUntil([&] { return !station->devices->isDiscovering.get(); }, 15s));

    station->devices->networkInterfaces.set({NetworkInterfaceInfo(QStringLiteral("wlan0"), {QStringLiteral("192.168.1.2"), QStringLiteral("fe80::1")}),
                                             NetworkInterfaceInfo(QStringLiteral("eth1"), {QStringLiteral("10.1.2.3")})});
    // A single link-local address is enough to set the flag: "wlan0" also has an ordinary one. The
    // interfaces were given only names and addresses, so the type has to come from the name.
    expectCalls({{"GET", "/api/devices/network-interfaces", {}, 200,
                  R"({"interfaces":[{"name":"wlan0","addresses":["192.168.1.2","fe80::1"],"isLinkLocal":true,"type":"Wi-Fi"},
                                    {"name":"eth1","addresses":["10.1.2.3"],"isLinkLocal":false,"type":"Ethernet"}]})"}});
}

// ---------------------------------------------------------------------------------------
// The chain around the routes

TEST_F(RoutesTest, NoRouteFallsThroughToTheBrowserInterface)
{
    // Too many path segments for any printer route. Such a request gets the index page and not a
    // 404, because the browser interface has paths of its own.
    const HttpResult r = call("GET", QStringLiteral("/api/printers/a/b/c/d"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    // The path exists but only for GET; another method counts as no route at all.
    EXPECT_EQ(call("DELETE", QStringLiteral("/api/health")).header("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(RoutesTest, TheHostMustNameThisComputer)
{
    const QByteArray p = QByteArray::number(port());
    const QByteArray machine = QSysInfo::machineHostName().toUtf8();
    // A web site can have its own name point to this computer, and a browser led here that way
    // sends that name as Host. So a name must be one of the computer's own, in any case and with
    // or without the final dot, while a plain IP address always passes. Names that merely begin
    // like an allowed one are refused, and so are an empty Host and a port that is no number.
    struct HostCase {
        QByteArray host;
        int status;
    } cases[] = {
        {"127.0.0.1:" + p, 200},
        {"localhost:" + p, 200},
        {"LOCALHOST", 200},
        {"[::1]:" + p, 200},
        {"192.168.1.20", 200},
        {"pelloraprint.local:" + p, 200},
        {"pelloraprint.local.", 200},
        {"pelloraprint", 200},
        {machine, 200},
        {machine + ".local:" + p, 200},
        {"evil.example:" + p, 403},
        {"pelloraprint.local.evil.example", 403},
        {"127.0.0.1.nip.example", 403},
        {"localhost:notaport", 403},
        {"", 403},
    };
    for (const HostCase &c : cases) {
        // Sent as raw bytes, because a normal client fills in the Host by itself.
        const RawAnswer r = rawRequest(port(), "GET", "/api/health", {{"Host", c.host}});
        EXPECT_EQ(r.status, c.status) << c.host.toStdString() << " " << r.body.toStdString();
        if (c.status == 403) {
            EXPECT_EQ(r.json(), Json::parse(R"({"error":"Host not allowed"})")) << c.host.toStdString();
        }
    }
    // The event stream is refused too, and no PIN attempt is counted for such requests.
    await(station->web->setPinAsync(QStringLiteral("2468")));
    // The wrong PIN in the query would count as a failure if it were looked at. The Host check
    // comes first, so the table of failures stays empty.
    EXPECT_EQ(rawRequest(port(), "GET", "/api/sse?pin=0000", {{"Host", "evil.example"}}).status, 403);
    EXPECT_EQ(station->web->rateLimits().size(), 0);
    // The browser interface's page and the IPP endpoint answer whatever the name.
    const RawAnswer page = rawRequest(port(), "GET", "/", {{"Host", "evil.example"}});
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(page.headers.contains("text/html"));
    // Eight zero bytes are no meaningful print request, and the printer does not exist. The test
    // only needs an answer of the IPP type, which shows that the Host was not checked on this
    // path.
    const RawAnswer ipp = rawRequest(port(), "POST", "/ipp/print/none",
                                     {{"Host", "evil.example"}, {"Content-Type", "application/ipp"}}, QByteArray(8, '\0'));
    EXPECT_NE(ipp.status, 403);
    EXPECT_TRUE(ipp.headers.contains("application/ipp")) << ipp.headers.toStdString();
}

TEST_F(RoutesTest, StateChangesFromAnotherOriginAreRefused)
{
    const QByteArray p = QByteArray::number(port());
    const QByteArray host = "127.0.0.1:" + p;
    struct OriginCase {
        QByteArray method;
        QByteArray target;
        QByteArray origin;
        int status;
    } cases[] = {
        {"POST", "/api/settings/quick-start-seen", "http://evil.example", 403},
        {"POST", "/api/settings/quick-start-seen", "null", 403},
        {"PUT", "/api/settings/autoprint", "http://127.0.0.1", 403},           // another port
        {"PUT", "/api/settings/autoprint", "https://127.0.0.1:" + p, 403},     // another scheme
        {"DELETE", "/api/events/gala24", "http://localhost:" + p, 403},      // another host name
        {"PUT", "/api/settings/autoprint", "http://127.0.0.1:" + p, 200},
        {"POST", "/api/settings/quick-start-seen", "", 200},                 // no Origin: no browser page
        {"GET", "/api/settings", "http://evil.example", 200},                // reading changes nothing
    };
    for (const OriginCase &c : cases) {
        QList<QPair<QByteArray, QByteArray>> headers{{"Host", host}, {"Content-Type", "application/json"}};
        // An empty text stands for no Origin header at all, which is how programs other than
        // browsers usually send requests.
        if (!c.origin.isEmpty())
            headers.append({"Origin", c.origin});
        const RawAnswer r = rawRequest(port(), c.method, c.target, headers, c.method == "PUT" ? R"({"enabled":true})" : "");
        EXPECT_EQ(r.status, c.status) << c.method.toStdString() << " " << c.origin.toStdString() << " " << r.body.toStdString();
        if (c.status == 403) {
            EXPECT_EQ(r.json(), Json::parse(R"({"error":"Cross-origin request refused"})"));
            // The refusal carries the CORS headers as well, like the other answers of the chain.
            EXPECT_TRUE(r.headers.contains("Access-Control-Allow-Methods"));
        }
    }
    // A page on its own origin through the host label works.
    const RawAnswer labelled = rawRequest(port(), "PUT", "/api/settings/autoprint",
                                          {{"Host", "pelloraprint.local:" + p}, {"Origin", "http://pelloraprint.local:" + p}},
                                          R"({"enabled":false})");
    EXPECT_EQ(labelled.status, 200);
    // The accepted row of the table had switched autoprint on, so finding it off shows that this
    // last request took effect.
    EXPECT_FALSE(station->print->autoprint.get());
}

TEST(HostHeader, ItsHostAndPortAreRead)
{
    // Host names come out in lower case, without the final dot and without the brackets of an IPv6
    // address. A missing port means 80. Whatever cannot be read gives an empty host and port -1: a
    // port above 65535, a bracket that is not closed, or text after the closing one.
    struct Case {
        QByteArray header;
        QString host;
        int port;
    } cases[] = {
        {"Example.Local.:8080", "example.local", 8080},
        {"[fe80::1]:80", "fe80::1", 80},
        {"[::1]", "::1", 80},
        {"10.0.0.2", "10.0.0.2", 80},
        {"host:99999", "", -1},
        {"[::1", "", -1},
        {"[::1]x", "", -1},
    };
    for (const Case &c : cases) {
        const HostAndPort parsed = parseHostHeader(c.header);
        EXPECT_EQ(parsed.host, c.host) << c.header.toStdString();
        EXPECT_EQ(parsed.port, c.port) << c.header.toStdString();
    }
}

TEST_F(RoutesTest, ThePinNeverReachesTheLog)
{
    // Right and wrong PINs are then sent in the query, in the header and in a request body, since
    // each is a separate way into the log.
    await(station->web->setPinAsync(QStringLiteral("975310")));
    log::ScopedLogCapture capture;
    EXPECT_EQ(call("GET", QStringLiteral("/api/health?pin=975310")).status, 200);
    EXPECT_EQ(call("GET", QStringLiteral("/api/health?x=1&pin=975311")).status, 401);
    EXPECT_EQ(call("GET", QStringLiteral("/api/settings"), {}, {{"X-Pin", "975310"}}).status, 200);
    EXPECT_EQ(call("PUT", QStringLiteral("/api/settings/server"), R"({"pin":"9753a"})", {{"X-Pin", "975310"}}).status, 400);
    // The request was logged, without its query. Unless the capture is shown to work, finding no
    // PIN in it would prove nothing.
    EXPECT_TRUE(capture.contains(QStringLiteral("[HTTP] GET /api/health Content-Type: none From: 127.0.0.1")))
        << capture.text().toStdString();
    // The five digits are the common beginning of the right PIN and of the wrong one that ends in
    // 1, so one search covers both.
    EXPECT_FALSE(capture.text().contains(QStringLiteral("97531"))) << capture.text().toStdString();
}

} // namespace
