#pragma once

// The main window's set-up. The host decides where the window first stands and how large
// it is; App's root view is then put in that window, and the window keeps the host's size
// and place instead of taking the view's own. Later starts of the program raise it.

#include <QObject>
#include <QPointer>
#include <QRect>
#include <QWindow>

namespace halvex::host {

class MainWindow : public QObject
{
    Q_OBJECT

public:
    static inline const QString title = QStringLiteral("Halvex");
    static constexpr QSize preferredSize{1200, 800};

    explicit MainWindow(QObject *parent = nullptr);

    // The first frame: the preferred size (shrunk to what the screen offers), centred on
    // the primary screen's free area.
    [[nodiscard]] static QRect initialFrame();

    // Takes the window that now holds App's view.
    void install(QWindow &window);
    [[nodiscard]] QWindow *window() const { return m_window; }

public Q_SLOTS:
    // Brings the window to the front and gives it the focus, un-minimising it first.
    void activate();

private:
    QPointer<QWindow> m_window;
    QRect m_frame;
    bool m_activationPending = false;
};

} // namespace halvex::host
