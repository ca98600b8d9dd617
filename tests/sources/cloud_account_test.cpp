// The cloud account against the local cloud service: sign-in, the session and its token,
// the user, the event search with its failures, sign-out and the watched events.

#include "sources/pellora_api_controller.h"

#include "fakes/fake_cloud_service.h"
#include "platform/log.h"
#include "stores_support.h"

#include <gtest/gtest.h>

using namespace halvex;
using namespace halvex::test;
using halvex::fakes::FakeCloudService;
using halvex::fakes::FakeHttpServer;
using halvex::fakes::HttpRequest;
using halvex::fakes::HttpResponse;

namespace {

const QString email = QStringLiteral("operator@example.com");
// The ampersand, space, equals sign and plus each have a meaning of their own in a form body, so
// this password arrives whole only if the client escapes it.
const QString password = QStringLiteral("p&ss w=rd+1");

// Each test starts with its own cloud, credential store and database, and the controller is made
// later by the test itself. A test can therefore change the stored records first, or make a second
// controller over the same database to act as a restart. The controllers are locals of the tests,
// so they are gone before the members here are destroyed.
class CloudAccount : public ::testing::Test
{
protected:
    void SetUp() override
    {
        credentials = installMemoryCredentials();
        cloud.addAccount(email, password, Json::parse(R"({"id":31,"name":"Ann Operator","is_beta":0})"));
        cloud.addEvent(Json::parse(R"({"eventcode":"gala24","name":"Spring Gala","photos_count":3,
                                       "end_date":"2024-05-01T22:00:00.000000Z","created_at":"2024-04-01T00:00:00Z"})"));
        // This event is filed under "past". The search for that type finds it alone, while the
        // search for "current" finds only gala24.
        cloud.addEvent(Json::parse(R"({"eventcode":"old23","name":"Winter Ball","created_at":"2023-01-01T00:00:00Z"})"),
                       QStringLiteral("past"));
        dir = freshDir(QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        db = openDatabase(dbPathIn(dir));
        // The address has to be stored before make() runs: create() is given only the database and
        // the device id, and takes the cloud address from this record.
        await(db->put(configStore, QStringLiteral("apiUrl"), cloud.baseUrl().toStdString()));
    }

    // Whatever create() throws, such as for a malformed stored record, comes out of this call.
    std::unique_ptr<PelloraApiController> make()
    {
        return await(PelloraApiController::create(db, QStringLiteral("device-uuid-1")));
    }

    // Waits until the session saves have reached the database.
    void settle()
    {
        // The condition is never met, so this waits the full 100 ms. It suits checks that
        // something did not happen as well as those that a save did.
        waitUntil([] { return false; }, std::chrono::milliseconds(100));
    }

    FakeCloudService cloud;
    std::shared_ptr<MemoryCredentialStore> credentials;
    QString dir;
    std::shared_ptr<db::Database> db;
};

} // namespace

TEST_F(CloudAccount, SignInKeepsTheTokenOutOfTheDatabase)
{
    auto api = make();
    EXPECT_FALSE(api->isAuthenticated.get());
    EXPECT_EQ(api->currentApiUrl(), cloud.baseUrl());

    // An empty optional means success; a failed sign-in comes back as a text to show, not as an
    // exception.
    EXPECT_EQ(await(api->loginAsync(email, password)), std::nullopt);
    EXPECT_TRUE(api->isAuthenticated.get());
    EXPECT_EQ(api->accessToken(), cloud.lastIssuedToken());

    const auto requests = cloud.server().requestsTo(QStringLiteral("/api/v5/devices/login"));
    ASSERT_EQ(requests.size(), 1);
    // The fields are compared by position, so both their order and their number are fixed here.
    // The device id is the one make() hands to create().
    const auto fields = requests[0].formFields();
    ASSERT_EQ(fields.size(), 4);
    EXPECT_EQ(fields[0], qMakePair(QStringLiteral("email"), email));
    EXPECT_EQ(fields[1], qMakePair(QStringLiteral("password"), password));
    EXPECT_EQ(fields[2], qMakePair(QStringLiteral("name"), QStringLiteral("Halvex")));
    EXPECT_EQ(fields[3], qMakePair(QStringLiteral("device_id"), QStringLiteral("device-uuid-1")));

    // loginAsync can return before the user has been fetched, so the user is waited for
    // separately. Being ready is not enough, since a ready resource may still hold no user.
    ASSERT_TRUE(waitUntil([&] { return api->user.state() == ResourceState::ready && api->user.value()->has_value(); }));
    // The first star reaches the optional and the second the user in it, which relies on the
    // has_value() check just above.
    const User user = **api->user.value();
    EXPECT_EQ(user.id, 31);
    EXPECT_EQ(user.name, QStringLiteral("Ann Operator"));
    EXPECT_EQ(user.email, email);
    const auto userCall = cloud.server().requestsTo(QStringLiteral("/api/user/current"));
    ASSERT_FALSE(userCall.isEmpty());
    EXPECT_EQ(userCall.last().header("Authorization"), "Bearer " + cloud.lastIssuedToken().toUtf8());

    // The session is saved apart from the awaited login, so both stores are read only after this
    // wait.
    settle();
    EXPECT_EQ(credentials->items().value(PelloraApiController::accessTokenItem), cloud.lastIssuedToken());
    const db::Value stored = await(db->get(authStore, QStringLiteral("current")));
    ASSERT_TRUE(stored);
    // The record keeps the session's other data, such as its scopes, and leaves the token to the
    // credential store.
    EXPECT_FALSE(stored->contains("access_token"));
    EXPECT_EQ((*stored)["scopes"], Json::parse(R"(["devices","events"])"));
    // Searching the raw file goes further than reading the record: it would also find the token or
    // the password in any other record of that file.
    EXPECT_FALSE(fileBytes(db->path()).contains(cloud.lastIssuedToken().toUtf8()));
    EXPECT_FALSE(fileBytes(db->path()).contains(password.toUtf8()));

    // A restart keeps the operator signed in with the token from the credential store.
    api->dispose();
    // The first controller is gone before the second is made, so what the second one knows can
    // only come from the stores.
    api.reset();
    auto again = make();
    EXPECT_TRUE(again->isAuthenticated.get());
    EXPECT_EQ(again->accessToken(), cloud.lastIssuedToken());
}

TEST_F(CloudAccount, SignInFailuresComeBackAsTheServicesText)
{
    auto api = make();
    // The capture starts before the first attempt, so that the check below covers the password
    // typed there, "wrong".
    log::ScopedLogCapture logs;
    EXPECT_EQ(await(api->loginAsync(email, QStringLiteral("wrong"))), FakeCloudService::wrongCredentialsMessage);
    EXPECT_FALSE(api->isAuthenticated.get());
    EXPECT_EQ(await(api->loginAsync(QString(), QStringLiteral("x"))),
              QStringLiteral("The email, password and device_id fields are required."));
    settle();
    EXPECT_FALSE(await(db->get(authStore, QStringLiteral("current"))));
    EXPECT_FALSE(logs.text().contains(QStringLiteral("wrong")));

    // Answers without a token, message or error; answers that are no JSON; no service at all.
    FakeHttpServer odd;
    // The email sent picks the answer, which lets one route serve all the cases. Any email not
    // named here gets a token and nothing else.
    odd.route("POST", QStringLiteral("/api/v5/devices/login"), [](const HttpRequest &r) {
        const QString which = r.formField(QStringLiteral("email")).value_or(QString());
        if (which == QLatin1String("empty"))
            return HttpResponse::json("{}");
        if (which == QLatin1String("html"))
            return HttpResponse::text("<html>busy</html>", "text/html", 503);
        if (which == QLatin1String("nontext"))
            return HttpResponse::json(R"({"access_token":null,"message":42})");
        return HttpResponse::json(R"({"access_token":"t2"})");
    });
    await(api->setApiUrlAsync(odd.baseUrl()));
    EXPECT_EQ(await(api->loginAsync(QStringLiteral("empty"), QStringLiteral("x"))), QStringLiteral("Unknown error occured"));
    // For this answer and the next only the presence of an error text is checked, not its wording.
    // The one after has both fields, but a null token and a number as message, and must not count
    // as a sign-in.
    EXPECT_TRUE(await(api->loginAsync(QStringLiteral("html"), QStringLiteral("x"))).has_value());
    EXPECT_TRUE(await(api->loginAsync(QStringLiteral("nontext"), QStringLiteral("x"))).has_value());
    EXPECT_FALSE(api->isAuthenticated.get());
    // A token without scopes is a session with no scopes.
    EXPECT_EQ(await(api->loginAsync(QStringLiteral("ok"), QStringLiteral("x"))), std::nullopt);
    EXPECT_TRUE(api->authState.get()->scopes.isEmpty());

    // The server lives only inside the lambda. Its address is returned, the server is destroyed,
    // and nothing answers there afterwards.
    const QString deadBase = [] {
        FakeHttpServer gone;
        return gone.baseUrl();
    }();
    // The "ok" login above left a session, and a change of address alone does not end it. Without
    // this call the last check would find the operator still signed in.
    await(api->clearAuthLocallyAsync());
    await(api->setApiUrlAsync(deadBase));
    const auto offline = await(api->loginAsync(email, password));
    ASSERT_TRUE(offline.has_value());
    EXPECT_FALSE(offline->isEmpty());
    EXPECT_FALSE(api->isAuthenticated.get());
}

TEST_F(CloudAccount, PlainHttpCloudAddressesAreRefused)
{
    auto api = make();
    // The top-level name "invalid" is reserved and never resolves. An error that speaks of HTTPS
    // therefore shows that the address itself was turned down, not that a lookup failed.
    await(api->setApiUrlAsync(QStringLiteral("http://cloud.invalid")));
    const auto error = await(api->loginAsync(email, password));
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->contains(QStringLiteral("HTTPS"))) << error->toStdString();
    EXPECT_TRUE(cloud.server().requestsTo(QStringLiteral("/api/v5/devices/login")).isEmpty());
}

TEST_F(CloudAccount, EventSearchSendsItsParametersInOrder)
{
    auto api = make();
    EXPECT_TRUE(await(api->searchEventsAsync(QStringLiteral("Gala"))).isEmpty());  // signed out: no request
    EXPECT_TRUE(cloud.server().requestsTo(QStringLiteral("/api/events")).isEmpty());
    ASSERT_EQ(await(api->loginAsync(email, password)), std::nullopt);

    // One search: the text and type given, the query items the cloud must receive, in order, and
    // the event codes that must come back.
    struct Case {
        QString query;
        std::optional<QString> type;
        QList<QPair<QString, QString>> sent;
        QStringList found;
    };
    // These two items end each search, after the one that says what is looked for.
    const QPair<QString, QString> page{QStringLiteral("page"), QStringLiteral("1")};
    const QPair<QString, QString> limit{QStringLiteral("limit"), QStringLiteral("6")};
    // A text is sent as "search" and an empty text as "type", which is "current" when none is
    // given. So an empty text without a type sends type=current, page=1, limit=6 and finds gala24.
    // The ampersand in "Spring Gala&more" must stay inside its value and not start a further item.
    const Case cases[] = {
        {QString(), QStringLiteral("past"), {{QStringLiteral("type"), QStringLiteral("past")}, page, limit}, {"old23"}},
        {QStringLiteral("Spring Gala&more"), std::nullopt,
         {{QStringLiteral("search"), QStringLiteral("Spring Gala&more")}, page, limit}, {}},
        {QStringLiteral("gala"), std::nullopt, {{QStringLiteral("search"), QStringLiteral("gala")}, page, limit}, {"gala24"}},
        // "+" is no space: the cloud reads the query as a form would.
        {QStringLiteral("a+b"), std::nullopt, {{QStringLiteral("search"), QStringLiteral("a+b")}, page, limit}, {}},
        {QString(), std::nullopt, {{QStringLiteral("type"), QStringLiteral("current")}, page, limit}, {"gala24"}},
    };
    for (const auto &c : cases) {
        // Without this the count below would grow with each case and fail at the second.
        cloud.server().clearRequests();
        const QList<Event> events = await(api->searchEventsAsync(c.query, c.type));
        const auto calls = cloud.server().requestsTo(QStringLiteral("/api/events"));
        ASSERT_EQ(calls.size(), 1);
        EXPECT_EQ(calls[0].queryItems(), c.sent) << c.query.toStdString();
        EXPECT_EQ(calls[0].header("Authorization"), "Bearer " + api->accessToken()->toUtf8());
        QStringList codes;
        for (const auto &e : events)
            codes << e.eventcode;
        EXPECT_EQ(codes, c.found) << c.query.toStdString();
    }
    // The loop compares codes only. This checks the other fields as well: the number of photos is
    // read from "photos_count", here 3.
    const QList<Event> current = await(api->searchEventsAsync(QString()));
    ASSERT_EQ(current.size(), 1);
    EXPECT_EQ(current[0].name, QStringLiteral("Spring Gala"));
    EXPECT_EQ(current[0].photos, 3);
}

TEST_F(CloudAccount, AnExpiredSessionIsReportedAndKept)
{
    auto api = make();
    ASSERT_EQ(await(api->loginAsync(email, password)), std::nullopt);
    // Only the cloud knows of this. The controller still holds its token and learns of the end
    // from the answer to its next request.
    cloud.expireSessions();
    try {
        await(api->searchEventsAsync(QStringLiteral("gala")));
        // FAIL() leaves the test at once, whereas ADD_FAILURE(), used where a loop goes through
        // several cases, lets the remaining ones run.
        FAIL() << "the search should fail";
    } catch (const CloudError &e) {
        EXPECT_STREQ(e.what(), "Session expired. Please log in again.");
    }
    // An expired session is only reported; signing out is left to the operator.
    EXPECT_TRUE(api->isAuthenticated.get());
    // The user can no longer be fetched: the resource fails, the session stays.
    api->user.start();
    ASSERT_TRUE(waitUntil([&] { return api->user.state() == ResourceState::failed; }));
    EXPECT_TRUE(api->isAuthenticated.get());
}

TEST_F(CloudAccount, EventSearchFailuresBecomeTheOperatorsTexts)
{
    FakeHttpServer odd;
    odd.route("POST", QStringLiteral("/api/v5/devices/login"),
              [](const HttpRequest &) { return HttpResponse::json(R"({"access_token":"t"})"); });
    // The search text picks the answer, so each case below is named after the fault it brings
    // about.
    odd.route("GET", QStringLiteral("/api/events"), [](const HttpRequest &r) {
        const QString q = r.query.queryItemValue(QStringLiteral("search"));
        if (q == QLatin1String("500"))
            return HttpResponse::json(R"({"message":"boom"})", 500);
        if (q == QLatin1String("html"))
            return HttpResponse::text("<html></html>", "text/html");
        if (q == QLatin1String("nodata"))
            return HttpResponse::json(R"({"events":[]})");
        if (q == QLatin1String("notlist"))
            return HttpResponse::json(R"({"data":{"eventcode":"x"}})");
        // One event whose code is a number instead of a text makes the whole list fail; it is not
        // left out quietly.
        if (q == QLatin1String("badevent"))
            return HttpResponse::json(R"({"data":[{"eventcode":5,"name":"x"}]})");
        // None of the searches below gets here: the cases are all named above, and the last search
        // is made after the shutdown.
        return HttpResponse::silence();
    });
    // This replaces the address stored by SetUp, and must come before make() for the controller to
    // start with this server.
    await(db->put(configStore, QStringLiteral("apiUrl"), odd.baseUrl().toStdString()));
    auto api = make();
    ASSERT_EQ(await(api->loginAsync(email, password)), std::nullopt);
    // A body that is no JSON or has no "data" is an invalid response, while "data" of the wrong
    // shape is a failure to load events. The service's own text, "boom" for the 500, is not passed
    // on.
    const std::pair<const char *, const char *> cases[] = {
        {"500", "Server error (500)"},
        {"html", "Invalid response from server"},
        {"nodata", "Invalid response from server"},
        {"notlist", "Failed to load events"},
        {"badevent", "Failed to load events"},
    };
    for (const auto &[query, text] : cases) {
        try {
            await(api->searchEventsAsync(QString::fromLatin1(query)));
            ADD_FAILURE() << query << " should fail";
        } catch (const CloudError &e) {
            EXPECT_STREQ(e.what(), text) << query;
        }
    }
    // From here the connection itself fails, which has a text of its own, apart from those for bad
    // answers.
    odd.shutdown();
    try {
        await(api->searchEventsAsync(QStringLiteral("x")));
        ADD_FAILURE() << "offline search should fail";
    } catch (const CloudError &e) {
        EXPECT_STREQ(e.what(), "No internet connection");
    }
    EXPECT_TRUE(api->isAuthenticated.get());
}

TEST_F(CloudAccount, SignOutAtTheCloudThenLocally)
{
    auto api = make();
    ASSERT_EQ(await(api->loginAsync(email, password)), std::nullopt);
    const QString token = *api->accessToken();
    api->toggleWatchingEvent(QStringLiteral("gala24"));
    settle();

    // Offline, nothing is cleared.
    cloud.server().shutdown();
    // The cloud is told first and local data is cleared only after that. When the cloud cannot be
    // reached the exception comes out and session, watched events and stored record all stay.
    EXPECT_THROW(await(api->logoutAsync()), std::exception);
    EXPECT_TRUE(api->isAuthenticated.get());
    EXPECT_EQ(api->watchingEventcodes(), QStringList{QStringLiteral("gala24")});
    EXPECT_TRUE(await(db->get(authStore, QStringLiteral("current"))));

    FakeCloudService revived;
    revived.addAccount(email, password);
    // This ends the session without asking the cloud, which is no longer there to answer.
    await(api->clearAuthLocallyAsync());
    await(api->setApiUrlAsync(revived.baseUrl()));
    ASSERT_EQ(await(api->loginAsync(email, password)), std::nullopt);
    api->toggleWatchingEvent(QStringLiteral("gala24"));
    // Copied before the logout, because the checks after it still need the token when the session
    // is gone.
    const QString revivedToken = *api->accessToken();
    await(api->logoutAsync());
    const auto calls = revived.server().requestsTo(QStringLiteral("/api/v5/devices/logout"));
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0].header("Authorization"), "Bearer " + revivedToken.toUtf8());
    // The sign-out reaches both sides: the cloud no longer accepts the token, and the controller
    // has dropped its session.
    EXPECT_FALSE(revived.isValidToken(revivedToken));
    EXPECT_FALSE(api->isAuthenticated.get());
    EXPECT_TRUE(api->watchingEventcodes().isEmpty());
    settle();
    EXPECT_FALSE(await(db->get(authStore, QStringLiteral("current"))));
    const db::Value watching = await(db->get(cloudStore, QStringLiteral("watching")));
    // Both outcomes count as cleared: no record at all, or a record with an empty list.
    EXPECT_TRUE(!watching || (*watching)["eventcodes"].empty());
    EXPECT_FALSE(credentials->items().contains(PelloraApiController::accessTokenItem));
    Q_UNUSED(token);

    // Signed out, logout does nothing.
    revived.server().clearRequests();
    await(api->logoutAsync());
    EXPECT_TRUE(revived.server().requests().isEmpty());
}

TEST_F(CloudAccount, SignOutSucceedsWhenTheCredentialStoreCannotBeReached)
{
    auto api = make();
    ASSERT_EQ(await(api->loginAsync(email, password)), std::nullopt);
    // Lets the saves of the login finish in the memory store before another store takes its place.
    settle();

    // The real Secret Service client, on a session bus that is not there.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/halvex-test-session-bus");
    CredentialStore::setInstance(std::make_shared<KeychainCredentialStore>(QStringLiteral("HalvexCloudTest")));
    log::ScopedLogCapture capture;
    // A token that cannot be removed is logged and does not fail the logout; the cloud has ended
    // the session by then.
    EXPECT_NO_THROW(await(api->logoutAsync()));
    settle();
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");

    EXPECT_EQ(cloud.server().requestsTo(QStringLiteral("/api/v5/devices/logout")).size(), 1);
    EXPECT_FALSE(api->isAuthenticated.get());
    EXPECT_FALSE(await(db->get(authStore, QStringLiteral("current"))));
    // Only the fixed start of the line is compared, as the cause after the colon depends on the
    // system.
    EXPECT_TRUE(capture.contains(QStringLiteral("Could not remove the cloud token from the credential store: ")))
        << capture.text().toStdString();
}

TEST_F(CloudAccount, ChangingTheAddressForgetsTheStoredLogin)
{
    auto api = make();
    ASSERT_EQ(await(api->loginAsync(email, password)), std::nullopt);
    api->toggleWatchingEvent(QStringLiteral("gala24"));
    settle();
    await(api->setApiUrlAsync(PelloraApiController::stagingApiUrl()));
    EXPECT_EQ(api->currentApiUrl(), PelloraApiController::stagingApiUrl());
    EXPECT_EQ(await(db->get(configStore, QStringLiteral("apiUrl")))->get<std::string>(),
              PelloraApiController::stagingApiUrl().toStdString());
    // The running controller stays signed in while everything stored about the login and the
    // watched events is gone, so the old login is not taken up at the next start.
    EXPECT_TRUE(api->isAuthenticated.get());
    // There is no settle() before these counts: the stored records must be gone by the time
    // setApiUrlAsync has finished.
    EXPECT_EQ(await(db->count(authStore)), 0);
    EXPECT_EQ(await(db->count(cloudStore)), 0);
    EXPECT_FALSE(credentials->items().contains(PelloraApiController::accessTokenItem));
    EXPECT_TRUE(PelloraApiController::productionApiUrl().startsWith(QStringLiteral("https://")));
    EXPECT_TRUE(PelloraApiController::stagingApiUrl().startsWith(QStringLiteral("https://")));
}

TEST_F(CloudAccount, WatchedEventsToggleAndPersist)
{
    auto api = make();
    const QString a = QStringLiteral("a"), b = QStringLiteral("b");
    // A toggle removes a code that is in the list and appends one that is not. The list goes from
    // a to a, b, then to b, and back to b, a, so a code added again moves to the end.
    api->toggleWatchingEvent(a);
    api->toggleWatchingEvent(b);
    api->toggleWatchingEvent(a);
    api->toggleWatchingEvent(a);
    EXPECT_EQ(api->watchingEventcodes(), QStringList({b, a}));
    api->toggleWatchingEvent(QStringLiteral("c"));
    api->toggleWatchingEvent(QStringLiteral("c"));
    EXPECT_EQ(api->watchingEventcodes(), QStringList({b, a}));
    settle();
    // The stored text is compared whole, so the order is kept in the database too and not just in
    // memory.
    EXPECT_EQ(await(db->get(cloudStore, QStringLiteral("watching")))->dump(), R"({"eventcodes":["b","a"]})");
    api.reset();
    EXPECT_EQ(make()->watchingEventcodes(), QStringList({b, a}));

    // The number among the codes makes the whole start fail; the controller does not drop the bad
    // entry and go on with "a".
    await(db->put(cloudStore, QStringLiteral("watching"), Json::parse(R"({"eventcodes":["a",3]})")));
    EXPECT_THROW(make(), std::invalid_argument);
    await(db->put(authStore, QStringLiteral("current"), Json("not an object")));
    EXPECT_THROW(make(), std::invalid_argument);
}

TEST_F(CloudAccount, ATokenLeftInTheDatabaseMovesToTheCredentialStore)
{
    // A session record that still has its token inside, beside the scopes and the expiry.
    await(db->put(authStore, QStringLiteral("current"),
                  Json::parse(R"({"access_token":"legacy-secret-token","scopes":["devices"],"expires_at":null})")));
    await(db->put(cloudStore, QStringLiteral("watching"), Json::parse(R"({"eventcodes":["gala24"]})")));
    // Makes sure the token can be found in the raw file to begin with; otherwise its absence later
    // would prove nothing.
    ASSERT_TRUE(fileBytes(db->path()).contains("legacy-secret-token"));

    auto api = make();
    EXPECT_TRUE(api->isAuthenticated.get());
    // The token can be used as soon as the controller is made, without waiting for the move to
    // finish.
    EXPECT_EQ(api->accessToken(), QStringLiteral("legacy-secret-token"));
    // Both halves are waited for: the token has arrived in the credential store, and its bytes are
    // gone from the file, not just from the record.
    ASSERT_TRUE(waitUntil([&] {
        return credentials->items().value(PelloraApiController::accessTokenItem) == QLatin1String("legacy-secret-token")
            && !fileBytes(db->path()).contains("legacy-secret-token");
    }));
    const db::Value stored = await(db->get(authStore, QStringLiteral("current")));
    ASSERT_TRUE(stored);
    // Only the token is taken out; the other fields keep their values and their order.
    EXPECT_EQ(stored->dump(), R"({"scopes":["devices"],"expires_at":null})");
    EXPECT_EQ(api->watchingEventcodes(), QStringList{QStringLiteral("gala24")});
}

namespace {

// A credential store that cannot be read for a while (a locked keyring).
class LockedCredentialStore : public CredentialStore
{
public:
    QCoro::Task<std::optional<QString>> read(const QString &key) override
    {
        // The exception reaches the caller when it awaits the task. A key that is not there gives
        // an empty optional instead, so "cannot read" and "nothing stored" stay distinct.
        if (locked)
            throw CredentialStoreError("Cannot read from a locked collection");
        co_return items.contains(key) ? std::optional<QString>(items.value(key)) : std::nullopt;
    }
    // Writing and removing work even while the store is locked, so a controller that wrongly
    // overwrote or removed the token would be seen in the items.
    QCoro::Task<void> write(const QString &key, const QString &secret) override
    {
        items.insert(key, secret);
        co_return;
    }
    QCoro::Task<void> remove(const QString &key) override
    {
        items.remove(key);
        co_return;
    }
    bool locked = true;
    QHash<QString, QString> items;
};

} // namespace

TEST_F(CloudAccount, AnUnreadableCredentialStoreDoesNotLoseTheToken)
{
    auto locked = std::make_shared<LockedCredentialStore>();
    locked->items.insert(PelloraApiController::accessTokenItem, QStringLiteral("kept-token"));
    CredentialStore::setInstance(locked);
    // A session record without a token, as a normal sign-in leaves it. The controller has to ask
    // the credential store for the rest.
    await(db->put(authStore, QStringLiteral("current"), Json::parse(R"({"scopes":[],"expires_at":null})")));
    {
        // An unreadable store does not make the start fail; the operator is merely signed out for
        // this run. The block ends this controller before the store is unlocked.
        auto api = make();
        EXPECT_FALSE(api->isAuthenticated.get());
        // Gives a mistaken removal or save the time to show before the token is checked.
        settle();
    }
    EXPECT_EQ(locked->items.value(PelloraApiController::accessTokenItem), QStringLiteral("kept-token"));
    locked->locked = false;
    // The same records now lead to a signed-in start, so the failed one has cost neither the token
    // nor the session record.
    auto api = make();
    EXPECT_TRUE(api->isAuthenticated.get());
    EXPECT_EQ(api->accessToken(), QStringLiteral("kept-token"));
}
