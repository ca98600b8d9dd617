#pragma once

// The open database as the views see it (provider "database"): record and store operations
// answering a PendingOperation, values as plain QML values (objects, arrays, numbers, text).
// Views that edit several records at once (the printer setup's "Save All", clearing data)
// hand the writes to transaction() so they commit together or not at all.

#include "db/database.h"
#include "platform/pending_operation.h"

#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace halvex {

class DatabaseHandle : public QObject
{
    Q_OBJECT
    QML_NAMED_ELEMENT(Database)
    QML_UNCREATABLE("Handed to the views by the provider scope")
    /// The database file.
    Q_PROPERTY(QString path READ path CONSTANT)

public:
    explicit DatabaseHandle(std::shared_ptr<db::Database> database, QObject *parent = nullptr);

    // The database itself, for C++ helpers of the views.
    [[nodiscard]] const std::shared_ptr<db::Database> &database() const { return m_database; }
    [[nodiscard]] QString path() const { return m_database->path(); }

    // The record's value, or null when there is none.
    Q_INVOKABLE halvex::PendingOperation *get(const QString &store, const QString &key);
    // Stores the value (never null); merge lays an object's members over the stored object.
    Q_INVOKABLE halvex::PendingOperation *put(const QString &store, const QString &key, const QVariant &value,
                                              bool merge = false);
    Q_INVOKABLE halvex::PendingOperation *remove(const QString &store, const QString &key);
    // The store's records in key order: [{key, value}].
    Q_INVOKABLE halvex::PendingOperation *find(const QString &store);
    // The number of records of the store.
    Q_INVOKABLE halvex::PendingOperation *count(const QString &store);
    // Deletes every record of the store.
    Q_INVOKABLE halvex::PendingOperation *drop(const QString &store);
    // Applies the writes in one transaction, in order: {store, key, value} stores a value,
    // {store, key} (no value, or null) removes the record, {store, drop: true} empties the store.
    // A malformed write fails the whole call before anything is written.
    Q_INVOKABLE halvex::PendingOperation *transaction(const QVariantList &writes);

private:
    std::shared_ptr<db::Database> m_database;
};

} // namespace halvex
