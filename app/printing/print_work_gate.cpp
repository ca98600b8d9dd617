#include "printing/print_work_gate.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>

namespace halvex {
namespace {

// Resumes a waiting task from the event loop, never inside the call that freed its way.
void resumeLater(std::coroutine_handle<> handle)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
}

} // namespace

// --- PrintWorkGate -------------------------------------------------------------------

PrintWorkGate::PrintWorkGate(int maxPhotos, qint64 budgetBytes)
    : m_maxPhotos(std::max(1, maxPhotos))
    , m_budget(std::max<qint64>(1, budgetBytes))
{
}

bool PrintWorkGate::fits(qint64 cost) const
{
    if (m_inFlight >= m_maxPhotos)
        return false;
    return m_inFlight == 0 || m_bytes + cost <= m_budget;
}

void PrintWorkGate::enter(qint64 cost)
{
    ++m_inFlight;
    m_bytes += cost;
}

void PrintWorkGate::leave(qint64 cost)
{
    --m_inFlight;
    m_bytes -= cost;
    // In the order they asked: a large photo at the head is not overtaken by small ones.
    while (!m_waiting.empty() && fits(m_waiting.front().cost)) {
        const Pending next = m_waiting.front();
        m_waiting.pop_front();
        enter(next.cost);
        resumeLater(next.handle);
    }
    if (m_inFlight == 0 && m_waiting.empty() && m_onEmpty)
        m_onEmpty();
}

PrintWorkGate::AdmitAwaitable::AdmitAwaitable(std::shared_ptr<PrintWorkGate> gate, qint64 cost)
    : m_gate(std::move(gate))
    , m_cost(std::max<qint64>(0, cost))
{
}

bool PrintWorkGate::AdmitAwaitable::await_ready()
{
    if (!m_gate->m_waiting.empty() || !m_gate->fits(m_cost))
        return false;
    m_gate->enter(m_cost);
    return true;
}

void PrintWorkGate::AdmitAwaitable::await_suspend(std::coroutine_handle<> handle)
{
    m_gate->m_waiting.push_back(Pending{m_cost, handle});
}

PrintWorkGate::Admission PrintWorkGate::AdmitAwaitable::await_resume()
{
    // Entered already, by await_ready or by the leave() that resumed this task.
    return Admission(m_gate, m_cost);
}

PrintWorkGate::Admission::Admission(std::shared_ptr<PrintWorkGate> gate, qint64 cost)
    : m_gate(std::move(gate))
    , m_cost(cost)
{
}

PrintWorkGate::Admission::Admission(Admission &&other) noexcept
    : m_gate(std::move(other.m_gate))
    , m_cost(other.m_cost)
{
    other.m_gate.reset();
}

PrintWorkGate::Admission &PrintWorkGate::Admission::operator=(Admission &&other) noexcept
{
    if (this != &other) {
        release();
        m_gate = std::move(other.m_gate);
        m_cost = other.m_cost;
        other.m_gate.reset();
    }
    return *this;
}

PrintWorkGate::Admission::~Admission()
{
    release();
}

void PrintWorkGate::Admission::release()
{
    if (!m_gate)
        return;
    auto gate = std::move(m_gate);
    m_gate.reset();
    gate->leave(m_cost);
}

// --- HandOffOrder --------------------------------------------------------------------

HandOffOrder::Ticket HandOffOrder::take()
{
    return Ticket(shared_from_this(), m_issued++);
}

void HandOffOrder::finished(qint64 number)
{
    m_done.insert(number);
    while (!m_done.empty() && *m_done.begin() == m_next) {
        m_done.erase(m_done.begin());
        ++m_next;
    }
    const auto it = m_waiting.find(m_next);
    if (it != m_waiting.end()) {
        const std::coroutine_handle<> handle = it->second;
        m_waiting.erase(it);
        resumeLater(handle);
    }
}

HandOffOrder::TurnAwaitable::TurnAwaitable(std::shared_ptr<HandOffOrder> order, qint64 number)
    : m_order(std::move(order))
    , m_number(number)
{
}

bool HandOffOrder::TurnAwaitable::await_ready() const
{
    return m_number < 0 || m_number <= m_order->m_next;
}

void HandOffOrder::TurnAwaitable::await_suspend(std::coroutine_handle<> handle)
{
    m_order->m_waiting[m_number] = handle;
}

HandOffOrder::Ticket::Ticket(std::shared_ptr<HandOffOrder> order, qint64 number)
    : m_order(std::move(order))
    , m_number(number)
{
}

HandOffOrder::Ticket::Ticket(Ticket &&other) noexcept
    : m_order(std::move(other.m_order))
    , m_number(other.m_number)
{
    other.m_order.reset();
}

HandOffOrder::Ticket &HandOffOrder::Ticket::operator=(Ticket &&other) noexcept
{
    if (this != &other) {
        finish();
        m_order = std::move(other.m_order);
        m_number = other.m_number;
        other.m_order.reset();
    }
    return *this;
}

HandOffOrder::Ticket::~Ticket()
{
    finish();
}

void HandOffOrder::Ticket::finish()
{
    if (!m_order)
        return;
    auto order = std::move(m_order);
    m_order.reset();
    order->finished(m_number);
}

} // namespace halvex
