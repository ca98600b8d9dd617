#include "widgets/common/desktop_opener.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace halvex {

namespace {
bool recordOnlyByDefault = false;
} // namespace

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
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    if (!parsed.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        || parsed.host().isEmpty())
        return false;
    return hand(parsed);
}

bool DesktopOpener::openFolder(const QString &path)
{
    if (path.isEmpty() || !QFileInfo(path).isDir())
        return false;
    return hand(QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()));
}

void DesktopOpener::setRecordOnly(bool value)
{
    if (m_recordOnly == value)
        return;
    m_recordOnly = value;
    Q_EMIT changed();
}

bool DesktopOpener::hand(const QUrl &url)
{
    m_lastOpened = url.toString();
    Q_EMIT changed();
    return m_recordOnly || QDesktopServices::openUrl(url);
}

} // namespace halvex
