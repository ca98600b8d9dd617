// The value types of the photo sources: their map and JSON forms, equality and text forms,
// and the shared validators for names and addresses that come from outside.

#include "models/auth_state.h"
#include "models/cloud_autoprint_config.h"
#include "models/device.h"
#include "models/event.h"
#include "models/iso_time.h"
#include "models/photo.h"
#include "models/size_override.h"
#include "models/user.h"
#include "platform/utils.h"

#include <QDir>
#include <QNetworkRequest>
#include <gtest/gtest.h>

using namespace halvex;
using Json = db::Json;

namespace {

// Builds a fresh record on each call, so a test can change or erase members without touching
// another row. It leaves out the source, timestamp and path, which lets tests see their defaults.
Json minimalPhoto()
{
    return Json::parse(R"({"id":"p1","file_id":"f1","address":"/a.jpg","strip":false,"copies":1,
                           "width":1200,"height":1800,"eventcode":"ev"})");
}

} // namespace

// --- Photo -----------------------------------------------------------------------------------

TEST(PhotoModel, ReadsLooseValuesAsTheSourcesSendThem)
{
    // Each row changes one member but states all three results, so a value that leaked into
    // another field would be noticed.
    struct Case {
        const char *member;
        Json value;
        bool strip;
        int copies;
        PhotoSource source;
    };
    // Text is read narrowly: "1" means true for strip, but "true" means false. Copies may arrive
    // as digits in a string. A source may be a name or a number, with 1 giving cloud, and null
    // falls back to the same default as an absent source.
    const Case cases[] = {
        {"strip", "1", true, 1, PhotoSource::vantalink},
        {"strip", "true", false, 1, PhotoSource::vantalink},
        {"strip", true, true, 1, PhotoSource::vantalink},
        {"copies", "2", false, 2, PhotoSource::vantalink},
        {"source", 1, false, 1, PhotoSource::cloud},
        {"source", "external", false, 1, PhotoSource::external},
        {"source", nullptr, false, 1, PhotoSource::vantalink},
    };
    for (const auto &c : cases) {
        Json map = minimalPhoto();
        // Replaces the member if the base record has it and adds it otherwise, as happens for
        // source.
        map[c.member] = c.value;
        const Photo p = Photo::fromMap(map);
        EXPECT_EQ(p.isStrip, c.strip) << c.member << " " << c.value.dump();
        EXPECT_EQ(p.copies, c.copies) << c.member << " " << c.value.dump();
        EXPECT_EQ(p.source, c.source) << c.member << " " << c.value.dump();
    }
}

TEST(PhotoModel, RejectsRecordsThatBreakTheRules)
{
    // These mark where the leniency ends. strip takes true or "1" but not the number 1, and "2"
    // passes for copies but not for last_print_copies. Unknown source names and numbers throw
    // instead of falling back to the default, and a width with a fraction is not rounded.
    const std::pair<const char *, Json> cases[] = {
        {"id", nullptr},        {"file_id", 7},           {"eventcode", nullptr}, {"copies", "two"},
        {"width", 1.5},         {"source", "printer"},    {"source", 9},          {"strip", 1},
        {"path", 3},            {"last_print_copies", "2"},
    };
    for (const auto &[member, value] : cases) {
        Json map = minimalPhoto();
        map[member] = value;
        EXPECT_THROW(Photo::fromMap(map), PhotoFormatError) << member << " " << value.dump();
    }
    Json noAddress = minimalPhoto();
    // Erasing tests a missing key, which is a different case from the null values in the table.
    noAddress.erase("address");
    EXPECT_THROW(Photo::fromMap(noAddress), PhotoFormatError);
}

TEST(PhotoModel, DefaultsForAbsentMembers)
{
    // The clock is read before and after the parse, so a defaulted timestamp must fall between the
    // two readings without the test knowing its exact value.
    const qint64 before = nowMicros();
    const Photo p = Photo::fromMap(minimalPhoto());
    EXPECT_GE(p.timestamp, before);
    EXPECT_LE(p.timestamp, nowMicros());
    // This holds for a null and for an empty string alike, since QString compares them as equal.
    EXPECT_EQ(p.imageType, QString());
    EXPECT_FALSE(p.path);
    EXPECT_FALSE(p.file());
    EXPECT_EQ(p.source, PhotoSource::vantalink);
}

TEST(PhotoModel, WritesTheStoredFormInItsOrder)
{
    Photo p = Photo::fromMap(minimalPhoto());
    p.timestamp = 42;
    p.imageType = QStringLiteral("layout");
    p.source = PhotoSource::cloud;
    Json map = p.toMap();
    // The keys are collected before any lookup with [], because that operator adds a missing key
    // to a non-const JSON object with a null value. The check of "path" for null would pass even
    // if toMap had left it out; only the key list proves that it was written.
    std::vector<std::string> keys;
    for (const auto &item : map.items())
        keys.push_back(item.key());
    // The order is not alphabetical, so it depends on a JSON type that keeps insertion order. The
    // last_print and last_reprint members are missing while unset, unlike path, which is written
    // as null.
    const std::vector<std::string> expected = {"id",        "file_id",   "address",    "strip",  "copies", "width",
                                               "height",    "eventcode", "timestamp",  "image_type", "source", "path"};
    EXPECT_EQ(keys, expected);
    EXPECT_TRUE(map["path"].is_null());
    EXPECT_EQ(map["source"], "cloud");
    // Reading accepts "1" for strip, but writing yields a real boolean.
    EXPECT_TRUE(map["strip"].is_boolean());

    p.path = QStringLiteral("/x/y.jpg");
    p.lastPrintTimestamp = 5;
    p.lastPrintCopies = 2;
    p.lastPrintSize = QStringLiteral("4x6");
    p.lastPrintMode = QStringLiteral("strip");
    p.lastReprintTimestamp = 6;
    p.lastReprintCopies = 3;
    map = p.toMap();
    EXPECT_EQ(map["path"], "/x/y.jpg");
    EXPECT_EQ(map["last_reprint_copies"], 3);
    EXPECT_EQ(map["last_print_mode"], "strip");
    // The fields are compared one by one because == on photos looks at the id alone and would pass
    // even if the rest were lost.
    const Photo back = Photo::fromMap(map);
    EXPECT_EQ(back.lastPrintSize, p.lastPrintSize);
    EXPECT_EQ(back.lastReprintTimestamp, p.lastReprintTimestamp);
    EXPECT_EQ(back.path, p.path);
    EXPECT_EQ(back.timestamp, 42);
}

TEST(PhotoModel, EqualityIsTheIdAlone)
{
    Photo a = Photo::fromMap(minimalPhoto());
    Photo b = a;
    // A changed file or copy count leaves two photos equal, so code that needs to notice such an
    // update must compare those fields itself.
    b.fileId = QStringLiteral("other");
    b.copies = 9;
    EXPECT_EQ(a, b);
    b.id = QStringLiteral("p2");
    EXPECT_NE(a, b);
}

// --- Event -----------------------------------------------------------------------------------

TEST(EventModel, MapAndCloudForms)
{
    // lastPhoto is stored as milliseconds since the epoch. The record has no photo count, which
    // reads as 0 and is then written out explicitly.
    const Event e = Event::fromMap(Json::parse(R"({"eventcode":"gala","name":"Gala","lastPhoto":1700000000000})"));
    EXPECT_EQ(e.photos, 0);
    EXPECT_EQ(e.lastPhoto.toMSecsSinceEpoch(), 1700000000000);
    const Json map = e.toMap();
    EXPECT_EQ(map.dump(), R"({"eventcode":"gala","name":"Gala","photos":0,"lastPhoto":1700000000000})");
    // Unlike the photo count, lastPhoto has no default, and a name of the wrong type is refused,
    // not converted.
    EXPECT_THROW(Event::fromMap(Json::parse(R"({"eventcode":"gala","name":"Gala"})")), std::invalid_argument);
    EXPECT_THROW(Event::fromMap(Json::parse(R"({"eventcode":"gala","name":1,"lastPhoto":1})")), std::invalid_argument);

    // The cloud form uses other member names: photos_count fills photos and end_date fills
    // lastPhoto, parsed from ISO text instead of a number.
    const Event cloud = Event::fromCloudMap(
        Json::parse(R"({"eventcode":"c1","name":"Cloud","photos_count":12,"end_date":"2024-05-01T10:00:00.000000Z"})"));
    EXPECT_EQ(cloud.photos, 12);
    // Both sides are in UTC, so the result does not depend on the time zone of the machine running
    // the test.
    EXPECT_EQ(cloud.lastPhoto.toUTC(), QDateTime(QDate(2024, 5, 1), QTime(10, 0), Qt::UTC));
    EXPECT_THROW(Event::fromCloudMap(Json::parse(R"({"eventcode":"c1","name":"x","end_date":"soon"})")),
                 std::invalid_argument);
    EXPECT_THROW(CloudEventResponse::fromMap(Json::parse(R"({"eventcode":"c1","name":"x"})")), std::invalid_argument);
}

// --- Session and user ------------------------------------------------------------------------

TEST(AuthStateModel, ReadsTheSignInAnswer)
{
    const AuthState s = AuthState::fromJson(Json::parse(R"({"access_token":"t"})"));
    EXPECT_EQ(s.accessToken, QStringLiteral("t"));
    EXPECT_TRUE(s.scopes.isEmpty());
    EXPECT_FALSE(s.expiresAt);

    // Text that is no date only leaves the expiry empty and keeps the token. A number in the same
    // place throws, as the last row of the bad list below shows.
    const AuthState noDate = AuthState::fromJson(Json::parse(R"({"access_token":"t","expires_at":"no date"})"));
    EXPECT_FALSE(noDate.expiresAt);
    EXPECT_TRUE(noDate.accessToken);

    const AuthState full = AuthState::fromJson(
        Json::parse(R"({"access_token":"t","scopes":["a","b"],"expires_at":"2030-01-01T00:00:00Z"})"));
    EXPECT_EQ(full.scopes, QStringList({QStringLiteral("a"), QStringLiteral("b")}));
    // The stored form has no access token, unlike the JSON used for the round trip below. The
    // expiry gains milliseconds, so "00:00:00Z" is written as "00:00:00.000Z".
    EXPECT_EQ(full.toStoredJson().dump(), R"({"scopes":["a","b"],"expires_at":"2030-01-01T00:00:00.000Z"})");
    EXPECT_EQ(AuthState::fromJson(full.toJson()), full);

    // The scopes fail in two ways: as plain text instead of a list, and as a list holding a
    // number, so the elements are checked as well as the container.
    for (const char *bad : {R"({"access_token":5})", R"({"scopes":"a"})", R"({"scopes":[1]})", R"({"expires_at":3})"})
        EXPECT_THROW(AuthState::fromJson(Json::parse(bad)), std::invalid_argument) << bad;
}

TEST(UserModel, ChecksTheTypesOfWhatItDrops)
{
    // Members whose values are not asserted below still have to parse. created_at only has to be
    // text, not a real date, isMasterAdmin may be null, and current_team_id takes even an object.
    const User u = User::fromJson(Json::parse(
        R"({"id":7,"name":"Ann","email":"a@b.c","isMasterAdmin":null,"created_at":"not a date",
            "features":[{"name":"x"}],"roles":["admin"],"current_team_id":{"any":"thing"}})"));
    EXPECT_EQ(u.id, 7);
    EXPECT_EQ(u.name, QStringLiteral("Ann"));
    EXPECT_EQ(u.email, QStringLiteral("a@b.c"));
    // The id "7" is refused and not converted, which is stricter than the copies of a photo. A
    // feature without a name fails too, so the checks reach inside list elements.
    for (const char *bad : {R"({"id":"7"})", R"({"isMasterAdmin":"yes"})", R"({"phone":5})",
                            R"({"features":[{"title":"x"}]})", R"({"roles":[1]})", R"({"permissions":"all"})",
                            R"({"created_at":5})"})
        EXPECT_THROW(User::fromJson(Json::parse(bad)), std::invalid_argument) << bad;
}

// --- Devices and interfaces ------------------------------------------------------------------

TEST(DeviceModel, IdentityIsHostAndPort)
{
    // The id joins the first address and the port, while the name comes from the host name with
    // ".local" removed.
    Device discovered = Device::fromSrvResource({QStringLiteral("studio-cam.local"), 6000},
                                                {QStringLiteral("192.168.1.20")});
    EXPECT_EQ(discovered.id, QStringLiteral("192.168.1.20_6000"));
    EXPECT_EQ(discovered.name, QStringLiteral("studio-cam"));
    EXPECT_TRUE(discovered.autoRemove);
    EXPECT_EQ(discovered.connection, DeviceConnection::wireless);
    EXPECT_FALSE(discovered.isLinkLocal);

    // The id, name and removal flag differ from the discovered device; only host and port agree.
    // Equality with it also shows that discovery stores the IP address as the host, not
    // "studio-cam.local".
    Device manual;
    manual.id = QStringLiteral("manual-192.168.1.20-6000");
    manual.name = QStringLiteral("Booth");
    manual.host = QStringLiteral("192.168.1.20");
    manual.port = 6000;
    manual.autoRemove = false;
    EXPECT_EQ(discovered, manual);
    // Equal devices need equal hashes, so the hash must not draw on the id or name.
    EXPECT_EQ(qHash(discovered), qHash(manual));
    manual.port = 6001;
    EXPECT_NE(discovered, manual);

    EXPECT_EQ(Device::fromSrvResource({QStringLiteral("booth"), 6000}, {QStringLiteral("169.254.3.4")}).name,
              QStringLiteral("booth"));
    EXPECT_TRUE(Device::fromSrvResource({QStringLiteral("booth"), 6000}, {QStringLiteral("169.254.3.4")}).isLinkLocal);
}

TEST(DeviceModel, LinkLocalAndInterfaceTypes)
{
    EXPECT_TRUE(isLinkLocalAddress(QStringLiteral("FE80::1%en0")));
    EXPECT_TRUE(isLinkLocalAddress(QStringLiteral("169.254.10.2")));
    EXPECT_FALSE(isLinkLocalAddress(QStringLiteral("10.169.254.1")));

    // Similar names can fall into different types: en0 is Wi-Fi but en7 is Ethernet, and
    // "Thunderbolt Bridge" is Ethernet while bridge0 is Unknown. The order of the name checks
    // matters for such overlaps.
    const std::pair<const char *, const char *> types[] = {
        {"en0", "Wi-Fi"},       {"en7", "Ethernet"},   {"bridge0", "Unknown"}, {"utun2", "Unknown"},
        {"veth1", "Ethernet"},  {"wlan0", "Wi-Fi"},    {"Thunderbolt Bridge", "Ethernet"},
    };
    for (const auto &[name, type] : types)
        EXPECT_EQ(NetworkInterfaceInfo::typeForName(QString::fromLatin1(name)), QString::fromLatin1(type)) << name;

    // One link-local address is enough to mark the whole interface, even beside an ordinary one.
    const NetworkInterfaceInfo wifi(QStringLiteral("en0"), {QStringLiteral("192.168.1.2"), QStringLiteral("fe80::1")});
    EXPECT_TRUE(wifi.isLinkLocal);
    EXPECT_EQ(wifi.toString(), QStringLiteral("en0 (Wi-Fi): 192.168.1.2, fe80::1 [Link-Local]"));
    // Without addresses the text still ends in a colon and a space, and has no link-local mark.
    EXPECT_EQ(NetworkInterfaceInfo(QStringLiteral("en3"), {}).toString(), QStringLiteral("en3 (Ethernet): "));
}

TEST(DeviceModel, KnownDeviceRecords)
{
    const auto r = KnownDeviceRecord::fromJson(Json::parse(R"({"lastSeen":5,"name":"cam"})"));
    // A record without a port gets 6000, and writing it back makes that default explicit.
    EXPECT_EQ(r.port, 6000);
    EXPECT_EQ(r.name, QStringLiteral("cam"));
    EXPECT_EQ(r.toJson().dump(), R"({"lastSeen":5,"name":"cam","port":6000})");
    EXPECT_FALSE(KnownDeviceRecord::fromJson(Json::parse(R"({"lastSeen":5})")).name);
}

// --- Auto-print rule and size overrides ------------------------------------------------------

TEST(CloudAutoprintConfigModel, ReadsOlderAndOddRecords)
{
    struct Case {
        const char *stored;
        QStringList types;
        int copies;
    };
    const QStringList all = CloudAutoprintConfig::allTypes;
    // additionalCopies falls back to copies when it is absent or null. Other values are brought
    // into range: -1 becomes 0, 1.9 is cut to 1 and the text "3" counts as 0. For the types, an
    // empty list means none, while a missing or non-list value means all. Unknown entries and
    // repeats are dropped, and the stored order is kept.
    const Case cases[] = {
        {R"({"copies":2})", all, 2},
        {R"({"enabledTypes":["photo","video",3],"additionalCopies":-1})", {QStringLiteral("photo")}, 0},
        {R"({"additionalCopies":1.9})", all, 1},
        {R"({"enabledTypes":[],"additionalCopies":null,"copies":4})", {}, 4},
        {R"({"enabledTypes":"photo","additionalCopies":"3"})", all, 0},
        {R"({"enabledTypes":["layout","photo","layout"]})", {QStringLiteral("layout"), QStringLiteral("photo")}, 0},
    };
    for (const auto &c : cases) {
        const auto config = CloudAutoprintConfig::fromMap(Json::parse(c.stored));
        EXPECT_EQ(config.enabledTypes, c.types) << c.stored;
        EXPECT_EQ(config.additionalCopies, c.copies) << c.stored;
    }
    // A null record gives the default configuration instead of an error.
    EXPECT_EQ(CloudAutoprintConfig::fromMap(nullptr), CloudAutoprintConfig());
    // Equality ignores the order of the types, although the stored list keeps it.
    EXPECT_EQ(CloudAutoprintConfig({QStringLiteral("layout"), QStringLiteral("photo")}, 1),
              CloudAutoprintConfig({QStringLiteral("photo"), QStringLiteral("layout")}, 1));
    EXPECT_NE(CloudAutoprintConfig({QStringLiteral("photo")}, 1), CloudAutoprintConfig({QStringLiteral("photo")}, 2));
    // The constructor raises a negative count to 0 just as reading a record does, so neither path
    // yields a negative number of copies.
    EXPECT_EQ(CloudAutoprintConfig({QStringLiteral("photo")}, -3).additionalCopies, 0);
    EXPECT_EQ(CloudAutoprintConfig().toString(),
              QStringLiteral("CloudAutoprintConfig(enabledTypes: {photo, ai-photo, layout}, additionalCopies: 0)"));
    EXPECT_EQ(CloudAutoprintConfig({QStringLiteral("layout")}, 2).toMap().dump(),
              R"({"enabledTypes":["layout"],"additionalCopies":2})");
    EXPECT_EQ(toString(CloudSyncMode::allImages), QStringLiteral("CloudSyncMode.allImages"));
}

TEST(SizeOverrideText, ValidAndInvalidForms)
{
    for (const char *valid : {"1200x1800", "1800x1200:r", "1x1"})
        EXPECT_TRUE(isValidSizeFormat(QString::fromLatin1(valid))) << valid;
    // The separator and the suffix are lower case only, neither side may be zero, empty or
    // negative, and nothing may follow a single ":r".
    for (const char *invalid : {"1200X1800", "1200x", "0x1800", "1200x1800x2", "1200x1800:R", ":r", "", "-5x10",
                                "12 00x1800", "1200x1800:r:r"})
        EXPECT_FALSE(isValidSizeFormat(QString::fromLatin1(invalid))) << invalid;
    // The numbers keep their written order; the suffix only sets the flag and does not swap width
    // and height.
    EXPECT_EQ(parseSizeOverride(QStringLiteral("1800x1200:r")), (SizeOverrideText{1800, 1200, true}));
}

// --- Names and addresses from outside --------------------------------------------------------

TEST(SafePathComponent, RefusesEveryNameThatLeavesItsFolder)
{
    // Backslashes are refused on each platform, not just where they separate folders. The null
    // character is added as a QChar so that it sits inside the string: a C-style reader would stop
    // there and see only "a".
    for (const QString &hostile : {QString(), QStringLiteral("."), QStringLiteral(".."), QStringLiteral("../x"),
                                   QStringLiteral("a/b"), QStringLiteral("/etc"), QStringLiteral("..\\win"),
                                   QStringLiteral("a\\b"), QString(QStringLiteral("a")) + QChar(0) + QStringLiteral("b"),
                                   QStringLiteral("x/..")})
        EXPECT_FALSE(isSafePathComponent(hostile)) << hostile.toStdString();
    // Only the exact names "." and ".." are special, so three dots or a leading dot are accepted.
    for (const QString &fine : {QStringLiteral("gala-2024"), QStringLiteral("..."), QStringLiteral(".hidden"),
                                QStringLiteral("photo 1.jpg"), QStringLiteral("événement")})
        EXPECT_TRUE(isSafePathComponent(fine)) << fine.toStdString();
    // A safe name joined to a folder stays directly inside it.
    const QString joined = QDir::cleanPath(QDir(QStringLiteral("/data/pellora")).filePath(QStringLiteral("...")));
    // cleanPath resolves parent steps first, so the check has meaning: ".." would turn the joined
    // path into "/data", whose parent is "/", while "..." stays an ordinary name.
    EXPECT_EQ(QFileInfo(joined).path(), QStringLiteral("/data/pellora"));
}

TEST(NetworkAddresses, OnlyWebAddressesAndSecureOnesForSecrets)
{
    struct Case {
        const char *url;
        bool web;
        bool secure;
    };
    // Plain http counts as secure only for a loopback host, because that traffic stays on the
    // machine. The last row shows that the whole host must match: 127.0.0.1.example.com merely
    // begins like a loopback address.
    const Case cases[] = {
        {"https://api.example.com/x", true, true},  {"http://api.example.com/x", true, false},
        {"http://127.0.0.1:8080/x", true, true},    {"http://localhost:1/x", true, true},
        {"http://[::1]:9/x", true, true},           {"file:///etc/passwd", false, false},
        {"qrc:/config/config.json", false, false},  {"ftp://example.com/x", false, false},
        {"http://127.0.0.1.example.com/", true, false},
    };
    for (const auto &c : cases) {
        const QUrl url(QString::fromLatin1(c.url));
        EXPECT_EQ(isWebUrl(url), c.web) << c.url;
        EXPECT_EQ(isSecureOrLoopbackUrl(url), c.secure) << c.url;
    }
    // A non-web address is refused even when the last argument is false. With true, plain http to
    // a remote host is refused as well.
    EXPECT_THROW((void)makeNetworkRequest(QUrl(QStringLiteral("file:///etc/passwd")), 1000, false), std::invalid_argument);
    EXPECT_THROW((void)makeNetworkRequest(QUrl(QStringLiteral("http://example.com/")), 1000, true), std::invalid_argument);
    const QNetworkRequest r = makeNetworkRequest(QUrl(QStringLiteral("https://example.com/")), 1234, true);
    EXPECT_EQ(r.transferTimeout(), 1234);
}

TEST(IsoTime, ParsesTheCloudsTimes)
{
    // QDateTime counts in milliseconds, so the factor of 1000 brings the base to the microseconds
    // that parseIsoMicros returns.
    const qint64 base = QDateTime(QDate(2024, 5, 1), QTime(10, 0), Qt::UTC).toMSecsSinceEpoch() * 1000;
    EXPECT_EQ(parseIsoMicros(QStringLiteral("2024-05-01T10:00:00Z")), base);
    // All six fraction digits must survive, which a result held in QDateTime could not do, as it
    // stops at milliseconds.
    EXPECT_EQ(parseIsoMicros(QStringLiteral("2024-05-01T10:00:00.123456Z")), base + 123456);
    // The offset is subtracted: 12:00:00.5 at +02:00 is 10:00:00.5 UTC, and the single digit 5
    // means half a second, or 500000 microseconds, not 5.
    EXPECT_EQ(parseIsoMicros(QStringLiteral("2024-05-01T12:00:00.5+02:00")), base + 500000);
    EXPECT_EQ(parseIsoMicros(QStringLiteral("2024-05-01 10:00:00Z")), base);
    // An impossible month gives an empty result and does not roll over into the next year.
    EXPECT_FALSE(parseIsoMicros(QStringLiteral("2024-13-01T10:00:00Z")));
    EXPECT_FALSE(parseIsoMicros(QStringLiteral("yesterday")));
    EXPECT_FALSE(parseIsoMicros(QString()));
}
