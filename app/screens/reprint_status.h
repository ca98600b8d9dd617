#pragma once

// What became of the operator's last reprint: queued behind the prints before it, being
// handed to the printer, printed, or failed. The photo view shows it beside the selection.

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

class PrintController;

class ReprintStatus : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    /// The print controller the reprints go through (the provider scope's).
    Q_PROPERTY(QObject *printController READ printControllerObject WRITE setPrintController NOTIFY printControllerChanged)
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
    [[nodiscard]] QString state() const { return m_state; }
    [[nodiscard]] QString error() const { return m_error; }
    [[nodiscard]] int photoCount() const { return m_photoCount; }

    // Reprints the photo records with copies and the event's size overrides (no duplicate
    // suppression), following its way to the printer; finishes as the print does.
    Q_INVOKABLE halvex::PendingOperation *print(const QVariantList &photos, int copies,
                                                const QVariantMap &sizeOverrides);

Q_SIGNALS:
    void printControllerChanged();
    void changed();

private:
    QCoro::Task<void> run(QList<Photo> photos, int copies, QMap<QString, QString> sizeOverrides, int generation);
    void setState(const QString &state, const QString &error = QString());

    QPointer<PrintController> m_printController;
    QString m_state;
    QString m_error;
    int m_photoCount = 0;
    // Each reprint's number: a later reprint takes over what is shown.
    int m_generation = 0;
};

} // namespace halvex
