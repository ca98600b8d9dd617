#pragma once

// Who may use the IPP endpoint's scarce places, on the event loop (no locks).
//  - Upload places: one per client address. A request that brings a document holds its
//    client's place while its body arrives and until it is answered, so one client's slow or
//    stalled uploads cannot hold more than one body at a time.
//  - Work places: at most kWorkPlaces documents are decoded, run and kept at once, across
//    every client.
// A request that finds its place taken waits its turn, first come first served, for at most
// the admission's wait; only then is it refused (server-error-busy). Status requests take no
// place at all.

#include <QHash>
#include <QString>

#include <chrono>
#include <coroutine>
#include <deque>
#include <memory>

namespace halvex {

class IppAdmission : public std::enable_shared_from_this<IppAdmission>
{
public:
    static constexpr int kWorkPlaces = 3;
    static constexpr std::chrono::milliseconds kDefaultWait{20'000};

    explicit IppAdmission(std::chrono::milliseconds maxWait = kDefaultWait);

    // A line of waiters for `capacity` places.
    struct Line {
        explicit Line(int places = 1) : capacity(places) {}
        struct Waiter {
            std::coroutine_handle<> handle;
            bool settled = false;
            bool granted = false;
        };
        int capacity;
        int used = 0;
        std::deque<std::shared_ptr<Waiter>> waiting;
        [[nodiscard]] int waitingCount() const;
    };

    // One held place; given back when destroyed.
    class Place
    {
    public:
        Place() = default;
        Place(std::shared_ptr<IppAdmission> owner, QString client, bool work);
        Place(Place &&other) noexcept;
        Place &operator=(Place &&other) noexcept;
        Place(const Place &) = delete;
        Place &operator=(const Place &) = delete;
        ~Place();
        [[nodiscard]] bool held() const { return m_owner != nullptr; }
        explicit operator bool() const { return held(); }

    private:
        void release();
        std::shared_ptr<IppAdmission> m_owner;
        QString m_client;
        bool m_work = false;
    };

    // co_await admission->upload(client) / work(): a held Place, or an empty one when the
    // wait ran out.
    class Wait
    {
    public:
        Wait(std::shared_ptr<IppAdmission> owner, QString client, bool work);
        bool await_ready();
        void await_suspend(std::coroutine_handle<> handle);
        Place await_resume();

    private:
        std::shared_ptr<IppAdmission> m_owner;
        QString m_client;
        bool m_work;
        bool m_immediate = false;
        std::shared_ptr<Line::Waiter> m_waiter;
    };

    [[nodiscard]] Wait upload(const QString &client) { return Wait(shared_from_this(), client, false); }
    [[nodiscard]] Wait work() { return Wait(shared_from_this(), {}, true); }

    [[nodiscard]] int working() const { return m_work.used; }
    [[nodiscard]] int waitingForWork() const { return m_work.waitingCount(); }
    [[nodiscard]] int uploading(const QString &client) const;
    [[nodiscard]] std::chrono::milliseconds maxWait() const { return m_maxWait; }
    // Places held now by every admission of the process.
    [[nodiscard]] static int heldAnywhere();

private:
    Line &lineFor(const QString &client, bool work);
    void giveBack(const QString &client, bool work);
    // Drops the waiters that gave up (and a client's empty line).
    void forgetGaveUp(const QString &client, bool work);

    std::chrono::milliseconds m_maxWait;
    Line m_work{kWorkPlaces};
    QHash<QString, Line> m_uploads;
};

} // namespace halvex
