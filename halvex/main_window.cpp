#include "main_window.h"

#include <QGuiApplication>
#include <QLoggingCategory>
#include <QScreen>

namespace halvex::host {

Q_DECLARE_LOGGING_CATEGORY(lcInstance)

MainWindow::MainWindow(QObject *parent)
    : QObject(parent)
    , m_frame(initialFrame())
{
}

QRect MainWindow::initialFrame()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return QRect(QPoint(0, 0), preferredSize);
    const QRect area = screen->availableGeometry();
    QRect frame(QPoint(0, 0), preferredSize.boundedTo(area.size()));
    frame.moveCenter(area.center());
    return frame;
}

void MainWindow::install(QWindow &window)
{
    // The frame was decided before App's view came; the view's own size does not change it.
    const QRect frame = m_frame;
    m_window = &window;
    if (window.title().isEmpty())
        window.setTitle(title);
    window.setGeometry(frame);
    if (m_activationPending) {
        m_activationPending = false;
        activate();
    }
}

void MainWindow::activate()
{
    if (!m_window) {
        // App is still starting: its window comes to the front once it is there.
        m_activationPending = true;
        return;
    }
    if (m_window->windowStates() & Qt::WindowMinimized)
        m_window->setWindowStates(m_window->windowStates() & ~Qt::WindowMinimized);
    m_window->show();
    m_window->raise();
    m_window->requestActivate();
    qCInfo(lcInstance) << "main window raised";
}

} // namespace halvex::host
