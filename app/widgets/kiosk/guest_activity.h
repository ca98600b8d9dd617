#pragma once

// Tells the guest kiosk that someone used its window: a press, a touch, a wheel or trackpad
// scroll, a gesture, a key, a pointer that moved. It reads the window's input before any
// item does, so an event that a view takes for itself (the gallery's scrolling, a button's
// press) counts as well.

#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QWindow>
#include <QtQml/qqmlregistration.h>

namespace halvex {

class GuestActivity : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    /// The window whose input is watched.
    Q_PROPERTY(QWindow *window READ window WRITE setWindow NOTIFY windowChanged)
    /// While false nothing is reported (an open dialog keeps its input to itself).
    Q_PROPERTY(bool enabled MEMBER m_enabled NOTIFY enabledChanged)

public:
    explicit GuestActivity(QObject *parent = nullptr);
    ~GuestActivity() override;

    [[nodiscard]] QWindow *window() const { return m_window; }
    void setWindow(QWindow *window);

    // Whether the event is something a person did.
    [[nodiscard]] static bool isGuestInput(const QEvent *event);

Q_SIGNALS:
    void activity();
    void windowChanged();
    void enabledChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QPointer<QWindow> m_window;
    bool m_enabled = true;
    // Where the pointer was last seen: a move event that did not move it is no input.
    QPointF m_lastPointer{-1e9, -1e9};
};

} // namespace halvex
