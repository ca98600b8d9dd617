// The browser interface in headless Chromium (Debian's chromium driven by playwright-core,
// tests/server/browser): this test owns a station made of the real controllers over a fresh
// database and the private cupsd, serves the real browser files from the resources, and
// answers the script's requests to act on the desktop side or check the database.
// Screenshots land in build/screenshots/web-*.png.

#include "fakes/fake_cloud_service.h"
#include "web_test_support.h"

#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <gtest/gtest.h>

using namespace halvex;
using namespace halvex::test;
using namespace std::chrono_literals;
using Json = db::Json;

namespace {

// Finds nothing, after a while as long as a real network's answers take, so that the page
// sees a search running and has to notice its end.
class SlowQuietMdns : public QuietMdns
{
public:
    // The wait comes before the base class's lookup and is added to whatever that takes, so a
    // search lasts at least 1.5 seconds. It suspends the coroutine instead of blocking the thread,
    // which leaves the station free to answer the page meanwhile. The type is taken by value and
    // so survives the suspension; timedOut is a bare pointer that the caller has to keep valid
    // until the task ends.
    QCoro::Task<QList<PtrAnswer>> lookupPtr(QString type, std::chrono::milliseconds window,
                                            std::chrono::milliseconds silence, bool *timedOut) override
    {
        co_await QCoro::sleepFor(1500ms);
        co_return co_await QuietMdns::lookupPtr(std::move(type), window, silence, timedOut);
    }
};

// Holds the station that the page talks to and the desktop side of the conversation with the
// script. The test reads requests from the script's output and hands them to act(), whose
// single-line answer goes back on the script's input.
class BrowserTest : public ::testing::Test
{
protected:
    // The order matters: the cloud has its account and event before the station's API is pointed
    // at it, the device options are changed before the devices start, and the web server comes
    // last, when everything it shows is in place. A failed assertion here keeps the test body from
    // running.
    void SetUp() override
    {
        station = std::make_unique<Station>(QStringLiteral("browser"));
        cloud.addAccount(QStringLiteral("operator@example.com"), QStringLiteral("s3cret pass"),
                         Json::parse(R"({"id":31,"name":"Ann Operator"})"));
        cloud.addEvent(Json::parse(R"({"eventcode":"summer25","name":"Summer Fair","photos_count":2,
                                       "created_at":"2025-06-01T00:00:00Z"})"));
        station->makeApi(cloud.baseUrl());
        // The devices of Station::makeDevices, kept off every network, with a slower search.
        DevicesController::Options &quiet = station->options.devices;
        // These options are edited through a reference into the station, so they count only
        // because startDevices() comes after them.
        quiet.autoStart = false;
        quiet.usbShimPath = QStringLiteral("/nonexistent/libusbmux_shim.so");
        // With no interface listed there is no local network to search from.
        quiet.listInterfaces = [] { return QList<SystemInterface>{}; };
        // Both probes are coroutines that answer no at once, so no socket is opened and no time is
        // lost on timeouts. They capture nothing, so their frames do not depend on the lambda
        // objects staying alive.
        quiet.connector = [](QString, quint16, std::chrono::milliseconds) -> QCoro::Task<bool> { co_return false; };
        quiet.httpCheck = [](QString, int) -> QCoro::Task<bool> { co_return false; };
        quiet.mdnsClient = []() -> std::unique_ptr<MdnsQueryClient> { return std::make_unique<SlowQuietMdns>(); };
        await(station->startDevices());
        ASSERT_TRUE(station->select(QStringLiteral("halvex_photo")));
        // A port of its own rather than any: a restart comes back on it, as on 80.
        WebServerController::Options webOptions = station->webOptions();
        // With only one port in the list there is no other to fall back on: if it cannot be bound,
        // the assertion on isRunning below stops the test.
        webOptions.ports = {freePort()};
        WebServerController &web = station->makeWeb(webOptions);
        await(web.start());
        ASSERT_TRUE(web.isRunning.get());
    }

    // Carries out one request of the script; answers "ok" or "fail <why>".
    QByteArray act(const QStringList &words)
    {
        // QStringList::value gives an empty string for a missing word, so a request with too few
        // words ends in a "fail" or a harmless default and not in an index out of range.
        const QString command = words.value(0);
        if (command == QLatin1String("check-selected")) {
            const QString name = words.value(1);
            // The selection changes in memory and in the database at different moments, so both
            // are read again until they agree or five seconds have passed.
            const bool ok = waitUntil([&] {
                const auto selected = station->print->selectedPrinter.get();
                const db::Value stored = await(station->db->get(QStringLiteral("settings"), QStringLiteral("selectedPrinter")));
                return selected && selected->name == name && stored && *stored == name.toStdString();
            }, 5s);
            return ok ? "ok" : "fail the selection did not reach the database";
        }
        if (command == QLatin1String("desktop-select")) {
            // Sets the whole Printer from the current list, not just its name. The "ok" says only
            // that the request was carried out; check-selected is the request that tests the
            // outcome.
            for (const Printer &p : station->print->printers.get())
                if (p.name == words.value(1))
                    station->print->selectedPrinter.set(p);
            return "ok";
        }
        if (command == QLatin1String("desktop-select-none")) {
            station->print->selectedPrinter.set(std::nullopt);
            return "ok";
        }
        if (command == QLatin1String("check-locked")) {
            // Whether this computer's browsers are locked out by wrong PINs right now.
            return station->web->rateLimits().lockedFor(QStringLiteral("127.0.0.1")) ? "ok" : "fail not locked";
        }
        if (command == QLatin1String("check-autoprint")) {
            // Any word but "true" counts as false, here and in the other requests that take a
            // switch.
            const bool want = words.value(1) == QLatin1String("true");
            const bool ok = waitUntil([&] {
                const db::Value stored = await(station->db->get(QStringLiteral("settings"), QStringLiteral("autoprint")));
                return station->print->autoprint.get() == want && stored && *stored == want;
            }, 5s);
            return ok ? "ok" : "fail auto-print was not stored";
        }
        if (command == QLatin1String("add-event")) {
            // The words are the event's code and its number of photos: "add-event spring25 12"
            // stores an event spring25 with 12 photos. The name is always Spring Gala.
            Event event(words.value(1), QStringLiteral("Spring Gala"));
            event.photos = words.value(2).toInt();
            // The record is written directly to the store, and the write has finished before the
            // events controller is asked for events, so that request cannot run ahead of it.
            await(station->db->put(eventsStore, event.eventcode, event.toMap()));
            station->events->get(25);
            return "ok";
        }
        if (command == QLatin1String("add-device")) {
            Device device;
            device.host = words.value(1);
            device.id = QStringLiteral("manual-%1-6000").arg(device.host);
            device.name = QStringLiteral("Booth camera");
            device.autoRemove = false;
            station->devices->add(device);
            return "ok";
        }
        if (command == QLatin1String("check-device-enabled")) {
            const bool want = words.value(2) == QLatin1String("true");
            const bool ok = waitUntil([&] {
                const db::Value stored = await(station->db->get(devicesEnabledStore, QStringLiteral("current")));
                // A missing record, or one that is not an array, counts as not listed, so a wanted
                // "false" also holds when nothing was ever stored.
                const bool listed = stored && stored->is_array()
                                    && std::find(stored->begin(), stored->end(), words.value(1).toStdString()) != stored->end();
                // Memory and database are each compared with the wanted state, not with one
                // another; two equally outdated values would otherwise pass.
                return station->devices->enabled().get().contains(words.value(1)) == want && listed == want;
            }, 5s);
            return ok ? "ok" : "fail the device switch was not stored";
        }
        if (command == QLatin1String("check-device")) {
            const bool want = words.value(2) == QLatin1String("present");
            const bool ok = waitUntil([&] {
                const QList<Device> listed = station->devices->devices.get();
                // Comparing the search result with the wanted state lets one condition wait for a
                // device to appear as well as to go away.
                return std::any_of(listed.begin(), listed.end(), [&](const Device &d) { return d.id == words.value(1); }) == want;
            }, 5s);
            return ok ? "ok" : "fail the device is not " + words.value(2).toUtf8();
        }
        if (command == QLatin1String("check-record")) {
            // A stored record equals the JSON given (or "absent").
            const QString store = words.value(1);
            const QString key = words.value(2);
            // The request was split at every space, so JSON containing spaces arrives in pieces.
            // Joining them restores the text exactly, since the split keeps empty parts. Store and
            // key are single words and cannot contain a space.
            const QString want = words.mid(3).join(QLatin1Char(' '));
            // Declared outside the condition so that a failure can report the value read last.
            db::Value stored;
            const bool ok = waitUntil([&] {
                stored = await(station->db->get(store, key));
                if (want == QLatin1String("absent"))
                    return !stored;
                // Parsed values are compared, not text, so the spacing of the script's JSON does
                // not matter.
                return stored && *stored == Json::parse(want.toStdString());
            }, 5s);
            // dump() without an indent stays on one line, as it must: the script's answer ends at
            // the first newline.
            return ok ? "ok" : "fail " + store.toUtf8() + " " + key.toUtf8() + " holds "
                               + QByteArray::fromStdString(stored ? stored->dump() : "nothing");
        }
        if (command == QLatin1String("check-default-margins")) {
            const Json want = Json::parse(words.mid(1).join(QLatin1Char(' ')).toStdString());
            const bool ok = waitUntil([&] { return station->print->defaultMargins.get().toJson() == want; }, 5s);
            return ok ? "ok" : "fail the default margins are " + QByteArray::fromStdString(station->print->defaultMargins.get().toJson().dump());
        }
        if (command == QLatin1String("check-signed-in")) {
            const bool want = words.value(1) == QLatin1String("true");
            const bool ok = waitUntil([&] { return station->api->isAuthenticated.get() == want; }, 5s);
            return ok ? "ok" : "fail signed in is not " + words.value(1).toUtf8();
        }
        if (command == QLatin1String("check-watching")) {
            // A lone "-" stands for the empty list, because splitting an empty string would give a
            // list with one empty entry. "a,b" gives two entries, and their order counts in the
            // comparison.
            const QStringList want = words.value(1) == QLatin1String("-") ? QStringList{} : words.value(1).split(QLatin1Char(','));
            const bool ok = waitUntil([&] { return station->api->watching.get() == want; }, 5s);
            return ok ? "ok" : "fail watching " + station->api->watching.get().join(QLatin1Char(',')).toUtf8();
        }
        if (command == QLatin1String("refresh-printers")) {
            // The same printers again: the list is set anew and announced, nothing changed.
            await(station->print->refreshAsync());
            return "ok";
        }
        if (command == QLatin1String("check-port")) {
            const int want = words.value(1).toInt();
            // A change of port stops the server and starts it again, so the port and the running
            // state must be right at the same moment.
            const bool ok = waitUntil([&] { return station->web->isRunning.get() && station->web->port.get() == want; }, 10s);
            return ok ? "ok" : "fail the server is not running on port " + words.value(1).toUtf8();
        }
        if (command == QLatin1String("restart")) {
            // SetUp gave the server a single port, so the address the page already has is good
            // again after the restart.
            await(station->web->restartAsync());
            return station->web->isRunning.get() ? "ok" : "fail the server did not come back";
        }
        if (command == QLatin1String("set-pin")) {
            await(station->web->setPinAsync(words.value(1)));
            // Asks without a PIN and expects a refusal, which shows that the new PIN is in force
            // before the script goes on. An empty word would remove the PIN and so end in "fail".
            const HttpResult r = fetch("GET", station->url(QStringLiteral("/api/health")));
            station->web->rateLimits().clear();  // this check is no attempt of the page's
            return r.status == 401 ? "ok" : "fail the PIN is not asked for: " + QByteArray::number(r.status);
        }
        // An unknown request is answered too; the script would otherwise wait for a line that
        // never comes.
        return "fail unknown command " + command.toUtf8();
    }

    // Declared before the station and therefore destroyed after it, so the service is there for as
    // long as the station's API may call it.
    fakes::FakeCloudService cloud;
    std::unique_ptr<Station> station;
};

// Runs the script as a child process and plays its counterpart: each output line that begins with
// "@@ " is a request, answered with one line on the script's input. The script's exit code is the
// verdict, and the transcript of both sides is the evidence when it fails.
TEST_F(BrowserTest, APersonUsesThePageInChromium)
{
    const QString folder = sourcePath(QStringLiteral("tests/server/browser"));
    ASSERT_TRUE(QFileInfo::exists(folder + QStringLiteral("/node_modules/playwright-core")))
        << "run scripts/install-deps (it installs the test folder's npm packages)";
    const QString chromium = QStringLiteral("/usr/bin/chromium");
    ASSERT_TRUE(QFileInfo::exists(chromium)) << "run scripts/install-deps (Debian's chromium)";

    QProcess node;
    node.setWorkingDirectory(folder);
    // Error output joins the normal output, so a stack trace from Node appears in the transcript
    // near the request it belongs to.
    node.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HALVEX_URL"), QStringLiteral("http://127.0.0.1:%1").arg(station->web->port.get()));
    env.insert(QStringLiteral("CHROMIUM"), chromium);
    env.insert(QStringLiteral("SCREENSHOT_DIR"),
               QString::fromLocal8Bit(qgetenv("HALVEX_BINARY_DIR")) + QStringLiteral("/screenshots"));
    node.setProcessEnvironment(env);

    // Output that has not yet been completed by a newline.
    QByteArray pending;
    QByteArray transcript;
    bool acting = false;
    QList<QStringList> requests;
    // Requests are only queued here. Carrying one out waits in the event loop, and Qt does not
    // emit readyRead again from inside its own handler, so later output would go unnoticed
    // meanwhile.
    QObject::connect(&node, &QProcess::readyRead, [&] {
        pending += node.readAll();
        qsizetype end;
        // A read may end in the middle of a line or bring several. After "@@ check-po" nothing is
        // complete and the text stays pending; when "rt 8080\n" follows, the line is whole and is
        // queued as "check-port" and "8080".
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(end);
            pending.remove(0, end + 1);
            transcript += line + '\n';
            if (line.startsWith("@@ "))
                requests.append(QString::fromUtf8(line.mid(3)).split(QLatin1Char(' ')));
        }
    });
    node.start(QStringLiteral("node"), {QStringLiteral("browser_test.mjs")});
    ASSERT_TRUE(node.waitForStarted(10000)) << node.errorString().toStdString();

    // The station keeps serving while the script runs; its requests are carried out in turn.
    const bool finished = waitUntil([&] {
        // act() may itself wait for seconds while events are handled. The flag keeps a second
        // request from starting should this condition be evaluated again during that time, so
        // answers leave in the order of the requests.
        while (!acting && !requests.isEmpty()) {
            acting = true;
            const QByteArray answer = act(requests.takeFirst());
            transcript += "<< " + answer + '\n';
            node.write(answer + '\n');
            acting = false;
        }
        return node.state() == QProcess::NotRunning;
    }, 180s);
    // On a timeout the browser script is ended here, with a bounded wait, so that its remaining
    // output can still be read for the failure message.
    if (!finished) {
        node.kill();
        node.waitForFinished(5000);
    }
    // Adds what arrived after the last handled line, including a final line without a newline. It
    // goes to the transcript only; a request in it is no longer carried out.
    pending += node.readAll();
    transcript += pending;
    EXPECT_TRUE(finished) << "the browser script did not finish\n" << transcript.toStdString();
    EXPECT_EQ(node.exitCode(), 0) << transcript.toStdString();
    std::cout << transcript.toStdString();
}

} // namespace
