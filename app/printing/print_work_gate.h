#pragma once

// How photos share the machine while they are prepared for the printer, all on the event
// loop (no locks):
//  - PrintWorkGate admits photos into the CPU stages (decode, transforms, encode) one after
//    another in the order they ask: at most `maxPhotos` at once, and no more decoded pixels
//    than the memory budget allows (the first photo is always admitted, however large).
//  - HandOffOrder hands photos to CUPS in the order they arrived, whatever order their
//    preparation finishes in. A photo that is not printed (skipped, failed) gives up its
//    turn, so the photos behind it go on.
// Both are shared (std::shared_ptr) with the tasks that wait on them, so a waiting task
// never outlives what it waits on.

#include <QtGlobal>

#include <coroutine>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>

namespace halvex {

class PrintWorkGate : public std::enable_shared_from_this<PrintWorkGate>
{
public:
    PrintWorkGate(int maxPhotos, qint64 budgetBytes);

    // A photo inside the CPU stages; leaving (destroying or release()) admits the next.
    class Admission
    {
    public:
        Admission() = default;
        Admission(std::shared_ptr<PrintWorkGate> gate, qint64 cost);
        Admission(Admission &&other) noexcept;
        Admission &operator=(Admission &&other) noexcept;
        Admission(const Admission &) = delete;
        Admission &operator=(const Admission &) = delete;
        ~Admission();
        void release();
        [[nodiscard]] bool held() const { return m_gate != nullptr; }

    private:
        std::shared_ptr<PrintWorkGate> m_gate;
        qint64 m_cost = 0;
    };

    // co_await gate->admit(cost) answers the Admission once the photo may start.
    class AdmitAwaitable
    {
    public:
        AdmitAwaitable(std::shared_ptr<PrintWorkGate> gate, qint64 cost);
        bool await_ready();
        void await_suspend(std::coroutine_handle<> handle);
        Admission await_resume();

    private:
        std::shared_ptr<PrintWorkGate> m_gate;
        qint64 m_cost;
    };
    [[nodiscard]] AdmitAwaitable admit(qint64 cost) { return AdmitAwaitable(shared_from_this(), cost); }

    // Called (on the event loop) each time the last photo leaves and none waits.
    void setOnEmpty(std::function<void()> onEmpty) { m_onEmpty = std::move(onEmpty); }

    [[nodiscard]] int inFlight() const { return m_inFlight; }
    [[nodiscard]] qint64 bytesInFlight() const { return m_bytes; }
    [[nodiscard]] int waiting() const { return int(m_waiting.size()); }

private:
    struct Pending {
        qint64 cost;
        std::coroutine_handle<> handle;
    };
    [[nodiscard]] bool fits(qint64 cost) const;
    void enter(qint64 cost);
    void leave(qint64 cost);

    int m_maxPhotos;
    qint64 m_budget;
    int m_inFlight = 0;
    qint64 m_bytes = 0;
    std::deque<Pending> m_waiting;
    std::function<void()> m_onEmpty;
};

class HandOffOrder : public std::enable_shared_from_this<HandOffOrder>
{
public:
    // One photo's place in the line; giving it up (destroying or finish()) lets the next go.
    class Ticket
    {
    public:
        Ticket() = default;
        Ticket(std::shared_ptr<HandOffOrder> order, qint64 number);
        Ticket(Ticket &&other) noexcept;
        Ticket &operator=(Ticket &&other) noexcept;
        Ticket(const Ticket &) = delete;
        Ticket &operator=(const Ticket &) = delete;
        ~Ticket();
        void finish();
        [[nodiscard]] qint64 number() const { return m_number; }
        [[nodiscard]] bool held() const { return m_order != nullptr; }

    private:
        std::shared_ptr<HandOffOrder> m_order;
        qint64 m_number = -1;
    };

    class TurnAwaitable
    {
    public:
        TurnAwaitable(std::shared_ptr<HandOffOrder> order, qint64 number);
        bool await_ready() const;
        void await_suspend(std::coroutine_handle<> handle);
        void await_resume() const {}

    private:
        std::shared_ptr<HandOffOrder> m_order;
        qint64 m_number;
    };

    // The next place in the line.
    [[nodiscard]] Ticket take();
    // co_await order->turn(ticket): resumes when every earlier ticket is finished.
    [[nodiscard]] TurnAwaitable turn(const Ticket &ticket) { return TurnAwaitable(shared_from_this(), ticket.number()); }

private:
    void finished(qint64 number);

    qint64 m_issued = 0;
    qint64 m_next = 0;
    std::set<qint64> m_done;
    std::map<qint64, std::coroutine_handle<>> m_waiting;
};

} // namespace halvex
