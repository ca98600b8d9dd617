#include "platform/avahi_qt_poll.h"

#include <QSocketNotifier>
#include <QTimer>

#include <avahi-common/error.h>
#include <avahi-common/watch.h>

#include <sys/time.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace halvex {

namespace {

// Avahi's main-loop hooks over Qt's socket notifiers and timers. The watch and timeout
// types stay opaque to Avahi; ours are cast to and from its pointer types.
struct QtWatch {
    int fd;
    AvahiWatchEvent wanted;
    AvahiWatchEvent last = AvahiWatchEvent(0);
    AvahiWatchCallback callback;
    void *userdata;
    std::unique_ptr<QSocketNotifier> readNotifier;
    std::unique_ptr<QSocketNotifier> writeNotifier;
};

struct QtTimeout {
    QTimer timer;
    AvahiTimeoutCallback callback = nullptr;
    void *userdata = nullptr;
};

AvahiWatch *asAvahi(QtWatch *w) { return reinterpret_cast<AvahiWatch *>(w); }
QtWatch *asQt(AvahiWatch *w) { return reinterpret_cast<QtWatch *>(w); }
AvahiTimeout *asAvahi(QtTimeout *t) { return reinterpret_cast<AvahiTimeout *>(t); }
QtTimeout *asQt(AvahiTimeout *t) { return reinterpret_cast<QtTimeout *>(t); }

void fire(QtWatch *w, AvahiWatchEvent event)
{
    w->last = event;
    w->callback(asAvahi(w), w->fd, event, w->userdata);
}

void watchUpdate(AvahiWatch *avahiWatch, AvahiWatchEvent event)
{
    QtWatch *w = asQt(avahiWatch);
    w->wanted = event;
    w->readNotifier->setEnabled(event & AVAHI_WATCH_IN);
    w->writeNotifier->setEnabled(event & AVAHI_WATCH_OUT);
}

AvahiWatch *watchNew(const AvahiPoll *, int fd, AvahiWatchEvent event, AvahiWatchCallback callback, void *userdata)
{
    auto *w = new QtWatch{fd, event, AvahiWatchEvent(0), callback, userdata, nullptr, nullptr};
    w->readNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    w->writeNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    QObject::connect(w->readNotifier.get(), &QSocketNotifier::activated, [w] { fire(w, AVAHI_WATCH_IN); });
    QObject::connect(w->writeNotifier.get(), &QSocketNotifier::activated, [w] { fire(w, AVAHI_WATCH_OUT); });
    watchUpdate(asAvahi(w), event);
    return asAvahi(w);
}

AvahiWatchEvent watchGetEvents(AvahiWatch *w)
{
    return asQt(w)->last;
}

void watchFree(AvahiWatch *avahiWatch)
{
    QtWatch *w = asQt(avahiWatch);
    // May run inside a notifier's own signal: let Qt delete the notifiers afterwards.
    for (auto *n : {w->readNotifier.release(), w->writeNotifier.release()}) {
        n->setEnabled(false);
        n->disconnect();
        n->deleteLater();
    }
    delete w;
}

void timeoutUpdate(AvahiTimeout *avahiTimeout, const struct timeval *tv)
{
    QtTimeout *t = asQt(avahiTimeout);
    if (!tv) {
        t->timer.stop();
        return;
    }
    struct timeval now;
    gettimeofday(&now, nullptr);
    const qint64 ms = (qint64(tv->tv_sec) - now.tv_sec) * 1000 + (qint64(tv->tv_usec) - now.tv_usec) / 1000;
    t->timer.start(int(std::clamp<qint64>(ms, 0, std::numeric_limits<int>::max())));
}

AvahiTimeout *timeoutNew(const AvahiPoll *, const struct timeval *tv, AvahiTimeoutCallback callback, void *userdata)
{
    auto *t = new QtTimeout;
    t->callback = callback;
    t->userdata = userdata;
    t->timer.setSingleShot(true);
    QObject::connect(&t->timer, &QTimer::timeout, [t] { t->callback(asAvahi(t), t->userdata); });
    timeoutUpdate(asAvahi(t), tv);
    return asAvahi(t);
}

void timeoutFree(AvahiTimeout *avahiTimeout)
{
    QtTimeout *t = asQt(avahiTimeout);
    t->timer.stop();
    t->timer.disconnect();
    // The timer may be the one whose signal is running now.
    QTimer::singleShot(0, [t] { delete t; });
}

} // namespace

const AvahiPoll *qtAvahiPoll()
{
    static const AvahiPoll poll{nullptr, watchNew, watchUpdate, watchGetEvents, watchFree,
                                timeoutNew, timeoutUpdate, timeoutFree};
    return &poll;
}

QString avahiError(int code)
{
    return QString::fromUtf8(avahi_strerror(code));
}

} // namespace halvex
