// The database's stores and records: filters and finds, transactions, the lock that runs
// one transaction at a time, the operations, listeners and keys. The file it keeps them in
// is database_file.cpp's.

#include "db/database.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>

#include <cmath>
#include <random>
#include <unistd.h>

namespace halvex::db {

namespace {

// A member addressed by name, or by a dotted path into nested objects; nullptr when absent.
const Json *member(const Json &value, const QString &name)
{
    if (!value.is_object())
        return nullptr;
    const std::string path = name.toStdString();
    const Json *current = &value;
    size_t start = 0;
    while (true) {
        const size_t dot = path.find('.', start);
        const std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!current->is_object())
            return nullptr;
        const auto it = current->find(part);
        if (it == current->end())
            return nullptr;
        current = &*it;
        if (dot == std::string::npos)
            return current;
        start = dot + 1;
    }
}

// Walks at most kMaxNesting levels deep, so a value nested deeper cannot exhaust the stack here.
void checkStorable(const Json &j, int depth)
{
    if (j.is_number_float() && !std::isfinite(j.get<double>()))
        throw std::invalid_argument("Infinite and not-a-number values cannot be stored");
    if (!j.is_structured())
        return;
    if (depth >= Database::kMaxNesting)
        throw std::invalid_argument("Value nested too deeply");
    for (const auto &item : j)
        checkStorable(item, depth + 1);
}

void validateValue(const Json &value)
{
    if (value.is_null())
        throw std::invalid_argument("Must not be null");
    checkStorable(value, 0);
}

bool lessJson(const Json &a, const Json &b)
{
    if (a.is_number() && b.is_number())
        return a.get<double>() < b.get<double>();
    return a < b;
}

constexpr char kPushChars[] = "-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";

} // namespace

// ---------------------------------------------------------------------------
// Filters

Filter Filter::equals(const QString &name, Json value)
{
    return Filter([name, value = std::move(value)](const QString &, const Json &record) {
        const Json *m = member(record, name);
        return m ? *m == value : value.is_null();
    });
}

Filter Filter::notEquals(const QString &name, Json value)
{
    return Filter([name, value = std::move(value)](const QString &, const Json &record) {
        const Json *m = member(record, name);
        return m ? *m != value : !value.is_null();
    });
}

Filter Filter::isNull(const QString &name)
{
    return Filter([name](const QString &, const Json &record) {
        const Json *m = member(record, name);
        return !m || m->is_null();
    });
}

Filter Filter::lessThan(const QString &name, Json value)
{
    return Filter([name, value = std::move(value)](const QString &, const Json &record) {
        const Json *m = member(record, name);
        if (!m || m->is_null())
            return false;
        const bool comparable = (m->is_number() && value.is_number()) || (m->is_string() && value.is_string());
        return comparable && lessJson(*m, value);
    });
}

Filter Filter::all(std::vector<Filter> filters)
{
    return Filter([filters = std::move(filters)](const QString &key, const Json &record) {
        for (const auto &f : filters)
            if (!f.matches(key, record))
                return false;
        return true;
    });
}

Filter Filter::test(Test t)
{
    return Filter(std::move(t));
}

namespace {

std::vector<Record> applyFinder(std::vector<Record> records, const Finder &finder)
{
    if (finder.filter) {
        std::erase_if(records, [&](const Record &r) { return !finder.filter->matches(r.key, *r.value); });
    }
    if (!finder.sortOrders.empty()) {
        std::stable_sort(records.begin(), records.end(), [&](const Record &a, const Record &b) {
            for (const auto &order : finder.sortOrders) {
                const Json *ma = member(*a.value, order.member);
                const Json *mb = member(*b.value, order.member);
                const bool hasA = ma && !ma->is_null();
                const bool hasB = mb && !mb->is_null();
                if (hasA != hasB)
                    return order.descending ? hasA : hasB;  // missing members last when descending, first otherwise
                if (!hasA)
                    continue;
                if (lessJson(*ma, *mb))
                    return !order.descending;
                if (lessJson(*mb, *ma))
                    return order.descending;
            }
            return false;  // stable: equal records stay in key order
        });
    }
    const size_t offset = size_t(std::max(0, finder.offset.value_or(0)));
    if (offset >= records.size())
        return {};
    if (offset > 0)
        records.erase(records.begin(), records.begin() + qsizetype(offset));
    if (finder.limit && size_t(std::max(0, *finder.limit)) < records.size())
        records.resize(size_t(std::max(0, *finder.limit)));
    return records;
}

} // namespace

// ---------------------------------------------------------------------------
// Transaction

Value Transaction::lookup(const QString &store, const QString &key) const
{
    const auto it = m_writes.find(StoreKey{store, key});
    if (it != m_writes.end())
        return it->second;
    const auto *s = m_db.store(store);
    if (!s)
        return nullptr;
    const auto rec = s->records.find(key);
    return rec == s->records.end() ? nullptr : rec->second;
}

void Transaction::write(const QString &store, const QString &key, Value value)
{
    StoreKey sk{store, key};
    auto [it, inserted] = m_writes.insert_or_assign(sk, std::move(value));
    if (inserted)
        m_order.push_back(std::move(sk));
}

Value Transaction::get(const QString &store, const QString &key) const
{
    return lookup(store, key);
}

std::optional<Record> Transaction::getSnapshot(const QString &store, const QString &key) const
{
    Value v = lookup(store, key);
    if (!v)
        return std::nullopt;
    return Record{key, std::move(v)};
}

bool Transaction::exists(const QString &store, const QString &key) const
{
    return lookup(store, key) != nullptr;
}

Value Transaction::put(const QString &store, const QString &key, Json value, bool merge)
{
    validateValue(value);
    if (merge && value.is_object()) {
        const Value existing = lookup(store, key);
        if (existing && existing->is_object()) {
            Json merged = *existing;
            for (auto it = value.begin(); it != value.end(); ++it)
                merged[it.key()] = std::move(it.value());
            value = std::move(merged);
        }
    }
    auto stored = std::make_shared<const Json>(std::move(value));
    write(store, key, stored);
    return stored;
}

void Transaction::remove(const QString &store, const QString &key)
{
    if (!lookup(store, key))
        return;
    write(store, key, nullptr);
}

std::optional<QString> Transaction::add(const QString &store, const QString &key, Json value)
{
    if (lookup(store, key))
        return std::nullopt;
    put(store, key, std::move(value));
    return key;
}

QString Transaction::add(const QString &store, Json value)
{
    validateValue(value);
    QString key;
    do {
        key = Database::generateKey();
    } while (lookup(store, key));
    put(store, key, std::move(value));
    return key;
}

std::vector<Record> Transaction::find(const QString &store, const Finder &finder) const
{
    std::vector<Record> records;
    const auto *s = m_db.store(store);
    const auto first = m_writes.lower_bound(StoreKey{store, QString()});
    const bool touched = first != m_writes.end() && first->first.store == store;
    if (!touched) {
        if (s) {
            records.reserve(s->records.size());
            for (const auto &[k, v] : s->records)
                records.push_back(Record{k, v});
        }
    } else {
        std::map<QString, Value> merged;
        if (s)
            merged = s->records;
        for (auto it = first; it != m_writes.end() && it->first.store == store; ++it) {
            if (it->second)
                merged[it->first.key] = it->second;
            else
                merged.erase(it->first.key);
        }
        records.reserve(merged.size());
        for (auto &[k, v] : merged)
            records.push_back(Record{k, std::move(v)});
    }
    return applyFinder(std::move(records), finder);
}

std::optional<Record> Transaction::findFirst(const QString &store, Finder finder) const
{
    finder.limit = 1;
    auto records = find(store, finder);
    if (records.empty())
        return std::nullopt;
    return std::move(records.front());
}

int Transaction::count(const QString &store, const std::optional<Filter> &filter) const
{
    Finder finder;
    finder.filter = filter;
    return int(find(store, finder).size());
}

int Transaction::remove(const QString &store, const Finder &finder)
{
    const auto records = find(store, finder);
    for (const auto &r : records)
        remove(store, r.key);
    return int(records.size());
}

void Transaction::drop(const QString &store)
{
    for (const auto &r : find(store))
        remove(store, r.key);
}

// ---------------------------------------------------------------------------
// Database: locking

struct Database::LockAwaiter {
    Database *db;
    bool await_ready() const noexcept
    {
        if (!db->m_locked) {
            db->m_locked = true;
            return true;
        }
        return false;
    }
    void await_suspend(std::coroutine_handle<> handle) { db->m_waiters.push_back(handle); }
    void await_resume() const noexcept {}
};

// Releases the lock when the operation ends, however it ends.
struct Database::LockGuard {
    Database *db;
    ~LockGuard() { db->release(); }
};

Database::LockAwaiter Database::acquire()
{
    return LockAwaiter{this};
}

void Database::release()
{
    if (m_waiters.empty()) {
        m_locked = false;
        return;
    }
    // The lock passes straight to the next waiter, resumed from the event loop so that
    // long queues don't nest resumptions.
    const auto next = m_waiters.front();
    m_waiters.pop_front();
    QTimer::singleShot(0, this, [next]() { next.resume(); });
}

void Database::ensureOpen() const
{
    if (m_closed)
        throw DatabaseError("Database is closed");
}

// ---------------------------------------------------------------------------
// Database: open

Database::Database(QString path)
    : m_path(std::move(path))
{
}

Database::~Database()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

QCoro::Task<std::shared_ptr<Database>> Database::open(const QString &path)
{
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    std::shared_ptr<Database> db(new Database(absolute));
    co_await db->load();
    co_return db;
}

const Database::Store *Database::store(const QString &name) const
{
    const auto it = m_stores.find(name);
    return it == m_stores.end() ? nullptr : &it->second;
}

Database::Store &Database::storeForWrite(const QString &name)
{
    auto it = m_stores.find(name);
    if (it == m_stores.end()) {
        it = m_stores.emplace(name, Store{}).first;
        m_storeOrder.push_back(name);
    }
    return it->second;
}

// ---------------------------------------------------------------------------
// Database: operations

QCoro::Task<void> Database::compact()
{
    ensureOpen();
    co_await acquire();
    LockGuard guard{this};
    ensureOpen();
    co_await compactLocked();
}

QCoro::Task<void> Database::retryCompaction()
{
    if (m_closed)
        co_return;
    co_await acquire();
    LockGuard guard{this};
    if (!m_closed)
        co_await compactIfDue();
}

QCoro::Task<void> Database::transaction(std::function<void(Transaction &)> action)
{
    ensureOpen();
    QPointer<Database> self(this);
    co_await acquire();
    LockGuard guard{this};
    ensureOpen();
    Transaction txn(*this);
    action(txn);
    co_await commit(txn);
}

QCoro::Task<void> Database::transactionAsync(std::function<QCoro::Task<void>(Transaction &)> action)
{
    ensureOpen();
    co_await acquire();
    LockGuard guard{this};
    ensureOpen();
    Transaction txn(*this);
    co_await action(txn);
    co_await commit(txn);
}

QCoro::Task<Value> Database::get(QString store, QString key)
{
    ensureOpen();
    co_return Transaction(*this).get(store, key);
}

QCoro::Task<std::optional<Record>> Database::getSnapshot(QString store, QString key)
{
    ensureOpen();
    co_return Transaction(*this).getSnapshot(store, key);
}

QCoro::Task<bool> Database::exists(QString store, QString key)
{
    ensureOpen();
    co_return Transaction(*this).exists(store, key);
}

QCoro::Task<std::vector<Record>> Database::find(QString store, Finder finder)
{
    ensureOpen();
    co_return Transaction(*this).find(store, finder);
}

QCoro::Task<std::optional<Record>> Database::findFirst(QString store, Finder finder)
{
    ensureOpen();
    co_return Transaction(*this).findFirst(store, std::move(finder));
}

QCoro::Task<int> Database::count(QString store, std::optional<Filter> filter)
{
    ensureOpen();
    co_return Transaction(*this).count(store, filter);
}

QCoro::Task<Value> Database::put(QString store, QString key, Json value, bool merge)
{
    validateValue(value);
    Value result;
    co_await transaction([&](Transaction &t) { result = t.put(store, key, std::move(value), merge); });
    co_return result;
}

QCoro::Task<void> Database::remove(QString store, QString key)
{
    co_await transaction([&](Transaction &t) { t.remove(store, key); });
}

QCoro::Task<std::optional<QString>> Database::add(QString store, QString key, Json value)
{
    validateValue(value);
    std::optional<QString> result;
    co_await transaction([&](Transaction &t) { result = t.add(store, key, std::move(value)); });
    co_return result;
}

QCoro::Task<int> Database::remove(QString store, Finder finder)
{
    int removed = 0;
    co_await transaction([&](Transaction &t) { removed = t.remove(store, finder); });
    co_return removed;
}

QCoro::Task<void> Database::drop(QString store)
{
    co_await transaction([&](Transaction &t) { t.drop(store); });
}

QCoro::Task<QString> Database::add(QString store, Json value)
{
    validateValue(value);
    QString key;
    co_await transaction([&](Transaction &t) { key = t.add(store, std::move(value)); });
    co_return key;
}

std::vector<Record> Database::liveRecords(const QString &name) const
{
    std::vector<Record> records;
    if (const auto *s = store(name)) {
        records.reserve(s->records.size());
        for (const auto &[k, v] : s->records)
            records.push_back(Record{k, v});
    }
    return records;
}

QMetaObject::Connection Database::listen(const QString &storeName, QObject *context,
                                         std::function<void(const std::vector<Record> &)> listener)
{
    QPointer<Database> self(this);
    QTimer::singleShot(0, context, [self, storeName, listener]() {
        if (self && !self->m_closed)
            listener(self->liveRecords(storeName));
    });
    return connect(this, &Database::committed, context, [this, storeName, listener](const QStringList &stores) {
        if (stores.contains(storeName))
            listener(liveRecords(storeName));
    }, Qt::QueuedConnection);
}

QCoro::Task<void> Database::close()
{
    if (m_closed)
        co_return;
    co_await acquire();
    LockGuard guard{this};
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_closed = true;
}

QString Database::generateKey()
{
    static qint64 lastTime = -1;
    static int lastRandom[12] = {};
    static std::mt19937_64 random{std::random_device{}()};

    qint64 now = QDateTime::currentMSecsSinceEpoch();
    const bool sameTime = now == lastTime;
    lastTime = now;

    char key[20];
    for (int i = 7; i >= 0; --i) {
        key[i] = kPushChars[now % 64];
        now /= 64;
    }
    if (!sameTime) {
        std::uniform_int_distribution<int> digit(0, 63);
        for (int &d : lastRandom)
            d = digit(random);
    } else {
        int i = 11;
        while (i >= 0 && lastRandom[i] == 63) {
            lastRandom[i] = 0;
            --i;
        }
        if (i >= 0)
            ++lastRandom[i];
    }
    for (int i = 0; i < 12; ++i)
        key[8 + i] = kPushChars[lastRandom[i]];
    return QString::fromLatin1(key, 20);
}

} // namespace halvex::db
