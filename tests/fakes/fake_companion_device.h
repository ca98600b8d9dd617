#pragma once

// A local stand-in for a companion capture device: "print-connection", "print" with its
// cursor, "photo" by address and "event".

#include "fakes/fake_http_server.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <nlohmann/json.hpp>

#include <vector>

namespace halvex::fakes {

class FakeCompanionDevice : public QObject
{
    Q_OBJECT
public:
    using Json = nlohmann::ordered_json;

    explicit FakeCompanionDevice(QObject *parent = nullptr);

    [[nodiscard]] FakeHttpServer &server() { return m_server; }
    [[nodiscard]] QString host() const { return QStringLiteral("127.0.0.1"); }
    [[nodiscard]] int port() const { return m_server.port(); }

    // The answer of "event".
    void setEvent(const QString &name, const QString &code, qint64 timestamp = 1);
    // A print request (a photo in its map form); each gets the next cursor value.
    void queuePrint(Json photo);
    // The bytes "photo" answers for an address.
    void addPhotoFile(const QString &address, const QByteArray &bytes, const QByteArray &contentType);
    // Whether "print-connection" answers 200 (else 503).
    void setConnectable(bool connectable) { m_connectable = connectable; }

    [[nodiscard]] qint64 cursor() const { return m_cursor; }

private:
    FakeHttpServer m_server;
    Json m_event;
    std::vector<std::pair<qint64, Json>> m_queue;
    qint64 m_cursor = 1000;
    QHash<QString, QPair<QByteArray, QByteArray>> m_files;
    bool m_connectable = true;
};

} // namespace halvex::fakes
