#pragma once

// The photos the guest kiosk shows, read straight from the "photos" store: newest stored
// photo first, only records with a file path, of one event or of every event.

#include "widgets/common/database_handle.h"
#include "platform/pending_operation.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace halvex {

class KioskPhotoLoader : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    /// The open database the photos are read from.
    Q_PROPERTY(halvex::DatabaseHandle *database READ database WRITE setDatabase NOTIFY databaseChanged)

public:
    explicit KioskPhotoLoader(QObject *parent = nullptr);

    [[nodiscard]] DatabaseHandle *database() const { return m_database; }
    void setDatabase(DatabaseHandle *database);

    // Finishes with the photo records (objects as stored) of `source` ("allEvents" or
    // "selectedEvent" with `eventcode`), newest first; an empty list for a selected event
    // without a code.
    Q_INVOKABLE halvex::PendingOperation *load(const QString &source, const QString &eventcode);

Q_SIGNALS:
    void databaseChanged();

private:
    QPointer<DatabaseHandle> m_database;
};

} // namespace halvex
