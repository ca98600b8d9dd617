#pragma once

// One client connection: parses requests as bytes arrive, runs the handler for each in turn and
// writes the answers in order. Used by HttpServer; tests and the fuzzer drive it over a
// MemoryTransport. Its parts: the pump and the connection's ends (http_connection.cpp), reading
// requests (http_connection_reading.cpp), writing answers (http_connection_writing.cpp) and the
// clocks (http_connection_timers.cpp).

#include "server/http/http_handler.h"
#include "server/http/http_limits.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <http_parser.h>

#include <QHostAddress>

#include <chrono>

#include <memory>
#include <optional>

class QTcpSocket;

namespace halvex::http {

class HttpBodyStream;
class HttpTransport;

class HttpConnection : public QObject
{
    Q_OBJECT

public:
    // Takes ownership of the transport.
    HttpConnection(HttpTransport *transport, std::shared_ptr<Handler> handler, const HttpLimits &limits,
                   QObject *parent = nullptr);
    ~HttpConnection() override;

    // Ends the connection now; running handlers find it gone.
    void abort();
    [[nodiscard]] bool isFinished() const { return m_state == State::done; }
    [[nodiscard]] HttpTransport *transport() const { return m_transport; }
    // Waiting for the client's next request (or its first): nothing of a request has arrived
    // and nothing is being answered, so closing it loses nothing.
    [[nodiscard]] bool isIdle() const;
    // When the connection last became idle (steady clock).
    [[nodiscard]] std::chrono::steady_clock::time_point idleSince() const { return m_idleSince; }
    // While the client is still sending a request's header or body: when that request began.
    [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> sendingSince() const;
    // The client's address (an IPv4-mapped IPv6 address as IPv4).
    [[nodiscard]] QHostAddress clientAddress() const;

    // Frames an answer for the wire (public for tests).
    static QByteArray frame(const HttpResponse &response, bool head, bool close, bool keepAliveHeader);

signals:
    // The connection is over; the owner may delete it (later).
    void finished();
    // A handler took the socket over; the receiver owns it from now on.
    void takenOver(QTcpSocket *socket);
    // A final answer went out (for checks that read the wire: a HEAD answer has no body).
    void answered(int status, bool head);

private:
    // Read-ahead of client bytes that the parser has not taken yet (pipelined requests).
    static constexpr qint64 kInputBuffer = 64 * 1024;
    // Body bytes kept for a handler that has not read them yet; beyond it the client waits.
    static constexpr qint64 kBodyBuffer = 256 * 1024;
    // Answers not yet taken by the client; beyond it no further pipelined request is read.
    static constexpr qint64 kWriteBuffer = 1024 * 1024;

    enum class State { idle, headers, handling, draining, closing, done };
    struct Callbacks;
    friend struct Callbacks;

    // The pump and the connection's ends (http_connection.cpp).
    void schedulePump();
    void pump();
    void step();
    bool canFeed() const;
    void startHandler();
    void handlerFinished(quint64 sequence, HttpResponse response);
    void nextRequest();
    void closeGracefully();
    void onTransportDisconnected();
    QTcpSocket *takeOver();
    // Reading requests (http_connection_reading.cpp).
    void feed();
    // Whether the body's next bytes go straight from the socket into its reader's buffer: a
    // reader waits with room in its buffer, and nothing read before is left to parse.
    bool bodyGoesInPlace() const;
    void readBodyInPlace();
    void afterParse(http_errno error, const QByteArray &head);
    void onHeadersComplete();
    void onMessageComplete();
    static int errorStatusFor(http_errno error, const QByteArray &head);
    // Writing answers (http_connection_writing.cpp).
    void sendResponse();
    void sendContinueIfWaited();
    void write(const QByteArray &data);
    void answerAndClose(int status);
    // The clocks (http_connection_timers.cpp).
    void onBodyDemand();
    bool idleTimerWanted() const;
    void updateTimers();
    void startIdleClock();
    void activity();
    void onHeaderTimeout();
    void onIdleTimeout();
    void startBodyClock();
    void onBodyTimeout();

    friend QCoro::Task<void> runHandler(std::shared_ptr<Handler>, HttpRequest, QPointer<HttpConnection>,
                                        quint64);

    HttpTransport *m_transport;
    std::shared_ptr<Handler> m_handler;
    HttpLimits m_limits;
    http_parser m_parser;
    QByteArray m_in;
    State m_state = State::idle;
    bool m_pumpQueued = false;
    bool m_pumping = false;
    bool m_pumpAgain = false;
    bool m_parserDead = false;
    bool m_writing = false;
    bool m_wakeBody = false;   // the body changed during the last feed
    // While the parser runs over bytes read into the reader's buffer: where the next body byte
    // belongs there (a chunk's framing before it is closed up).
    char *m_intoAt = nullptr;
    bool m_requestBegun = false;  // bytes of the next request (blank lines too) have been read
    std::chrono::steady_clock::time_point m_idleSince = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point m_requestSince = m_idleSince;  // first byte of the request

    // The request being read.
    QByteArray m_head;
    QByteArray m_url;
    QByteArray m_field;
    QByteArray m_value;
    bool m_inValue = false;
    HttpHeaders m_headers;
    qint64 m_headerBytes = 0;
    int m_fail = 0;
    bool m_headersDone = false;
    bool m_messageDone = false;

    // The request being answered.
    HttpRequest m_request;
    std::shared_ptr<HttpBodyStream> m_body;
    bool m_messageComplete = false;
    bool m_keepAlive = true;
    bool m_http10 = false;
    bool m_isHead = false;
    bool m_upgrade = false;
    bool m_expectContinue = false;
    bool m_continueSent = false;
    bool m_continueWanted = false;  // a reader asked; the pump decides on "100 Continue"
    bool m_closeAfter = false;
    qint64 m_drained = 0;
    quint64 m_sequence = 0;
    std::optional<HttpResponse> m_response;

    QTimer m_headerTimer;
    // Runs while the connection may go idle; activity only notes the time (m_lastActivity).
    QTimer m_idleTimer;
    std::chrono::steady_clock::time_point m_lastActivity;
    // The body's time allowance (HttpLimits::bodyGrace, minBodyRate), from the first read on.
    QTimer m_bodyTimer;
    QElapsedTimer m_bodyClock;
    QElapsedTimer m_bodyDeadlineClock;  // from the first read; wound back only after a pause of ours
    bool m_bodyPausedByServer = false;  // a check found the handler not reading
    qint64 m_bodyBase = 0;  // body bytes that had arrived when the clock (re)started
};

} // namespace halvex::http
