#include "widgets/common/desktop.h"

#include "platform/desktop_services.h"
#include "platform/log.h"
#include "widgets/settings/form_rules.h"

#include <QFileInfo>
#include <QUrl>

namespace halvex {

bool Desktop::openLink(const QString &url)
{
    if (!isWebLink(url)) {
        log::info(QStringLiteral("[ui] Not opening a link that is no web address"));
        return false;
    }
    return DesktopServices::current()->openUrl(QUrl(url));
}

bool Desktop::openFolder(const QString &path)
{
    if (path.isEmpty() || !QFileInfo(path).isDir())
        return false;
    return DesktopServices::current()->openFolder(path);
}

void Desktop::copyText(const QString &text)
{
    DesktopServices::current()->setClipboardText(text);
}

void Desktop::closeApplication()
{
    auto services = DesktopServices::current();
    if (!services->closeWindows())
        services->exitProcess(0);
}

} // namespace halvex
