#pragma once

// Opens addresses in the system's browser and folders in the file manager for the views,
// through the desktop services (platform/desktop_services.h). Only http(s) addresses and
// existing local folders are opened. In tests nothing leaves the process: set recordOnly
// and read lastOpened.

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QUrl;

namespace halvex {

// Links the views open: http and https addresses with a host.
[[nodiscard]] bool isWebLink(const QString &url);

class DesktopOpener : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    /// Record what would be opened instead of opening it.
    Q_PROPERTY(bool recordOnly READ recordOnly WRITE setRecordOnly NOTIFY changed)
    /// The last address or folder URL handed out (or recorded).
    Q_PROPERTY(QString lastOpened READ lastOpened NOTIFY changed)

public:
    explicit DesktopOpener(QObject *parent = nullptr);

    // What every opener made from now on starts with (tests: true).
    static void setRecordOnlyByDefault(bool value);

    // False for anything but a web link (isWebLink), or when the system cannot open it;
    // the view then says it could not open it.
    Q_INVOKABLE bool openUrl(const QString &url);
    // False unless the path is an existing folder that the system opened.
    Q_INVOKABLE bool openFolder(const QString &path);

    [[nodiscard]] bool recordOnly() const { return m_recordOnly; }
    void setRecordOnly(bool value);
    [[nodiscard]] QString lastOpened() const { return m_lastOpened; }

Q_SIGNALS:
    void changed();

private:
    void record(const QUrl &url);

    bool m_recordOnly = false;
    QString m_lastOpened;
};

} // namespace halvex
