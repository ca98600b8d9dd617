#pragma once

// What became of the operator's last reprint: queued behind the prints before it, being
// handed to the printer, printed, or failed with the reason. A failure stays until the next
// reprint, or until one of its photos prints some other way (its stored print time moves):
// then it shows as printed.

#include "models/photo.h"
#include "platform/pending_operation.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

namespace halvex {

class DatabaseHandle;
class PrintController;

class ReprintStatus : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    /// The print controller the reprints go through (the provider scope's).
    Q_PROPERTY(QObject *printController READ printControllerObject WRITE setPrintController NOTIFY printControllerChanged)
    /// The open database (the provider scope's): where later prints of the photos show.
    Q_PROPERTY(QObject *database READ databaseObject WRITE setDatabase NOTIFY databaseChanged)
    /// "" before the first reprint, then "queued", "printing", "printed" or "failed".
    Q_PROPERTY(QString state READ state NOTIFY changed)
    /// The error of a failed reprint ("" otherwise).
    Q_PROPERTY(QString error READ error NOTIFY changed)
    /// How many photos the last reprint sends.
    Q_PROPERTY(int photoCount READ photoCount NOTIFY changed)
public:
    explicit ReprintStatus(QObject *parent = nullptr);

    [[nodiscard]] QObject *printControllerObject() const;
    void setPrintController(QObject *controller);
    [[nodiscard]] QObject *databaseObject() const;
    void setDatabase(QObject *database);
    [[nodiscard]] QString state() const { return m_state; }
    [[nodiscard]] QString error() const { return m_error; }
    [[nodiscard]] int photoCount() const { return m_photoCount; }

    // Reprints the photo records with copies and the event's size overrides (no duplicate
    // suppression), following its way to the printer; finishes as the print does.
    Q_INVOKABLE halvex::PendingOperation *print(const QVariantList &photos, int copies,
                                                const QVariantMap &sizeOverrides);

Q_SIGNALS:
    void printControllerChanged();
    void databaseChanged();
    void changed();

private:
    QCoro::Task<void> run(QList<Photo> photos, int copies, QMap<QString, QString> sizeOverrides, int generation);
    void setState(const QString &state, const QString &error = QString());
    // The stored last print time of each photo (0 when it never printed).
    QCoro::Task<QMap<QString, qint64>> lastPrintTimes(QStringList fileIds);
    // After a commit to the photos: a failed reprint whose photo printed since shows as printed.
    QCoro::Task<void> checkLaterPrint(int generation);
    void onCommitted(const QStringList &stores);

    QPointer<PrintController> m_printController;
    QPointer<DatabaseHandle> m_database;
    QMetaObject::Connection m_commits;
    // The failed reprint's photos with their last print times when it was sent.
    QMap<QString, qint64> m_failedPrintTimes;
    bool m_checking = false;
    bool m_checkAgain = false;
    QString m_state;
    QString m_error;
    int m_photoCount = 0;
    // Each reprint's number: a later reprint takes over what is shown.
    int m_generation = 0;
};

} // namespace halvex
