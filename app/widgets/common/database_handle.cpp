/*
 * Turns calls from QML into database tasks and hands each one back as a PendingOperation.
 * Arguments are converted to JSON on the way in, and valueOf() converts stored values on the way
 * out. Input that is rejected before the database is reached also comes back as an operation, an
 * already failed one, so callers handle both cases alike. transaction() first parses its whole
 * list, then applies it inside one database transaction.
 */
#include "widgets/common/database_handle.h"

#include "platform/qml_values.h"

#include <stdexcept>

namespace halvex {

namespace {

// For a drop, key and value stay empty and are not consulted.
struct Write {
    QString store;
    QString key;
    std::optional<db::Json> value;  // none: remove
    bool drop = false;
};

std::vector<Write> parseWrites(const QVariantList &writes)
{
    std::vector<Write> parsed;
    for (const QVariant &item : writes) {
        const db::Json json = toJson(item);
        if (!json.is_object() || !json.contains("store") || !json["store"].is_string())
            throw std::invalid_argument("Each write needs a store");
        Write write;
        write.store = QString::fromStdString(json["store"].get<std::string>());
        // A drop is decided first, so any key or value given beside it is ignored.
        if (json.value("drop", false)) {
            write.drop = true;
        } else {
            if (!json.contains("key") || !json["key"].is_string())
                throw std::invalid_argument("Each write needs a key");
            write.key = QString::fromStdString(json["key"].get<std::string>());
            // A missing value and an explicit null both leave value unset, which transaction()
            // carries out as a removal.
            if (json.contains("value") && !json["value"].is_null())
                write.value = json["value"];
        }
        parsed.push_back(std::move(write));
    }
    return parsed;
}

QVariant valueOf(const db::Value &value)
{
    // A missing record becomes an invalid QVariant.
    return value ? toVariant(*value) : QVariant();
}

} // namespace

DatabaseHandle::DatabaseHandle(std::shared_ptr<db::Database> database, QObject *parent)
    : QObject(parent)
    , m_database(std::move(database))
{
}

PendingOperation *DatabaseHandle::get(const QString &store, const QString &key)
{
    return PendingOperation::start(this, m_database->get(store, key), valueOf);
}

PendingOperation *DatabaseHandle::put(const QString &store, const QString &key, const QVariant &value, bool merge)
{
    db::Json json = toJson(value);
    // Null is refused here, while in transaction() a null value means removing the record.
    if (json.is_null())
        return PendingOperation::failed(this, QStringLiteral("A stored value cannot be null"));
    return PendingOperation::start(this, m_database->put(store, key, std::move(json), merge), valueOf);
}

PendingOperation *DatabaseHandle::remove(const QString &store, const QString &key)
{
    return PendingOperation::start(this, m_database->remove(store, key));
}

PendingOperation *DatabaseHandle::find(const QString &store)
{
    // Each record becomes a map of key and value; an empty store gives an empty list.
    return PendingOperation::start(this, m_database->find(store), [](const std::vector<db::Record> &records) {
        QVariantList list;
        for (const db::Record &record : records)
            list.append(QVariantMap{{QStringLiteral("key"), record.key}, {QStringLiteral("value"), valueOf(record.value)}});
        return QVariant(list);
    });
}

PendingOperation *DatabaseHandle::count(const QString &store)
{
    return PendingOperation::start(this, m_database->count(store));
}

PendingOperation *DatabaseHandle::drop(const QString &store)
{
    return PendingOperation::start(this, m_database->drop(store));
}

PendingOperation *DatabaseHandle::transaction(const QVariantList &writes)
{
    std::vector<Write> parsed;
    // Parsing finishes before the transaction is started, so one bad entry at the end of the list
    // still leaves the store untouched.
    try {
        parsed = parseWrites(writes);
    } catch (const std::exception &e) {
        return PendingOperation::failed(this, QString::fromUtf8(e.what()));
    }
    // The parsed writes move into the callable, so it does not depend on this function's locals.
    return PendingOperation::start(this, m_database->transaction([parsed = std::move(parsed)](db::Transaction &txn) {
        for (const Write &write : parsed) {
            if (write.drop)
                txn.drop(write.store);
            else if (write.value)
                txn.put(write.store, write.key, *write.value);
            else
                txn.remove(write.store, write.key);
        }
    }));
}

} // namespace halvex
