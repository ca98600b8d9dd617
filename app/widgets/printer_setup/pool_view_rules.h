#pragma once

// The texts and numbers the print-pool card and dialog show, worked out from a pool as the
// pool controller hands it to the views ({id, name, sizes, enabled, isDefault,
// printers: [{printerName, priority, enabled, jobCount, status}]}) and the controller's
// per-printer maps (jobCounts: name -> count, printerStates: name -> status name).

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace halvex {

class PoolViewRules : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    /// The size labels a pool can take, in the dialog's order ("6x4", "6x4 strip", "4x6", ...).
    Q_PROPERTY(QStringList poolSizeLabels READ poolSizeLabels CONSTANT)
public:
    using QObject::QObject;

    [[nodiscard]] static QStringList poolSizeLabels();

    // "All sizes" for none; more than three: the first three joined by ", " and "...".
    Q_INVOKABLE QString formatSizesList(const QStringList &sizes) const;
    // The members' unfinished jobs; a member missing from the map counts 0.
    Q_INVOKABLE int queuedJobs(const QVariantMap &pool, const QVariantMap &jobCounts) const;
    // Members whose state is connected or printing; a missing state is not online.
    Q_INVOKABLE int onlinePrinters(const QVariantMap &pool, const QVariantMap &printerStates) const;
    // "2 printers (1 online) · 4x6, 4x6 strip"
    Q_INVOKABLE QString poolSummary(const QVariantMap &pool, const QVariantMap &printerStates) const;
    // The queue badge's colours: "neutral" (0), "primary" (1 to 5) or "error" (6 or more).
    Q_INVOKABLE QString queueLevel(int jobs) const;
    // "1 pool", "3 pools"
    Q_INVOKABLE QString poolCountText(int count) const;
    // The pool as the dialog's answer ({name, printers: [names], sizes, isDefault}) edits it:
    // members that stay keep their priority and flags, new ones come with priority 0 and
    // enabled, the rest are dropped; the id and the enabled flag stay.
    Q_INVOKABLE QVariantMap editedPool(const QVariantMap &pool, const QVariantMap &answer) const;
    // The dialog's answer: the name trimmed and the two lists as given.
    Q_INVOKABLE QVariantMap dialogAnswer(const QString &name, const QStringList &printers,
                                                const QStringList &sizes, bool isDefault) const;
    // Whether the dialog's Save is enabled.
    Q_INVOKABLE bool canSave(const QString &name, const QStringList &printers, const QStringList &sizes) const;
    // The list with the item moved to (or added at) the end, or removed.
    Q_INVOKABLE QStringList toggled(const QStringList &list, const QString &item, bool on) const;
};

} // namespace halvex
