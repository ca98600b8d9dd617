#pragma once

// The embedded document database: named stores of keyed JSON records, held in memory
// and kept in one append-only JSON-lines file (".halvex.db") with compaction.
//
// Records are held as their compact text and parsed when read (record_text.h), in chunks
// that finds share (record_chunks.h); finds over large stores run on the worker pool. Values handed out are read-only (shared pointers to
// const JSON); change a copy and put it back. Note: operator[] on a const JSON object with a missing member is
// undefined behaviour in nlohmann; read members with contains()/value()/find().
//
// Every operation outside an explicit transaction is a transaction of its own; one
// transaction runs at a time, the others wait in order. All on the one event loop.

#include "db/record_chunks.h"

#include <QObject>
#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <coroutine>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace halvex::db {

using Json = nlohmann::ordered_json;
using Value = std::shared_ptr<const Json>;

// The name of the main store; its records carry no "store" member in the file.
inline const QString mainStore = QStringLiteral("_main");

class DatabaseError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct Record {
    QString key;
    Value value;
};

// A record filter. Members are addressed by name; an absent member counts as null. A find
// over a large store runs its filter on the worker pool: a test function must read nothing
// but its arguments.
class Filter
{
public:
    using Test = std::function<bool(const QString &key, const Json &value)>;

    static Filter equals(const QString &member, Json value);
    static Filter notEquals(const QString &member, Json value);
    static Filter isNull(const QString &member);
    static Filter lessThan(const QString &member, Json value);
    static Filter all(std::vector<Filter> filters);  // an empty list matches every record
    static Filter test(Test test);

    [[nodiscard]] bool matches(const QString &key, const Json &value) const;
    // The same on a value held as text: reads only the members the filter names.
    [[nodiscard]] bool matchesText(const QString &key, std::string_view text) const;

private:
    enum class Kind { equals, notEquals, isNull, lessThan, all, test };
    Filter(Kind kind, const QString &member, Json value);
    template<typename Members>
    bool evaluate(const QString &key, const Members &members) const;

    Kind m_kind;
    std::string m_member;
    Json m_value;
    std::vector<Filter> m_filters;
    Test m_test;
};

// A record as a find works on it: the stored text, or a transaction's own parsed write.
struct StoredRecord {
    QString key;
    QByteArray text;
    Value parsed;
};

struct SortOrder {
    QString member;
    bool descending = false;  // in a descending order records lacking the member come last
};

struct Finder {
    std::optional<Filter> filter;
    std::vector<SortOrder> sortOrders;
    std::optional<int> limit;
    std::optional<int> offset;
};

class Database;

// Handed to a transaction's action: the same record and store operations, working on
// the transaction's own view (committed state plus its own writes).
class Transaction
{
public:
    [[nodiscard]] Value get(const QString &store, const QString &key) const;
    [[nodiscard]] std::optional<Record> getSnapshot(const QString &store, const QString &key) const;
    [[nodiscard]] bool exists(const QString &store, const QString &key) const;
    // Replaces or creates the record; with merge an object's members are laid over the stored object.
    Value put(const QString &store, const QString &key, Json value, bool merge = false);
    // Removes the record; an absent record changes nothing.
    void remove(const QString &store, const QString &key);
    // Stores value under key only when no live record has it; answers the key or nothing.
    std::optional<QString> add(const QString &store, const QString &key, Json value);
    // Stores value under a newly generated push-ID key and answers the key.
    QString add(const QString &store, Json value);

    [[nodiscard]] std::vector<Record> find(const QString &store, const Finder &finder = {}) const;
    [[nodiscard]] std::optional<Record> findFirst(const QString &store, Finder finder = {}) const;
    [[nodiscard]] int count(const QString &store, const std::optional<Filter> &filter = {}) const;
    // Deletes every matching record; answers how many.
    int remove(const QString &store, const Finder &finder);
    // Deletes every record of the store.
    void drop(const QString &store);

private:
    friend class Database;
    explicit Transaction(Database &db)
        : m_db(db)
    {
    }
    struct StoreKey {
        QString store;
        QString key;
        bool operator<(const StoreKey &o) const { return store != o.store ? store < o.store : key < o.key; }
    };
    Value lookup(const QString &store, const QString &key) const;
    // The store's records as this transaction sees them, in key order.
    std::vector<StoredRecord> view(const QString &store) const;
    void write(const QString &store, const QString &key, Value value);

    Database &m_db;
    std::map<StoreKey, Value> m_writes;  // null Value = deletion
    std::vector<StoreKey> m_order;       // order of first write, for the file lines
};

// Owned through a shared pointer (open() makes it so): an operation under way keeps its
// database alive until it ends, even when every other holder lets go meanwhile.
class Database : public QObject, public std::enable_shared_from_this<Database>
{
    Q_OBJECT
public:
    ~Database() override;

    // Opens or creates the file (repairing it as needed) and answers the database.
    static QCoro::Task<std::shared_ptr<Database>> open(const QString &path);

    // Record operations.
    QCoro::Task<Value> get(QString store, QString key);
    QCoro::Task<std::optional<Record>> getSnapshot(QString store, QString key);
    QCoro::Task<bool> exists(QString store, QString key);
    QCoro::Task<Value> put(QString store, QString key, Json value, bool merge = false);
    QCoro::Task<void> remove(QString store, QString key);
    QCoro::Task<std::optional<QString>> add(QString store, QString key, Json value);

    // Store operations. (Finder(), not {}: the default is built where the call is awaited; README,
    // Conventions.)
    QCoro::Task<std::vector<Record>> find(QString store, Finder finder = Finder());
    // The same records as find, held as their stored text (shared with the store, parsed by
    // whoever reads them): a season's photos cost their text once, not a parsed tree each.
    QCoro::Task<std::vector<StoredRecord>> findStored(QString store, Finder finder = Finder());
    QCoro::Task<std::optional<Record>> findFirst(QString store, Finder finder = Finder());
    QCoro::Task<int> count(QString store, std::optional<Filter> filter = {});
    QCoro::Task<int> remove(QString store, Finder finder);
    QCoro::Task<void> drop(QString store);
    QCoro::Task<QString> add(QString store, Json value);

    // Runs the action with exclusive access; its writes commit together when it returns,
    // and none of them when it throws (the exception is passed on).
    QCoro::Task<void> transaction(std::function<void(Transaction &)> action);
    QCoro::Task<void> transactionAsync(std::function<QCoro::Task<void>(Transaction &)> action);

    // Delivers the store's live records in key order once now (on the next event loop turn)
    // and after each committed change of the store, while context lives.
    QMetaObject::Connection listen(const QString &store, QObject *context,
                                   std::function<void(const std::vector<Record> &)> listener);

    // Waits for pending work, compacts nothing more and closes the file; no operation follows.
    QCoro::Task<void> close();

    // Rewrites the file with only the live records.
    QCoro::Task<void> compact();

    [[nodiscard]] QString path() const { return m_path; }
    [[nodiscard]] qint64 lineCount() const { return m_lineCount; }
    [[nodiscard]] qint64 obsoleteCount() const { return m_obsoleteCount; }
    [[nodiscard]] bool isClosed() const { return m_closed; }

    // Values nested deeper than this are refused on writing and skipped as damaged on reading:
    // the record code walks values recursively.
    static constexpr int kMaxNesting = 512;
    // A compaction that failed (a full disk) is tried again after this long; the commit that
    // started it has been stored and does not hear of it.
    static constexpr int kCompactionRetryMs = 60'000;

    // A new 20-character push identifier (time-ordered).
    static QString generateKey();

Q_SIGNALS:
    // Emitted after each commit with the names of the stores it changed.
    void committed(const QStringList &stores);

private:
    friend class Transaction;
    struct Store {
        // Each value as its compact text (see record_text.h), parsed when read.
        RecordChunks records;
    };

    explicit Database(QString path);
    struct LockAwaiter;
    struct LockGuard;
    // Reads the file into the stores and opens it for appending, repairing it as needed.
    QCoro::Task<void> load();
    // The steps of load().
    struct FileReading;
    // Finishes a compaction cut short before its rename; makes the folder, its owner's only.
    void prepareFolder() const;
    void clearStores();
    void openForAppend();
    // Whether the file is rewritten now; holds compaction when damaged lines could not be kept,
    // and marks a file without a meta line for one.
    bool decideRepair(const FileReading &reading);
    // Ends a torn last line; a failure is logged.
    void appendLineEnd();
    // Writes the meta line of a new file; a failure (logged) leaves it pending.
    void appendMetaLine();
    // The repair when due (a failure is logged and retried later), else a compaction when due.
    QCoro::Task<void> repairOrCompact(bool repair);
    LockAwaiter acquire();
    void release();
    void ensureOpen() const;
    QCoro::Task<void> commit(Transaction &txn);
    QCoro::Task<void> compactLocked();
    // Compacts when due; a failure is logged and the next try scheduled, never passed on.
    QCoro::Task<void> compactIfDue();
    void scheduleCompactionRetry();
    QCoro::Task<void> retryCompaction();
    // Logs plainly when the database's disk has too little room left to compact the file.
    void warnWhenSpaceIsShort() const;
    void appendToFile(const std::string &text);
    bool needsCompaction() const;
    // Writes the lines a repair is about to drop to a file beside the database and logs where;
    // false (logged) when they could not be kept.
    bool keepDamagedLines(const std::string &lines, qint64 count);
    const Store *store(const QString &name) const;
    Store &storeForWrite(const QString &name);
    std::vector<Record> liveRecords(const QString &store) const;
    // The store's committed records as they stand, for a find to read anywhere.
    RecordChunks::Shared snapshot(const QString &store) const;
    // Runs the finder over the records, on the worker pool when they are many.
    static QCoro::Task<std::vector<Record>> select(RecordChunks::Shared records, Finder finder);
    static QCoro::Task<std::vector<StoredRecord>> selectStored(RecordChunks::Shared records, Finder finder);
    static QCoro::Task<int> countMatching(RecordChunks::Shared records, std::optional<Filter> filter);

    QString m_path;
    int m_fd = -1;
    // A failed append left a torn line after m_completeSize bytes that could not be cut off.
    bool m_tornTail = false;
    qint64 m_completeSize = 0;
    std::map<QString, Store> m_stores;
    std::vector<QString> m_storeOrder;  // order of first appearance, "_main" first
    qint64 m_lineCount = 0;
    qint64 m_obsoleteCount = 0;
    bool m_closed = false;
    // Damaged lines could not be kept elsewhere: no automatic compaction may drop them.
    bool m_holdCompaction = false;
    // A compaction failed: automatic ones wait for the retry timer.
    bool m_compactionBackoff = false;
    // Skipped lines are still in the file: the next compaction is due whatever the counts say.
    bool m_repairPending = false;
    // The meta line of a new file could not be written yet: it goes before the next append.
    bool m_metaPending = false;
    bool m_locked = false;
    std::deque<std::coroutine_handle<>> m_waiters;
};

} // namespace halvex::db
