#include "platform/desktop_services.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QWindow>

#include <cstdlib>

namespace halvex {

namespace {
std::shared_ptr<DesktopServices> &installed()
{
    static std::shared_ptr<DesktopServices> services = std::make_shared<SystemDesktopServices>();
    return services;
}
} // namespace

std::shared_ptr<DesktopServices> DesktopServices::current()
{
    return installed();
}

void DesktopServices::install(std::shared_ptr<DesktopServices> services)
{
    installed() = services ? std::move(services) : std::make_shared<SystemDesktopServices>();
}

bool SystemDesktopServices::openUrl(const QUrl &url)
{
    return QDesktopServices::openUrl(url);
}

bool SystemDesktopServices::openFolder(const QString &path)
{
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

void SystemDesktopServices::setClipboardText(const QString &text)
{
    if (QClipboard *clipboard = QGuiApplication::clipboard())
        clipboard->setText(text);
}

bool SystemDesktopServices::closeWindows()
{
    const auto windows = QGuiApplication::topLevelWindows();
    if (windows.isEmpty())
        return false;
    bool closed = true;
    for (QWindow *window : windows)
        closed = window->close() && closed;
    return closed;
}

void SystemDesktopServices::exitProcess(int code)
{
    std::exit(code);
}

} // namespace halvex
