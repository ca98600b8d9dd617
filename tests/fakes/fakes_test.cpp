// The local cloud service and companion device answer the photo calls as the real peers
// must: the cloud keeps only photos updated after the cursor and of the asked types; the
// device lists the requests after its cursor and serves each photo's bytes.

#include "fake_cloud_service.h"
#include "fake_companion_device.h"
#include "support/test_env.h"
#include "platform/utils.h"

#include <QNetworkAccessManager>
#include <QUrlQuery>
#include <gtest/gtest.h>

using namespace halvex;
using namespace halvex::test;
using halvex::fakes::FakeCloudService;
using halvex::fakes::FakeCompanionDevice;
using Json = nlohmann::ordered_json;

namespace {

HttpAnswer get(QNetworkAccessManager &nam, const QUrl &url, const QByteArray &token = {})
{
    QNetworkRequest request = makeNetworkRequest(url, 3000, false);
    // Without a token the header is left out altogether, which is how the test asks as a client
    // that is not signed in.
    if (!token.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + token);
    return await(sendRequest(nam, request, "GET"));
}

QStringList ids(const HttpAnswer &answer)
{
    // Keeps the order of the answer, so comparing with a list checks the sorting as well as the
    // choice of photos.
    QStringList out;
    const Json json = Json::parse(answer.body.toStdString());
    for (const auto &p : json["data"])
        out << QString::number(p["id"].get<int>());
    return out;
}

} // namespace

TEST(Fakes, CloudPhotosAfterTheCursor)
{
    FakeCloudService cloud;
    cloud.addAccount(QStringLiteral("a@b.c"), QStringLiteral("pw"));
    cloud.addEvent(Json::parse(R"({"eventcode":"gala","name":"Gala"})"));
    // Photos 1 and 2 lie one microsecond apart and photo 3 is an hour later but a video, so the
    // time and type filters can be told apart.
    const char *photos[] = {
        R"({"id":1,"imageUrl":"u1","thumbUrl":"t","file_id":"f1","imagetype":"photo","updated_at":"2024-05-01T10:00:00.000000Z","metadata":{}})",
        R"({"id":2,"imageUrl":"u2","thumbUrl":"t","file_id":"f2","imagetype":"layout","updated_at":"2024-05-01T10:00:00.000001Z","metadata":{}})",
        R"({"id":3,"imageUrl":"u3","thumbUrl":"t","file_id":"f3","imagetype":"video","updated_at":"2024-05-01T11:00:00.000000Z","metadata":{}})",
    };
    for (const char *p : photos)
        cloud.addPhoto(QStringLiteral("gala"), Json::parse(p));

    QNetworkAccessManager nam;
    QUrl login = QUrl(cloud.baseUrl() + QStringLiteral("/api/v5/devices/login"));
    QNetworkRequest request = makeNetworkRequest(login, 3000, false);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));
    const HttpAnswer signedIn = await(sendRequest(nam, request, "POST", "email=a%40b.c&password=pw&name=Halvex&device_id=d"));
    // Stops the test here on failure, since the token read next exists only in a successful
    // answer.
    ASSERT_EQ(signedIn.status, 200);
    const QByteArray token = QByteArray::fromStdString(Json::parse(signedIn.body.toStdString())["access_token"].get<std::string>());

    QUrl url(cloud.baseUrl() + QStringLiteral("/api/events/gala/photos"));
    QUrlQuery q;
    q.addQueryItem(QStringLiteral("limit"), QStringLiteral("999"));
    q.addQueryItem(QStringLiteral("filter[0]"), QStringLiteral("imagetype,oneOf,photo,ai-photo,layout"));
    url.setQuery(q);
    // The same URL without a token must be refused before the filters matter.
    EXPECT_EQ(get(nam, url).status, 401);
    // The type filter alone drops the video and keeps the photo and the layout.
    EXPECT_EQ(ids(get(nam, url, token)), QStringList({"1", "2"}));
    // The cursor has milliseconds, the photos microseconds. Photo 1 equals the cursor and must go,
    // photo 2 is 0.000001 s later and must stay; a comparison cut to milliseconds would lose both.
    q.addQueryItem(QStringLiteral("filter[1]"), QStringLiteral("updated_at,isGreater,2024-05-01T10:00:00.000Z"));
    // Encodes everything reserved except = and &, so filter[1] is written as filter%5B1%5D and
    // commas as %2C. The service must therefore decode the keys as well as the values.
    url.setQuery(QString::fromLatin1(QUrl::toPercentEncoding(q.toString(QUrl::FullyDecoded), "=&")));
    EXPECT_EQ(ids(get(nam, url, token)), QStringList({"2"}));
}

TEST(Fakes, DeviceRequestsAfterItsCursor)
{
    FakeCompanionDevice device;
    device.queuePrint(Json::parse(R"({"id":"a","file_id":"a","address":"/DCIM/a.jpg"})"));
    // Taken between the two prints, so that it separates them: "a" is not after it, "b" is.
    const qint64 afterFirst = device.cursor();
    device.queuePrint(Json::parse(R"({"id":"b","file_id":"b","address":"/DCIM/b.jpg"})"));
    device.addPhotoFile(QStringLiteral("/DCIM/b.jpg"), "JPEGBYTES", "image/jpeg");

    QNetworkAccessManager nam;
    const QString base = QStringLiteral("http://%1:%2").arg(device.host()).arg(device.port());
    EXPECT_EQ(get(nam, QUrl(base + QStringLiteral("/print-connection"))).status, 200);
    const Json all = Json::parse(get(nam, QUrl(base + QStringLiteral("/print"))).body.toStdString());
    EXPECT_EQ(all["requests"].size(), 2u);
    // The answer's timestamp is what a client sends as its next cursor, so it must match the
    // device's own.
    EXPECT_EQ(all["timestamp"], device.cursor());
    // Asking with the earlier cursor must leave out "a", which was already listed at that point.
    const Json later = Json::parse(
        get(nam, QUrl(base + QStringLiteral("/print?timestamp=%1").arg(afterFirst))).body.toStdString());
    // An assert, because the next line reads element 0.
    ASSERT_EQ(later["requests"].size(), 1u);
    EXPECT_EQ(later["requests"][0]["id"], "b");

    QUrl photo(base + QStringLiteral("/photo"));
    // The slashes of the path travel as %2F, so the device has to decode the address before it
    // looks up the file.
    photo.setQuery(QStringLiteral("address=%2FDCIM%2Fb.jpg"));
    const HttpAnswer bytes = get(nam, photo);
    EXPECT_EQ(bytes.body, "JPEGBYTES");
    EXPECT_EQ(bytes.header("content-type"), "image/jpeg");
    // The same request was answered with 200 above, so the 503 comes from this switch alone.
    device.setConnectable(false);
    EXPECT_EQ(get(nam, QUrl(base + QStringLiteral("/print-connection"))).status, 503);
}
