/*
 * Watches one window through an event filter and emits activity() when the input looks like a
 * person's. The filter sits on the window itself and returns false for what it sees, so the items
 * still get their events.
 */
#include "widgets/kiosk/guest_activity.h"

#include <QMouseEvent>

namespace halvex {

GuestActivity::GuestActivity(QObject *parent)
    : QObject(parent)
{
}

GuestActivity::~GuestActivity()
{
    if (m_window)
        m_window->removeEventFilter(this);
}

void GuestActivity::setWindow(QWindow *window)
{
    if (window == m_window)
        return;
    if (m_window)
        m_window->removeEventFilter(this);
    m_window = window;
    if (m_window)
        m_window->installEventFilter(this);
    Q_EMIT windowChanged();
}

bool GuestActivity::isGuestInput(const QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::NativeGesture:
    case QEvent::KeyPress:
        return true;
    default:
        return false;
    }
}

bool GuestActivity::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_window)
        return false;
    bool used = isGuestInput(event);
    if (event->type() == QEvent::MouseMove) {
        const QPointF at = static_cast<const QMouseEvent *>(event)->globalPosition();
        // The first move counts too, as the starting position lies far off any screen.
        used = at != m_lastPointer;
        // Stored even while disabled, so a move event at the same spot after enabling does not
        // count.
        m_lastPointer = at;
    }
    if (used && m_enabled)
        Q_EMIT activity();
    return false;
}

} // namespace halvex
