/*
 * Serves a companion device's answers from state that a test sets beforehand or changes between
 * requests. Print requests are kept in a queue with rising positions, and a client polls with the
 * last position it saw to get the newer ones. Reading does not empty the queue, so an older cursor
 * gets the same requests again.
 */
#include "fakes/fake_companion_device.h"

namespace halvex::fakes {

FakeCompanionDevice::FakeCompanionDevice(QObject *parent)
    : QObject(parent)
{
    m_server.route("GET", QStringLiteral("/print-connection"), [this](const HttpRequest &) {
        return m_connectable ? HttpResponse::json(R"({"ok":true})") : HttpResponse::json(R"({"ok":false})", 503);
    });
    m_server.route("GET", QStringLiteral("/event"), [this](const HttpRequest &) {
        // The event is null until setEvent() is called, which gives 404.
        if (m_event.is_null())
            return HttpResponse::json(R"({"error":"no event"})", 404);
        return HttpResponse::json(QByteArray::fromStdString(m_event.dump()));
    });
    m_server.route("GET", QStringLiteral("/print"), [this](const HttpRequest &r) {
        const QString since = r.query.queryItemValue(QStringLiteral("timestamp"));
        // The cursor starts at 1000, so a client that sends no timestamp, read as 0, gets the
        // whole queue.
        const qint64 cursor = since.isEmpty() ? 0 : since.toLongLong();
        Json requests = Json::array();
        for (const auto &[position, photo] : m_queue) {
            // After two prints the positions are 1001 and 1002: a client sending 1001 gets the
            // second one and the new cursor 1002.
            if (position > cursor)
                requests.push_back(photo);
        }
        Json answer = Json::object();
        answer["timestamp"] = m_cursor;
        answer["requests"] = requests;
        return HttpResponse::json(QByteArray::fromStdString(answer.dump()));
    });
    m_server.route("GET", QStringLiteral("/photo"), [this](const HttpRequest &r) {
        // Fully decoded, since the address is compared as plain text with the one given to
        // addPhotoFile().
        const QString address = r.query.queryItemValue(QStringLiteral("address"), QUrl::FullyDecoded);
        const auto file = m_files.constFind(address);
        if (file == m_files.constEnd())
            return HttpResponse::json(R"({"error":"no such photo"})", 404);
        return HttpResponse::text(file->first, file->second);
    });
}

void FakeCompanionDevice::setEvent(const QString &name, const QString &code, qint64 timestamp)
{
    m_event = Json::object();
    m_event["name"] = name.toStdString();
    m_event["code"] = code.toStdString();
    m_event["timestamp"] = timestamp;
}

void FakeCompanionDevice::queuePrint(Json photo)
{
    // Raised before use, so the first request gets 1001. A "timestamp" the caller put in the photo
    // is kept, but the filter goes by the queue position.
    ++m_cursor;
    // The device's cursor of a request is its position in the queue.
    if (!photo.contains("timestamp"))
        photo["timestamp"] = m_cursor;
    m_queue.emplace_back(m_cursor, std::move(photo));
}

void FakeCompanionDevice::addPhotoFile(const QString &address, const QByteArray &bytes, const QByteArray &contentType)
{
    m_files.insert(address, {bytes, contentType});
}

} // namespace halvex::fakes
