// The connection's clocks: the header timeout, the idle timer and the body's time allowance
// (HttpLimits::bodyGrace, minBodyRate, bodyDeadline).

#include "server/http/http_connection.h"

#include "platform/log.h"
#include "server/http/http_body_stream.h"
#include "server/http/http_transport.h"

#include <algorithm>
#include <limits>

namespace halvex::http {

void HttpConnection::onBodyDemand()
{
    if (m_state != State::handling || !m_body)
        return;
    if (m_body->cancelled)
        m_closeAfter = true;
    if (m_bodyPausedByServer && m_bodyClock.isValid()) {
        m_bodyPausedByServer = false;
        m_bodyClock.start();
        m_bodyDeadlineClock.start();
        m_bodyBase = m_body->received;
        m_bodyTimer.start(std::min(m_limits.bodyGrace, m_limits.bodyDeadline));
    }
    startBodyClock();
    // Decided in the pump, once the bytes that came are parsed.
    if (m_expectContinue && !m_continueSent)
        m_continueWanted = true;
    schedulePump();
}

bool HttpConnection::idleTimerWanted() const
{
    if (m_state == State::done)
        return false;
    if (m_transport->bytesToWrite() > 0)
        return true;
    switch (m_state) {
    case State::idle:
    case State::draining:
        return true;
    case State::handling:
        return m_body && m_body->waiting > 0 && !m_messageComplete;
    default:
        return false;
    }
}

void HttpConnection::updateTimers()
{
    if (!idleTimerWanted())
        m_idleTimer.stop();
    else if (!m_idleTimer.isActive())
        startIdleClock();
}

void HttpConnection::startIdleClock()
{
    m_lastActivity = std::chrono::steady_clock::now();
    m_idleTimer.start(m_limits.idleTimeout);
}

void HttpConnection::activity()
{
    // Only the time is noted: restarting the timer on every request would cost more than the
    // rest of a small answer's bookkeeping with many connections open. The timer, when it
    // fires, looks at how long it has really been.
    m_lastActivity = std::chrono::steady_clock::now();
}

void HttpConnection::onHeaderTimeout()
{
    if (m_state == State::headers || (m_state == State::idle && m_requestBegun))
        answerAndClose(408);
}

void HttpConnection::onIdleTimeout()
{
    if (!idleTimerWanted())
        return;
    const auto quiet = std::chrono::steady_clock::now() - m_lastActivity;
    if (quiet < m_limits.idleTimeout) {
        m_idleTimer.start(std::chrono::ceil<std::chrono::milliseconds>(m_limits.idleTimeout - quiet));
        return;
    }
    if (m_transport->bytesToWrite() > 0) {
        // The client doesn't take our answer.
        abort();
        return;
    }
    switch (m_state) {
    case State::handling:
        m_closeAfter = true;
        m_parserDead = true;
        if (m_body)
            m_body->fail("Request body timed out", 408);
        break;
    case State::closing:
        break;
    default:
        closeGracefully();
        break;
    }
}

void HttpConnection::startBodyClock()
{
    if (m_bodyClock.isValid() || m_messageComplete || !m_body || m_body->complete || m_body->cancelled)
        return;
    m_bodyClock.start();
    if (!m_bodyDeadlineClock.isValid())
        m_bodyDeadlineClock.start();
    m_bodyBase = m_body->received;
    m_bodyTimer.start(std::min(m_limits.bodyGrace, m_limits.bodyDeadline));
}

void HttpConnection::onBodyTimeout()
{
    if (m_state != State::handling || !m_body || m_messageComplete || m_body->complete || m_body->error
        || m_body->cancelled || m_body->overflow)
        return;
    if (m_body->waiting == 0) {
        // The handler is busy with something else (waiting its turn): the client is not late;
        // its allowance starts again once the handler reads on.
        m_bodyPausedByServer = true;
        m_bodyTimer.start(std::min(m_limits.bodyGrace, m_limits.bodyDeadline));
        return;
    }
    const qint64 rate = std::max<qint64>(m_limits.minBodyRate, 1);
    const qint64 arrived = m_body->received - m_bodyBase;
    const qint64 allowed = qint64(m_limits.bodyGrace.count()) + arrived * 1000 / rate;
    const qint64 elapsed = m_bodyClock.elapsed();
    const qint64 deadlineLeft = qint64(m_limits.bodyDeadline.count()) - m_bodyDeadlineClock.elapsed();
    if (deadlineLeft <= 0) {
        log::debug(QStringLiteral("[HTTP] Request body not complete after %1 s, closing")
                       .arg(m_limits.bodyDeadline.count() / 1000));
        m_closeAfter = true;
        m_parserDead = true;
        m_body->fail("Request body took too long", 408);
        return;
    }
    if (elapsed < allowed) {
        m_bodyTimer.start(int(std::min<qint64>({allowed - elapsed, deadlineLeft, std::numeric_limits<int>::max()})));
        return;
    }
    if (m_body->pending.size() >= kBodyBuffer) {
        // The handler is not reading: the client waits for us, not we for it.
        m_bodyClock.start();
        m_bodyBase = m_body->received;
        m_bodyTimer.start(int(std::min<qint64>(m_limits.bodyGrace.count(), deadlineLeft)));
        return;
    }
    log::debug(QStringLiteral("[HTTP] Request body too slow (%1 bytes in %2 s), closing")
                   .arg(arrived)
                   .arg(elapsed / 1000));
    m_closeAfter = true;
    m_parserDead = true;
    m_body->fail("Request body too slow", 408);
}

} // namespace halvex::http
