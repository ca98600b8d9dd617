#pragma once

// Checking the web PIN against its stored digest without stalling the event loop. A digest
// takes a few hundred milliseconds of a core to verify, so it is verified on the worker pool,
// one entry at a time (the guard against guessing then counts each wrong PIN before the next
// is tried), and the PIN last set or matched is remembered for this run, in memory only: every
// later request that offers it costs nothing.

#include "models/pin_digest.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include <coroutine>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace halvex {

// A task waiting for the turn, as the check keeps it.
struct TurnWaiter {
    std::coroutine_handle<> handle;
    // The task is gone (its frame destroyed while it waited).
    bool gone = false;
};

class WebPinCheck : public QObject
{
    Q_OBJECT

public:
    // digest() answers the PIN's current digest, none while no PIN is set.
    explicit WebPinCheck(std::function<std::optional<PinDigest>()> digest);

    [[nodiscard]] bool isSet() const;
    // Whether the entry is the PIN remembered for the current digest (no verification).
    [[nodiscard]] bool isKnown(const QString &entry) const;
    // The PIN of the digest, known without a verification (it was just set).
    void know(const QString &pin, const PinDigest &digest);

    // The one verification under way; a second waits for it to end.
    class Turn
    {
    public:
        Turn() = default;
        explicit Turn(WebPinCheck *check) : m_check(check) {}
        Turn(Turn &&other) noexcept : m_check(other.m_check) { other.m_check = nullptr; }
        Turn &operator=(Turn &&other) noexcept;
        Turn(const Turn &) = delete;
        ~Turn();

    private:
        void end();
        QPointer<WebPinCheck> m_check;
    };
    // co_await check.takeTurn(): the turn, once the verification before has ended (first
    // come, first served).
    class TurnWait
    {
    public:
        explicit TurnWait(WebPinCheck *check) : m_check(check) {}
        ~TurnWait();
        bool await_ready();
        void await_suspend(std::coroutine_handle<> handle);
        Turn await_resume();

    private:
        QPointer<WebPinCheck> m_check;
        std::shared_ptr<TurnWaiter> m_waiter;
    };
    [[nodiscard]] TurnWait takeTurn() { return TurnWait(this); }

    // Whether the entry is the PIN, verified on the worker pool; a match is remembered. A PIN
    // set while the verification ran is not matched by it.
    [[nodiscard]] QCoro::Task<bool> verify(QString entry);

private:
    struct Known {
        QString pin;
        PinDigest digest;
    };

    std::function<std::optional<PinDigest>()> m_digest;
    std::optional<Known> m_known;
    // Hands the turn to the next waiter, or frees it.
    void passTurn();

    bool m_verifying = false;
    std::deque<std::shared_ptr<TurnWaiter>> m_waiting;
};

} // namespace halvex
