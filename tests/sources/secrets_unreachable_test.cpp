// A desktop without a Secret Service (a session bus on which nothing provides it): the
// credential store cannot be reached, which is not the same as holding no entry. External
// sources fall back to the password an older record holds, and no such secret is replaced by
// a default. The kiosk needs no keyring: its exit PIN is checked against a digest in the
// settings.

#include "photo_rig.h"

#include "fakes/fake_http_server.h"
#include "platform/log.h"
#include "support/test_tls.h"

using namespace halvex;
using namespace halvex::test;
using halvex::fakes::FakeHttpServer;
using halvex::fakes::HttpRequest;
using halvex::fakes::HttpResponse;

namespace {

class NoSecretService : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "runs only inside tests/support/without-secret-service";
        rig = std::make_unique<PhotoRig>(currentTestName(), Json::object(), false);
        CredentialStore::setInstance(std::make_shared<KeychainCredentialStore>(QStringLiteral("HalvexNoSecretsTest")));
        rig->startPrinting();
    }

    std::unique_ptr<PhotoRig> rig;
};

} // namespace

TEST_F(NoSecretService, TheStoreIsUnreachableNotEmpty)
{
    EXPECT_THROW((void)await(CredentialStore::instance().read(QStringLiteral("kiosk-exit-pin"))), CredentialStoreError);
}

TEST_F(NoSecretService, ExternalSourcesUseThePasswordTheirRecordHolds)
{
    const std::optional<TestTls> tls = makeTestTls(QStringLiteral("tls-") + currentTestName());
    if (!tls)
        GTEST_SKIP() << "openssl could not make a test certificate";
    FakeHttpServer source(tls->server);
    std::vector<Json> bodies;
    source.route("POST", QStringLiteral("/submissions"), [&](const HttpRequest &r) {
        bodies.push_back(Json::parse(r.body.toStdString()));
        return HttpResponse::json(R"({"submissions":[],"serverTime":null})");
    });
    PhotoController::Options options = PhotoRig::quiet();
    options.sslConfiguration = tls->client;
    PhotoController &photos = rig->make(options);

    // An earlier installation's record with its password, and one whose password is in the
    // store that cannot be reached.
    const QString url = source.baseUrl() + QStringLiteral("/submissions");
    Json older = Json::object();
    older["url"] = url.toStdString();
    older["password"] = "kept-in-record";
    older["enabled"] = true;
    older["since"] = nullptr;
    await(rig->db->put(externalSourcesStore, QStringLiteral("OLD1"), older));
    Json newer = older;
    newer.erase("password");
    await(rig->db->put(externalSourcesStore, QStringLiteral("NEW1"), newer));

    log::ScopedLogCapture logs;
    await(photos.pollExternalSources());
    ASSERT_EQ(bodies.size(), 1u) << logs.text().toStdString();
    EXPECT_EQ(bodies[0]["password"], "kept-in-record");
    EXPECT_TRUE(logs.contains(QStringLiteral("The password of the external source of NEW1 cannot be read: "
                                             "the credential store cannot be reached")));
    EXPECT_EQ((*await(photos.getExternalSource(QStringLiteral("OLD1"))))["password"], "kept-in-record");
    // A new password is not written in the clear because the store is away.
    EXPECT_ANY_THROW(await(photos.setExternalSource(QStringLiteral("NEW1"), true, QStringLiteral("fresh"), url)));
    EXPECT_FALSE(fileBytes(rig->db->path()).contains("fresh"));
}

TEST_F(NoSecretService, TheKioskStartsAndItsExitPinWorksWithoutAKeyring)
{
    // The controller started over the unreachable store: the default PIN opens the kiosk.
    PrintController &print = *rig->print;
    EXPECT_EQ(await(print.kioskLaunchRefusal()), QString()) << "Launch Kiosk refused";
    EXPECT_EQ(print.kioskPinLength(), 4);
    EXPECT_TRUE(await(print.verifyKioskPin(QStringLiteral("7086")))) << "the default PIN did not open the kiosk";
    EXPECT_FALSE(await(print.verifyKioskPin(QStringLiteral("7068"))));
    EXPECT_FALSE(await(print.verifyKioskPin(QString())));

    // A PIN the operator sets opens it, and the old one no longer does.
    ASSERT_TRUE(print.setKioskPin(QStringLiteral("246813")));
    EXPECT_TRUE(await(print.verifyKioskPin(QStringLiteral("246813"))));
    EXPECT_FALSE(await(print.verifyKioskPin(QStringLiteral("7086"))));
    EXPECT_EQ(print.kioskPinLength(), 6);

    // What is stored is a salted slow hash, not the PIN, and it is all the next start needs.
    ASSERT_TRUE(waitUntil([&] {
        const db::Value stored = await(rig->db->get(QStringLiteral("settings"), QStringLiteral("kioskPinDigest")));
        return stored && PinDigest::fromJson(*stored) && PinDigest::fromJson(*stored)->length == 6;
    }));
    const db::Value stored = await(rig->db->get(QStringLiteral("settings"), QStringLiteral("kioskPinDigest")));
    EXPECT_EQ((*stored)["kdf"], "pbkdf2-sha256");
    EXPECT_GE((*stored)["iterations"].get<int>(), 10'000);
    EXPECT_FALSE(fileBytes(rig->db->path()).contains("246813")) << "the PIN went into the database in the clear";
    EXPECT_FALSE(await(rig->db->get(QStringLiteral("settings"), QStringLiteral("kioskPin"))));
    rig->print->dispose();
    rig->print.reset();
    rig->startPrinting();
    EXPECT_TRUE(await(rig->print->verifyKioskPin(QStringLiteral("246813"))));
    EXPECT_FALSE(await(rig->print->verifyKioskPin(QStringLiteral("7086"))));
}
