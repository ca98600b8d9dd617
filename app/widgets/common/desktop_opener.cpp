/*
 * Checks what a view asks to open, records it, and then hands it to the desktop services unless
 * the opener only records. Rejected input returns false before record(), so lastOpened keeps its
 * earlier value.
 */
#include "widgets/common/desktop_opener.h"

#include "platform/desktop_services.h"
#include "platform/log.h"

#include <QFileInfo>
#include <QUrl>

namespace halvex {

namespace {
// Read when an opener is constructed; changing it leaves existing openers as they are.
bool recordOnlyByDefault = false;
} // namespace

bool isWebLink(const QString &url)
{
    // Strict parsing rejects malformed addresses instead of repairing them.
    const QUrl u(url, QUrl::StrictMode);
    if (!u.isValid())
        return false;
    const QString scheme = u.scheme().toLower();
    return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !u.host().isEmpty();
}

DesktopOpener::DesktopOpener(QObject *parent)
    : QObject(parent)
    , m_recordOnly(recordOnlyByDefault)
{
}

void DesktopOpener::setRecordOnlyByDefault(bool value)
{
    recordOnlyByDefault = value;
}

bool DesktopOpener::openUrl(const QString &url)
{
    if (!isWebLink(url)) {
        log::info(QStringLiteral("[ui] Not opening a link that is no web address"));
        return false;
    }
    const QUrl address(url, QUrl::StrictMode);
    // Recorded before the system is asked, so lastOpened changes even when opening then fails.
    record(address);
    return m_recordOnly || DesktopServices::current()->openUrl(address);
}

bool DesktopOpener::openFolder(const QString &path)
{
    if (path.isEmpty() || !QFileInfo(path).isDir())
        return false;
    const QString folder = QFileInfo(path).absoluteFilePath();
    record(QUrl::fromLocalFile(folder));
    return m_recordOnly || DesktopServices::current()->openFolder(folder);
}

void DesktopOpener::setRecordOnly(bool value)
{
    if (m_recordOnly == value)
        return;
    m_recordOnly = value;
    Q_EMIT changed();
}

void DesktopOpener::record(const QUrl &url)
{
    m_lastOpened = url.toString();
    Q_EMIT changed();
}

} // namespace halvex
