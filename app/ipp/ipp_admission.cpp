/*
 * Counts the places in use and queues the coroutines that find none free. Awaiting a Wait runs
 * await_ready, which takes a place at once or lets await_suspend queue a waiter and start its
 * timeout. Destroying the resulting Place runs giveBack, which hands the place to the next waiter.
 * The waiter's settled flag is shared by grant and timeout: whichever comes first sets it, so the
 * coroutine is resumed once.
 */
#include "ipp/ipp_admission.h"

#include <QTimer>

namespace halvex {
namespace {

int g_held = 0;

// From the event loop, not from inside the code that gave the place back.
void resumeLater(std::coroutine_handle<> handle)
{
    // giveBack still holds a reference to a line here, and a coroutine resumed directly could
    // change the lines beneath it.
    QTimer::singleShot(0, [handle] { handle.resume(); });
}

} // namespace

int IppAdmission::heldAnywhere() { return g_held; }

int IppAdmission::Line::waitingCount() const
{
    int count = 0;
    for (const auto &w : waiting)
        count += !w->settled;
    return count;
}

IppAdmission::IppAdmission(std::chrono::milliseconds maxWait)
    : m_maxWait(maxWait)
{
}

// Adds a client's line on first use. The reference holds only until m_uploads changes.
IppAdmission::Line &IppAdmission::lineFor(const QString &client, bool work)
{
    if (work)
        return m_work;
    auto it = m_uploads.find(client);
    if (it == m_uploads.end())
        it = m_uploads.insert(client, Line{1});
    return *it;
}

int IppAdmission::uploading(const QString &client) const
{
    const auto it = m_uploads.constFind(client);
    return it == m_uploads.constEnd() ? 0 : it->used;
}

// With 3 of 3 work places used and one waiting, used drops to 2 and returns to 3 as the waiter is
// granted.
void IppAdmission::giveBack(const QString &client, bool work)
{
    Line &line = lineFor(client, work);
    --line.used;
    --g_held;
    while (line.used < line.capacity && !line.waiting.empty()) {
        const auto next = line.waiting.front();
        line.waiting.pop_front();
        if (next->settled)
            continue;  // gave up waiting
        // The place is counted before the coroutine runs, so a newcomer cannot take it in between,
        // and the timeout finds the waiter settled.
        next->settled = true;
        next->granted = true;
        ++line.used;
        ++g_held;
        resumeLater(next->handle);
    }
    if (!work && line.used == 0 && line.waiting.empty())
        m_uploads.remove(client);
}

void IppAdmission::forgetGaveUp(const QString &client, bool work)
{
    Line &line = lineFor(client, work);
    std::erase_if(line.waiting, [](const auto &w) { return w->settled; });
    if (!work && line.used == 0 && line.waiting.empty())
        m_uploads.remove(client);
}

IppAdmission::Place::Place(std::shared_ptr<IppAdmission> owner, QString client, bool work)
    : m_owner(std::move(owner))
    , m_client(std::move(client))
    , m_work(work)
{
}

IppAdmission::Place::Place(Place &&other) noexcept
    : m_owner(std::move(other.m_owner))
    , m_client(std::move(other.m_client))
    , m_work(other.m_work)
{
    other.m_owner = nullptr;
}

IppAdmission::Place &IppAdmission::Place::operator=(Place &&other) noexcept
{
    if (this != &other) {
        release();
        m_owner = std::move(other.m_owner);
        m_client = std::move(other.m_client);
        m_work = other.m_work;
        other.m_owner = nullptr;
    }
    return *this;
}

IppAdmission::Place::~Place() { release(); }

void IppAdmission::Place::release()
{
    // Emptying m_owner first makes a second release do nothing.
    if (auto owner = std::exchange(m_owner, nullptr))
        owner->giveBack(m_client, m_work);
}

IppAdmission::Wait::Wait(std::shared_ptr<IppAdmission> owner, QString client, bool work)
    : m_owner(std::move(owner))
    , m_client(std::move(client))
    , m_work(work)
{
}

bool IppAdmission::Wait::await_ready()
{
    Line &line = m_owner->lineFor(m_client, m_work);
    // A free place is not enough: those already waiting go first.
    if (line.used < line.capacity && line.waitingCount() == 0) {
        ++line.used;
        ++g_held;
        m_immediate = true;
    }
    return m_immediate;
}

void IppAdmission::Wait::await_suspend(std::coroutine_handle<> handle)
{
    m_waiter = std::make_shared<Line::Waiter>();
    m_waiter->handle = handle;
    m_owner->lineFor(m_client, m_work).waiting.push_back(m_waiter);
    QTimer::singleShot(m_owner->m_maxWait, [waiter = m_waiter, weak = std::weak_ptr<IppAdmission>(m_owner),
                                            client = m_client, work = m_work] {
        if (waiter->settled)
            return;
        waiter->settled = true;
        if (auto owner = weak.lock())
            owner->forgetGaveUp(client, work);
        waiter->handle.resume();
    });
}

IppAdmission::Place IppAdmission::Wait::await_resume()
{
    // The place was counted by await_ready or giveBack; this Place only takes on giving it back.
    if (m_immediate || (m_waiter && m_waiter->granted))
        return Place(m_owner, m_client, m_work);
    return Place();
}

} // namespace halvex
