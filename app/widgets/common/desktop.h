#pragma once

// The desktop services as the views see them: links open only when they are web
// addresses, folders only when they exist.

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace halvex {

class Desktop : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;

    /// Opens an http(s) address in the browser; false when it is no such address or the
    /// system declined (the view then says it could not open it).
    Q_INVOKABLE bool openLink(const QString &url);
    /// Opens an existing folder in the file manager; false otherwise.
    Q_INVOKABLE bool openFolder(const QString &path);
    /// Puts plain text on the clipboard.
    Q_INVOKABLE void copyText(const QString &text);
    /// Closes the application's windows; when that cannot be done, ends the process with 0.
    Q_INVOKABLE void closeApplication();
};

} // namespace halvex
