#pragma once

// Raw HTTP over a real loopback socket.

#include "http_response_parser.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QTcpSocket>

#include <chrono>
#include <memory>

namespace halvex::http::test {

class RawClient
{
public:
    // `from` picks the client's own address (127.0.0.2 is a second client on loopback).
    explicit RawClient(quint16 port, const QHostAddress &address = QHostAddress(QHostAddress::LocalHost),
                       const QHostAddress &from = {});
    ~RawClient();

    [[nodiscard]] bool isConnected() const;
    void send(const QByteArray &data);
    // Waits until `count` complete responses (1xx included) have arrived; answers them.
    QList<ParsedResponse> responses(int count, const QList<bool> &headRequests = {},
                                    std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Waits until the server closes the connection.
    bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Everything received so far.
    [[nodiscard]] QByteArray received();
    QTcpSocket &socket() { return *m_socket; }

private:
    void pull();

    std::unique_ptr<QTcpSocket> m_socket;
    QByteArray m_received;
    bool m_closed = false;
};

} // namespace halvex::http::test
