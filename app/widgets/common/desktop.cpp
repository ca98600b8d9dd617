/*
 * Passes the views' clipboard and closing requests to the desktop services, which are looked up
 * anew on each call.
 */
#include "widgets/common/desktop.h"

#include "platform/desktop_services.h"

namespace halvex {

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
