// The cloud token and an external-source password kept in the real Secret Service: written
// at sign-in, read after a restart, removed with the session and with the event.

#include "sources/events_controller.h"
#include "sources/pellora_api_controller.h"
#include "sources/photo_settings.h"

#include "fakes/fake_cloud_service.h"
#include "stores_support.h"

#include <gtest/gtest.h>

using namespace halvex;
using namespace halvex::test;
using halvex::fakes::FakeCloudService;

// Follows two secrets through the real Secret Service in one continuous run: sign in to a fake
// cloud, drop the controller, build it again on the same database, add an external source, delete
// its event and log out. After each secret is set, the raw database file is searched to show that
// it is not there. The steps build on each other, so their order matters.
TEST(SecretService, SecretsLiveInTheKeyringOnly)
{
    auto keyring = std::make_shared<KeychainCredentialStore>(QStringLiteral("HalvexStoresTest"));
    CredentialStore::setInstance(keyring);
    FakeCloudService cloud;
    cloud.addAccount(QStringLiteral("op@example.com"), QStringLiteral("pw"));
    const QString dir = freshDir(QStringLiteral("keyring"));
    auto db = openDatabase(dbPathIn(dir));
    // Stored before the controller is created, so that the sign-in goes to the fake service.
    await(db->put(configStore, QStringLiteral("apiUrl"), cloud.baseUrl().toStdString()));

    QString token;
    {
        auto api = await(PelloraApiController::create(db, QStringLiteral("device-1")));
        ASSERT_EQ(await(api->loginAsync(QStringLiteral("op@example.com"), QStringLiteral("pw"))), std::nullopt);
        token = *api->accessToken();
        ASSERT_TRUE(waitUntil([&] {
            // A separate store object with the same service name has to ask the keyring itself.
            // The wait also ensures the token is written before the controller goes out of scope.
            return await(KeychainCredentialStore(QStringLiteral("HalvexStoresTest")).read(PelloraApiController::accessTokenItem))
                == token;
        }));
    }
    EXPECT_FALSE(fileBytes(db->path()).contains(token.toUtf8()));

    auto api = await(PelloraApiController::create(db, QStringLiteral("device-1")));
    // No sign-in happens on this controller, so the token was read back from the keyring.
    EXPECT_EQ(api->accessToken(), token);

    PhotoSettings settings(db);
    await(settings.setExternalSource(QStringLiteral("gala"), true, QStringLiteral("ext-secret"),
                                     QStringLiteral("https://s.example/x")));
    EXPECT_EQ((*await(settings.getExternalSource(QStringLiteral("gala"))))["password"], "ext-secret");
    EXPECT_FALSE(fileBytes(db->path()).contains("ext-secret"));
    auto events = await(EventsController::create(api.get(), db, dir));
    await(events->deleteEventAsync(QStringLiteral("gala")));
    EXPECT_EQ(await(keyring->read(PhotoSettings::externalSourceCredentialItem(QStringLiteral("gala")))), std::nullopt);

    await(api->logoutAsync());
    ASSERT_TRUE(waitUntil([&] { return !await(keyring->read(PelloraApiController::accessTokenItem)).has_value(); }));
}
