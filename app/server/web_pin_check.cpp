/*
 * Answers whether an entry is the current PIN and hands out the turn that keeps verifications in
 * sequence. Awaiting takeTurn() gives a Turn; ending that Turn, by destruction or assignment,
 * passes it to the oldest waiter still alive. verify() takes no turn itself, so a caller that
 * needs the sequence holds one around it. A match goes through know() into the single remembered
 * pair that isKnown() compares.
 */
#include "server/web_pin_check.h"

#include "platform/worker_pool.h"


namespace halvex {

WebPinCheck::WebPinCheck(std::function<std::optional<PinDigest>()> digest) : m_digest(std::move(digest)) {}

bool WebPinCheck::isSet() const
{
    return m_digest && m_digest().has_value();
}

bool WebPinCheck::isKnown(const QString &entry) const
{
    if (!m_known || entry.isEmpty() || entry != m_known->pin)
        return false;
    // Read anew: after a PIN change the remembered text may still equal the entry, but its digest
    // no longer does.
    const std::optional<PinDigest> current = m_digest ? m_digest() : std::nullopt;
    return current && *current == m_known->digest;
}

void WebPinCheck::know(const QString &pin, const PinDigest &digest)
{
    Known known;
    known.pin = pin;
    known.digest = digest;
    m_known = std::move(known);
}

WebPinCheck::Turn &WebPinCheck::Turn::operator=(Turn &&other) noexcept
{
    if (this != &other) {
        end();
        m_check = other.m_check;
        other.m_check = nullptr;
    }
    return *this;
}

WebPinCheck::Turn::~Turn()
{
    end();
}

void WebPinCheck::Turn::end()
{
    if (!m_check)
        return;
    m_check->passTurn();
    m_check = nullptr;
}

void WebPinCheck::passTurn()
{
    // m_verifying stays true during a handover, so a newcomer queues instead of slipping in first.
    while (!m_waiting.empty()) {
        std::shared_ptr<TurnWaiter> next = m_waiting.front();
        m_waiting.pop_front();
        if (next->gone)
            continue;
        // Resumed from the event loop, not from inside the task that ends its turn.
        QMetaObject::invokeMethod(
            this,
            [this, next] {
                // The waiter can be destroyed between the queuing and this call; the turn then
                // moves on.
                if (next->gone)
                    passTurn();
                else
                    next->handle.resume();
            },
            Qt::QueuedConnection);
        return;
    }
    m_verifying = false;
}

WebPinCheck::TurnWait::~TurnWait()
{
    // Its coroutine handle dangles from here on, so passTurn() must not resume it.
    if (m_waiter)
        m_waiter->gone = true;
}

bool WebPinCheck::TurnWait::await_ready()
{
    // Without a check there is nothing to wait for: await_resume() then gives an empty Turn.
    if (!m_check || m_check->m_verifying)
        return !m_check;
    m_check->m_verifying = true;
    return true;
}

void WebPinCheck::TurnWait::await_suspend(std::coroutine_handle<> handle)
{
    m_waiter = std::make_shared<TurnWaiter>();
    m_waiter->handle = handle;
    m_check->m_waiting.push_back(m_waiter);
}

WebPinCheck::Turn WebPinCheck::TurnWait::await_resume()
{
    // Resumed with the turn handed over: it is this task's now.
    m_waiter.reset();
    return m_check ? Turn(m_check.data()) : Turn();
}

QCoro::Task<bool> WebPinCheck::verify(QString entry)
{
    QPointer<WebPinCheck> self(this);
    const std::optional<PinDigest> digest = m_digest ? m_digest() : std::nullopt;
    if (!digest || entry.isEmpty())
        co_return false;
    const PinDigest against = *digest;
    QCoro::Task<bool> checking = onWorkerPool([against, entry] { return against.matches(entry); });
    const bool matched = co_await std::move(checking);
    if (!self || !matched)
        co_return false;
    // The PIN may have changed during the wait, which voids the match.
    const std::optional<PinDigest> now = m_digest ? m_digest() : std::nullopt;
    if (!now || !(*now == against))
        co_return false;
    know(entry, against);
    co_return true;
}

} // namespace halvex
