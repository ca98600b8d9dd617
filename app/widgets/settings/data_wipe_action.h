#pragma once

// "Reset Halvex" for the views: runs the wipe over the cloud account, the database and the
// data folder that the provider scope hands out.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace halvex {

class DataWipe : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    /// The wipe is running.
    Q_PROPERTY(bool running READ running NOTIFY runningChanged)
public:
    using QObject::QObject;

    [[nodiscard]] bool running() const { return m_running; }

    /// Signs out (when signed in), closes the database, deletes the data folder and closes
    /// the application. A failing sign-out ends it with failed(error) and nothing deleted.
    Q_INVOKABLE void wipe(QObject *pelloraApiController, QObject *database, const QString &dataFolder);

Q_SIGNALS:
    void runningChanged();
    void failed(const QString &error);

private:
    bool m_running = false;
};

} // namespace halvex
