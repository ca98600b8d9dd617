#pragma once

// The rest of the desktop services as the views see them: the clipboard and closing the
// application. Links and folders open through DesktopOpener.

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

    /// Puts plain text on the clipboard.
    Q_INVOKABLE void copyText(const QString &text);
    /// Closes the application's windows; when that cannot be done, ends the process with 0.
    Q_INVOKABLE void closeApplication();
};

} // namespace halvex
