/*
 * Adapts Avahi's poll interface to Qt, so the library's descriptor and timer callbacks run from
 * the Qt event loop. Avahi works through the function table that qtAvahiPoll returns: it creates,
 * updates and frees objects it knows only by opaque pointer, and the notifier and timer signals
 * lead back into the callback stored with each one. The creating thread has to run a Qt event
 * loop. Since a callback may free its own object, the Qt objects outlive the signal being
 * delivered.
 */
#include "avahi_qt_poll.h"

#include <QSocketNotifier>
#include <QTimer>

#include <avahi-common/watch.h>

#include <sys/time.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace halvex::host {
namespace {

// Avahi only ever sees these behind its opaque AvahiWatch and AvahiTimeout pointers.
struct Watch {
    int fd = -1;
    // The event last delivered, not the set asked for; the notifiers' enabled flags hold the
    // latter.
    AvahiWatchEvent lastEvents = AvahiWatchEvent(0);
    AvahiWatchCallback callback = nullptr;
    void *userdata = nullptr;
    std::unique_ptr<QSocketNotifier> readable;
    std::unique_ptr<QSocketNotifier> writable;
};

struct Timeout {
    QTimer timer;
    AvahiTimeoutCallback callback = nullptr;
    void *userdata = nullptr;
};

Watch *fromAvahi(AvahiWatch *watch) { return reinterpret_cast<Watch *>(watch); }
AvahiWatch *toAvahi(Watch *watch) { return reinterpret_cast<AvahiWatch *>(watch); }
Timeout *fromAvahi(AvahiTimeout *timeout) { return reinterpret_cast<Timeout *>(timeout); }
AvahiTimeout *toAvahi(Timeout *timeout) { return reinterpret_cast<AvahiTimeout *>(timeout); }

// The event is stored first so that watchGetEvents answers correctly from inside the callback. The
// callback comes last because it may free the watch, which must not be touched afterwards.
void dispatch(Watch *watch, AvahiWatchEvent event)
{
    watch->lastEvents = event;
    watch->callback(toAvahi(watch), watch->fd, event, watch->userdata);
}

void watchUpdate(AvahiWatch *avahiWatch, AvahiWatchEvent events)
{
    Watch *watch = fromAvahi(avahiWatch);
    watch->readable->setEnabled(events & AVAHI_WATCH_IN);
    watch->writable->setEnabled(events & AVAHI_WATCH_OUT);
}

AvahiWatch *watchNew(const AvahiPoll *, int fd, AvahiWatchEvent events, AvahiWatchCallback callback,
                     void *userdata)
{
    auto *watch = new Watch;
    watch->fd = fd;
    watch->callback = callback;
    watch->userdata = userdata;
    watch->readable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    watch->writable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    QObject::connect(watch->readable.get(), &QSocketNotifier::activated, [watch] { dispatch(watch, AVAHI_WATCH_IN); });
    QObject::connect(watch->writable.get(), &QSocketNotifier::activated, [watch] { dispatch(watch, AVAHI_WATCH_OUT); });
    // New notifiers start enabled, so the requested mask has to be applied before the event loop
    // runs again; otherwise a writable socket would keep firing without being asked for.
    watchUpdate(toAvahi(watch), events);
    return toAvahi(watch);
}

AvahiWatchEvent watchGetEvents(AvahiWatch *watch)
{
    return fromAvahi(watch)->lastEvents;
}

void watchFree(AvahiWatch *avahiWatch)
{
    Watch *watch = fromAvahi(avahiWatch);
    // Avahi may free a watch from inside that watch's own callback: the notifiers go later.
    for (QSocketNotifier *notifier : {watch->readable.release(), watch->writable.release()}) {
        // Cut off at once, because the connected lambdas hold the raw watch pointer that is
        // deleted below.
        notifier->setEnabled(false);
        notifier->disconnect();
        notifier->deleteLater();
    }
    delete watch;
}

void timeoutUpdate(AvahiTimeout *avahiTimeout, const struct timeval *when)
{
    Timeout *timeout = fromAvahi(avahiTimeout);
    // A null time disarms the timer but keeps the object, so a later update can start it again.
    if (!when) {
        timeout->timer.stop();
        return;
    }
    struct timeval now {};
    gettimeofday(&now, nullptr);
    // Avahi gives an absolute wall-clock time, QTimer wants a delay. For 10.2 s at 8.9 s this is
    // 2000 + (-700) = 1300 ms; a time already past is clamped to 0 and fires on the next loop
    // pass.
    const qint64 ms = (qint64(when->tv_sec) - now.tv_sec) * 1000 + (qint64(when->tv_usec) - now.tv_usec) / 1000;
    timeout->timer.start(int(std::clamp<qint64>(ms, 0, std::numeric_limits<int>::max())));
}

AvahiTimeout *timeoutNew(const AvahiPoll *, const struct timeval *when, AvahiTimeoutCallback callback,
                         void *userdata)
{
    auto *timeout = new Timeout;
    timeout->callback = callback;
    timeout->userdata = userdata;
    timeout->timer.setSingleShot(true);
    QObject::connect(&timeout->timer, &QTimer::timeout,
                     [timeout] { timeout->callback(toAvahi(timeout), timeout->userdata); });
    timeoutUpdate(toAvahi(timeout), when);
    return toAvahi(timeout);
}

void timeoutFree(AvahiTimeout *avahiTimeout)
{
    Timeout *timeout = fromAvahi(avahiTimeout);
    timeout->timer.stop();
    timeout->timer.disconnect();
    // The timer may be the one whose signal is being delivered right now.
    QTimer::singleShot(0, [timeout] { delete timeout; });
}

} // namespace

const AvahiPoll *qtAvahiPoll()
{
    static const AvahiPoll poll{nullptr,     watchNew,   watchUpdate,   watchGetEvents,
                                watchFree,   timeoutNew, timeoutUpdate, timeoutFree};
    return &poll;
}

} // namespace halvex::host
