#pragma once

// The desktop window control the kiosk needs: entering and leaving full screen (answered
// once the window has changed its state) and keeping the display awake while it runs.

#include "platform/pending_operation.h"

#include <QObject>
#include <QPointer>
#include <QWindow>

#include <functional>

namespace halvex {

class WindowControl : public QObject
{
    Q_OBJECT
    /// The window it controls (a view sets its own: `window: Window.window`).
    Q_PROPERTY(QWindow *window READ window WRITE setWindow NOTIFY windowChanged)
    /// Whether that window is in full screen now.
    Q_PROPERTY(bool fullScreen READ fullScreen NOTIFY fullScreenChanged)
    /// While true the display is kept from sleeping.
    Q_PROPERTY(bool keepDisplayAwake READ keepDisplayAwake WRITE setKeepDisplayAwake NOTIFY keepDisplayAwakeChanged)

public:
    // How the display wake lock reaches the platform; the default one asks the desktop's
    // screen-saver service on the session bus (tests install a recorder).
    using WakeLock = std::function<void(bool awake)>;
    static void setWakeLock(WakeLock lock);

    explicit WindowControl(QObject *parent = nullptr);
    ~WindowControl() override;

    [[nodiscard]] QWindow *window() const { return m_window; }
    void setWindow(QWindow *window);
    [[nodiscard]] bool fullScreen() const;
    [[nodiscard]] bool keepDisplayAwake() const { return m_awake; }
    void setKeepDisplayAwake(bool awake);

    // Puts the window into full screen or back; finishes once the window's state says so
    // (or after a short wait when the window manager never answers).
    Q_INVOKABLE halvex::PendingOperation *setFullScreen(bool on);

Q_SIGNALS:
    void windowChanged();
    void fullScreenChanged();
    void keepDisplayAwakeChanged();

private:
    QCoro::Task<void> switchFullScreen(bool on);

    QPointer<QWindow> m_window;
    QMetaObject::Connection m_stateConnection;
    bool m_awake = false;
};

} // namespace halvex
