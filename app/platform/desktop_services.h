#pragma once

// What the views ask of the desktop: opening links and folders, the clipboard, closing the
// window and ending the process. One interface so tests put a recording fake in its place.

#include <QString>
#include <QUrl>

#include <memory>

namespace halvex {

class DesktopServices
{
public:
    virtual ~DesktopServices() = default;

    // Hands the address to the system's default handler; false when the system declined.
    virtual bool openUrl(const QUrl &url) = 0;
    // Opens a folder in the system's file manager; false when the system declined.
    virtual bool openFolder(const QString &path) = 0;
    virtual void setClipboardText(const QString &text) = 0;
    // Asks every window of the application to close (the application ends with its last window).
    virtual bool closeWindows() = 0;
    virtual void exitProcess(int code) = 0;

    // The services the views use (the system's unless replaced).
    [[nodiscard]] static std::shared_ptr<DesktopServices> current();
    static void install(std::shared_ptr<DesktopServices> services);
};

// The real desktop: QDesktopServices, the system clipboard and the application's windows.
class SystemDesktopServices : public DesktopServices
{
public:
    bool openUrl(const QUrl &url) override;
    bool openFolder(const QString &path) override;
    void setClipboardText(const QString &text) override;
    bool closeWindows() override;
    void exitProcess(int code) override;
};

} // namespace halvex
