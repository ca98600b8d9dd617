#include "platform/window_control.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QTimer>
#include <qcoro/qcorosignal.h>

#include <chrono>
#include <optional>

namespace halvex {

namespace {

// The desktop's screen-saver service on the session bus: Inhibit answers a cookie that
// UnInhibit hands back. Asked without waiting; without a session bus nothing happens.
void screenSaverWakeLock(bool awake)
{
    static std::optional<uint> cookie;
    static bool wanted = false;
    wanted = awake;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    const QString service = QStringLiteral("org.freedesktop.ScreenSaver");
    const QString path = QStringLiteral("/org/freedesktop/ScreenSaver");
    if (!awake) {
        if (cookie) {
            QDBusMessage call = QDBusMessage::createMethodCall(service, path, service, QStringLiteral("UnInhibit"));
            call << *cookie;
            bus.asyncCall(call);
            cookie.reset();
        }
        return;
    }
    if (cookie)
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, service, QStringLiteral("Inhibit"));
    call << QStringLiteral("Halvex") << QStringLiteral("Kiosk mode");
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [bus](QDBusPendingCallWatcher *w) {
        QDBusPendingReply<uint> reply = *w;
        w->deleteLater();
        if (reply.isError())
            return;
        if (wanted) {
            cookie = reply.value();
        } else {
            // Let go at once of a lock that is no longer wanted.
            QDBusMessage release = QDBusMessage::createMethodCall(
                QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("/org/freedesktop/ScreenSaver"),
                QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("UnInhibit"));
            release << reply.value();
            QDBusConnection(bus).asyncCall(release);
        }
    });
}

WindowControl::WakeLock &wakeLock()
{
    static WindowControl::WakeLock lock = screenSaverWakeLock;
    return lock;
}

} // namespace

void WindowControl::setWakeLock(WakeLock lock)
{
    wakeLock() = lock ? std::move(lock) : WakeLock(screenSaverWakeLock);
}

WindowControl::WindowControl(QObject *parent)
    : QObject(parent)
{
}

WindowControl::~WindowControl()
{
    // A kiosk that goes away lets the display sleep again.
    if (m_awake)
        wakeLock()(false);
}

void WindowControl::setWindow(QWindow *window)
{
    if (m_window == window)
        return;
    disconnect(m_stateConnection);
    m_window = window;
    if (window)
        m_stateConnection = connect(window, &QWindow::windowStateChanged, this, &WindowControl::fullScreenChanged);
    Q_EMIT windowChanged();
    Q_EMIT fullScreenChanged();
}

bool WindowControl::fullScreen() const
{
    return m_window && (m_window->windowStates() & Qt::WindowFullScreen);
}

void WindowControl::setKeepDisplayAwake(bool awake)
{
    if (m_awake == awake)
        return;
    m_awake = awake;
    wakeLock()(awake);
    Q_EMIT keepDisplayAwakeChanged();
}

PendingOperation *WindowControl::setFullScreen(bool on)
{
    if (!m_window)
        return PendingOperation::failed(this, QStringLiteral("No window"));
    return PendingOperation::start(this, switchFullScreen(on));
}

QCoro::Task<void> WindowControl::switchFullScreen(bool on)
{
    QPointer<QWindow> window = m_window;
    if (fullScreen() == on)
        co_return;
    if (on)
        window->showFullScreen();
    else
        window->showNormal();
    using namespace std::chrono_literals;
    // The window manager answers with a state change; one that never does ends the wait.
    for (int i = 0; i < 20 && window && fullScreen() != on; ++i)
        co_await qCoro(window.data(), &QWindow::windowStateChanged, 50ms);
}

} // namespace halvex
