// The database's stores and records: filters and finds, transactions, the lock that runs
// one transaction at a time, the operations, listeners and keys. The file it keeps them in
// is database_file.cpp's.

#include "db/database.h"

#include "db/record_text.h"
#include "platform/async.h"
#include "platform/worker_pool.h"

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

namespace {

// Reads members of a parsed value.
struct ParsedMembers {
    const Json &value;
    const Json *member(const std::string &name) const { return memberAt(value, name); }
    const Json &whole() const { return value; }
};

} // namespace

Filter::Filter(Kind kind, const QString &name, Json value)
    : m_kind(kind)
    , m_member(name.toStdString())
    , m_value(std::move(value))
{
}

Filter Filter::equals(const QString &name, Json value)
{
    return Filter(Kind::equals, name, std::move(value));
}

Filter Filter::notEquals(const QString &name, Json value)
{
    return Filter(Kind::notEquals, name, std::move(value));
}

Filter Filter::isNull(const QString &name)
{
    return Filter(Kind::isNull, name, nullptr);
}

Filter Filter::lessThan(const QString &name, Json value)
{
    return Filter(Kind::lessThan, name, std::move(value));
}

Filter Filter::all(std::vector<Filter> filters)
{
    Filter f(Kind::all, QString(), nullptr);
    f.m_filters = std::move(filters);
    return f;
}

Filter Filter::test(Test t)
{
    Filter f(Kind::test, QString(), nullptr);
    f.m_test = std::move(t);
    return f;
}

template<typename Members>
bool Filter::evaluate(const QString &key, const Members &members) const
{
    switch (m_kind) {
    case Kind::equals: {
        const Json *m = members.member(m_member);
        return m ? *m == m_value : m_value.is_null();
    }
    case Kind::notEquals: {
        const Json *m = members.member(m_member);
        return m ? *m != m_value : !m_value.is_null();
    }
    case Kind::isNull: {
        const Json *m = members.member(m_member);
        return !m || m->is_null();
    }
    case Kind::lessThan: {
        const Json *m = members.member(m_member);
        if (!m || m->is_null())
            return false;
        const bool comparable = (m->is_number() && m_value.is_number()) || (m->is_string() && m_value.is_string());
        return comparable && lessJson(*m, m_value);
    }
    case Kind::all:
        for (const auto &f : m_filters)
            if (!f.evaluate(key, members))
                return false;
        return true;
    case Kind::test:
        return m_test(key, members.whole());
    }
    return false;
}

bool Filter::matches(const QString &key, const Json &value) const
{
    return evaluate(key, ParsedMembers{value});
}

bool Filter::matchesText(const QString &key, std::string_view text) const
{
    return evaluate(key, TextMembers(text));
}

namespace {

// Stores of at least this many records are found on the worker pool; smaller ones are
// answered at once.
constexpr size_t kLargeStore = 20'000;

Value decoded(const StoredRecord &record)
{
    if (record.parsed)
        return record.parsed;
    return std::make_shared<const Json>(decodeValue(textOf(record.text)));
}

// The records that pass the filter, with their sort keys (one per order, null for an absent
// member), in the order they were offered.
struct Matches {
    std::vector<size_t> indices;
    std::vector<Json> sortKeys;
};

class Matcher
{
public:
    explicit Matcher(const Finder &finder)
        : m_finder(finder)
    {
        for (const auto &order : finder.sortOrders)
            m_orderMembers.push_back(order.member.toStdString());
    }

    void offer(size_t index, const QString &key, const QByteArray &text)
    {
        const std::string_view t = textOf(text);
        keep(index, TextMembers(t), !m_finder.filter || m_finder.filter->matchesText(key, t));
    }
    void offer(size_t index, const StoredRecord &r)
    {
        if (r.parsed)
            keep(index, ParsedMembers{*r.parsed}, !m_finder.filter || m_finder.filter->matches(r.key, *r.parsed));
        else
            offer(index, r.key, r.text);
    }
    Matches take() { return std::move(m_out); }

private:
    template<typename Members>
    void keep(size_t index, const Members &members, bool passes)
    {
        if (!passes)
            return;
        m_out.indices.push_back(index);
        for (const auto &name : m_orderMembers) {
            const Json *m = members.member(name);
            m_out.sortKeys.push_back(m ? *m : Json());
        }
    }

    const Finder &m_finder;
    std::vector<std::string> m_orderMembers;
    Matches m_out;
};

Matches filterRange(const std::vector<StoredRecord> &records, const Finder &finder)
{
    Matcher matcher(finder);
    for (size_t i = 0; i < records.size(); ++i)
        matcher.offer(i, records[i]);
    return matcher.take();
}

// Where each chunk's records begin, counting the records of all chunks in order.
std::vector<size_t> chunkStarts(const RecordChunks::Shared &chunks)
{
    std::vector<size_t> starts;
    starts.reserve(chunks.size());
    size_t at = 0;
    for (const auto &chunk : chunks) {
        starts.push_back(at);
        at += chunk->size();
    }
    return starts;
}

size_t recordCount(const RecordChunks::Shared &chunks)
{
    size_t n = 0;
    for (const auto &chunk : chunks)
        n += chunk->size();
    return n;
}

// The records of chunks [first, last), counted from start.
Matches filterChunks(const RecordChunks::Shared &chunks, const Finder &finder, size_t first, size_t last, size_t start)
{
    Matcher matcher(finder);
    size_t index = start;
    for (size_t c = first; c < last; ++c)
        for (const auto &[key, text] : *chunks[c])
            matcher.offer(index++, key, text);
    return matcher.take();
}

// The record at a position counted over all chunks.
const RecordChunks::Entry &entryAt(const RecordChunks::Shared &chunks, const std::vector<size_t> &starts, size_t index)
{
    const size_t c = size_t(std::upper_bound(starts.begin(), starts.end(), index) - starts.begin()) - 1;
    return (*chunks[c])[index - starts[c]];
}

Matches joined(std::vector<Matches> parts)
{
    if (parts.size() == 1)
        return std::move(parts.front());
    Matches all;
    size_t indices = 0, keys = 0;
    for (const auto &m : parts) {
        indices += m.indices.size();
        keys += m.sortKeys.size();
    }
    all.indices.reserve(indices);
    all.sortKeys.reserve(keys);
    for (auto &m : parts) {
        all.indices.insert(all.indices.end(), m.indices.begin(), m.indices.end());
        all.sortKeys.insert(all.sortKeys.end(), std::make_move_iterator(m.sortKeys.begin()),
                            std::make_move_iterator(m.sortKeys.end()));
    }
    return all;
}

template<typename T>
std::vector<T> joined(std::vector<std::vector<T>> parts)
{
    if (parts.size() == 1)
        return std::move(parts.front());
    size_t n = 0;
    for (const auto &p : parts)
        n += p.size();
    std::vector<T> all;
    all.reserve(n);
    for (auto &p : parts)
        std::move(p.begin(), p.end(), std::back_inserter(all));
    return all;
}

// Sorts the matches (equal ones stay in key order) and applies offset and limit: the
// indices of the records answered, in answer order.
std::vector<size_t> orderAndPage(const Matches &matches, const Finder &finder)
{
    std::vector<size_t> order(matches.indices.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    const size_t orders = finder.sortOrders.size();
    if (orders > 0) {
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            for (size_t o = 0; o < orders; ++o) {
                const bool descending = finder.sortOrders[o].descending;
                const Json &ma = matches.sortKeys[a * orders + o];
                const Json &mb = matches.sortKeys[b * orders + o];
                const bool hasA = !ma.is_null();
                const bool hasB = !mb.is_null();
                if (hasA != hasB)
                    return descending ? hasA : hasB;  // missing members last when descending, first otherwise
                if (!hasA)
                    continue;
                if (lessJson(ma, mb))
                    return !descending;
                if (lessJson(mb, ma))
                    return descending;
            }
            return false;  // stable: equal records stay in key order
        });
    }
    const size_t offset = size_t(std::max(0, finder.offset.value_or(0)));
    if (offset >= order.size())
        return {};
    order.erase(order.begin(), order.begin() + qsizetype(offset));
    if (finder.limit && size_t(std::max(0, *finder.limit)) < order.size())
        order.resize(size_t(std::max(0, *finder.limit)));
    for (auto &i : order)
        i = matches.indices[i];
    return order;
}

std::vector<Record> selectNow(const std::vector<StoredRecord> &records, const Finder &finder)
{
    const std::vector<size_t> chosen = orderAndPage(filterRange(records, finder), finder);
    std::vector<Record> out;
    out.reserve(chosen.size());
    for (const size_t i : chosen)
        out.push_back(Record{records[i].key, decoded(records[i])});
    return out;
}

// Splits [0, n) into one range per worker thread, each of at least `least` items.
std::vector<std::pair<size_t, size_t>> ranges(size_t n, size_t least)
{
    const size_t parts = std::max<size_t>(1, std::min<size_t>(size_t(workerThreadCount()), n / least + 1));
    std::vector<std::pair<size_t, size_t>> out;
    for (size_t p = 0; p < parts; ++p)
        out.emplace_back(n * p / parts, n * (p + 1) / parts);
    return out;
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
    const QByteArray *text = s->records.find(key);
    return text ? std::make_shared<const Json>(decodeValue(textOf(*text))) : nullptr;
}

std::vector<StoredRecord> Transaction::view(const QString &store) const
{
    std::vector<StoredRecord> records;
    const auto *s = m_db.store(store);
    auto write = m_writes.lower_bound(StoreKey{store, QString()});
    const auto writesEnd = [&] { return write == m_writes.end() || write->first.store != store; };
    if (!s) {
        for (; !writesEnd(); ++write)
            if (write->second)
                records.push_back(StoredRecord{write->first.key, QByteArray(), write->second});
        return records;
    }
    records.reserve(s->records.size());
    // Both are in key order: merge them, a write replacing or hiding the stored record.
    auto rec = s->records.begin();
    while (rec != s->records.end() || !writesEnd()) {
        if (writesEnd() || (rec != s->records.end() && rec->first < write->first.key)) {
            records.push_back(StoredRecord{rec->first, rec->second, nullptr});
            ++rec;
            continue;
        }
        if (rec != s->records.end() && rec->first == write->first.key)
            ++rec;
        if (write->second)
            records.push_back(StoredRecord{write->first.key, QByteArray(), write->second});
        ++write;
    }
    return records;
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
    return selectNow(view(store), finder);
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
    const auto records = view(store);
    if (!filter)
        return int(records.size());
    int n = 0;
    for (const auto &r : records)
        n += (r.parsed ? filter->matches(r.key, *r.parsed) : filter->matchesText(r.key, textOf(r.text))) ? 1 : 0;
    return n;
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
    const auto alive = weak_from_this().lock();
    ensureOpen();
    co_await acquire();
    LockGuard guard{this};
    ensureOpen();
    co_await compactLocked();
}

QCoro::Task<void> Database::retryCompaction()
{
    const auto alive = weak_from_this().lock();
    if (m_closed)
        co_return;
    co_await acquire();
    LockGuard guard{this};
    if (!m_closed)
        co_await compactIfDue();
}

QCoro::Task<void> Database::transaction(std::function<void(Transaction &)> action)
{
    const auto alive = weak_from_this().lock();
    ensureOpen();
    co_await acquire();
    LockGuard guard{this};
    ensureOpen();
    Transaction txn(*this);
    action(txn);
    co_await commit(txn);
}

QCoro::Task<void> Database::transactionAsync(std::function<QCoro::Task<void>(Transaction &)> action)
{
    const auto alive = weak_from_this().lock();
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

RecordChunks::Shared Database::snapshot(const QString &name) const
{
    const Store *s = store(name);
    return s ? s->records.share() : RecordChunks::Shared();
}

namespace {

// The records of a small store, for a find on the event loop.
std::vector<StoredRecord> flattened(const RecordChunks::Shared &chunks)
{
    std::vector<StoredRecord> out;
    out.reserve(recordCount(chunks));
    for (const auto &chunk : chunks)
        for (const auto &[key, text] : *chunk)
            out.push_back(StoredRecord{key, text, nullptr});
    return out;
}

} // namespace

namespace {

// The records a finder picks from a large store, as positions over its chunks in answer
// order, with the chunks they point into.
struct Choice {
    std::shared_ptr<const RecordChunks::Shared> all;
    std::shared_ptr<const std::vector<size_t>> starts;
    std::shared_ptr<const std::vector<size_t>> chosen;
};

// On the loop only what is as small as the number of chunks or of worker threads: the
// records' filtering, ordering and the joining of the parts all run on the pool.
QCoro::Task<Choice> chooseOnPool(RecordChunks::Shared chunks, Finder finder)
{
    auto all = std::make_shared<const RecordChunks::Shared>(std::move(chunks));
    auto starts = std::make_shared<const std::vector<size_t>>(chunkStarts(*all));
    auto query = std::make_shared<const Finder>(std::move(finder));
    std::vector<QCoro::Task<Matches>> filtering;
    for (const auto &[first, last] : ranges(all->size(), 1))
        filtering.push_back(onWorkerPool([all, starts, query, first = first, last = last] {
            return filterChunks(*all, *query, first, last, (*starts)[first]);
        }));
    auto parts = std::make_shared<std::vector<Matches>>();
    for (auto &part : filtering)
        parts->push_back(co_await std::move(part));
    // Each task whose lambda captures is named before the await: README, Conventions.
    QCoro::Task<std::vector<size_t>> ordering = onWorkerPool([parts, query] {
        const Matches matches = joined(std::move(*parts));
        return orderAndPage(matches, *query);
    });
    Choice choice;
    choice.chosen = std::make_shared<const std::vector<size_t>>(co_await std::move(ordering));
    choice.all = std::move(all);
    choice.starts = std::move(starts);
    co_return choice;
}

} // namespace

QCoro::Task<std::vector<Record>> Database::select(RecordChunks::Shared chunks, Finder finder)
{
    if (recordCount(chunks) < kLargeStore)
        co_return selectNow(flattened(chunks), finder);
    QCoro::Task<Choice> choosing = chooseOnPool(std::move(chunks), std::move(finder));
    Choice choice = co_await std::move(choosing);
    auto all = std::move(choice.all);
    auto starts = std::move(choice.starts);
    const auto chosen = std::move(choice.chosen);
    std::vector<QCoro::Task<std::vector<Record>>> decoding;
    for (const auto &[begin, end] : ranges(chosen->size(), 1000))
        decoding.push_back(onWorkerPool([all, starts, chosen, begin = begin, end = end] {
            std::vector<Record> part;
            part.reserve(end - begin);
            for (size_t i = begin; i < end; ++i) {
                const auto &[key, text] = entryAt(*all, *starts, (*chosen)[i]);
                part.push_back(Record{key, std::make_shared<const Json>(decodeValue(textOf(text)))});
            }
            return part;
        }));
    // The decoding holds the chunks now: the last of it lets them go on the pool.
    all.reset();
    starts.reset();
    auto decoded = std::make_shared<std::vector<std::vector<Record>>>();
    for (auto &part : decoding)
        decoded->push_back(co_await std::move(part));
    if (decoded->size() == 1)
        co_return std::move(decoded->front());
    QCoro::Task<std::vector<Record>> joining = onWorkerPool([decoded] { return joined(std::move(*decoded)); });
    co_return co_await std::move(joining);
}

QCoro::Task<std::vector<StoredRecord>> Database::selectStored(RecordChunks::Shared chunks, Finder finder)
{
    if (recordCount(chunks) < kLargeStore) {
        const std::vector<StoredRecord> records = flattened(chunks);
        std::vector<StoredRecord> out;
        for (const size_t i : orderAndPage(filterRange(records, finder), finder))
            out.push_back(records[i]);
        co_return out;
    }
    QCoro::Task<Choice> choosing = chooseOnPool(std::move(chunks), std::move(finder));
    Choice choice = co_await std::move(choosing);
    // The texts are shared with the store, not copied; the chunks are let go on the pool.
    QCoro::Task<std::vector<StoredRecord>> taking = onWorkerPool([choice = std::move(choice)]() mutable {
        std::vector<StoredRecord> out;
        out.reserve(choice.chosen->size());
        for (const size_t i : *choice.chosen) {
            const auto &[key, text] = entryAt(*choice.all, *choice.starts, i);
            out.push_back(StoredRecord{key, text, nullptr});
        }
        choice = Choice();
        return out;
    });
    co_return co_await std::move(taking);
}

QCoro::Task<int> Database::countMatching(RecordChunks::Shared chunks, std::optional<Filter> filter)
{
    if (!filter)
        co_return int(recordCount(chunks));
    auto count = [](const RecordChunks::Shared &all, const Filter &f, size_t first, size_t last) {
        int n = 0;
        for (size_t c = first; c < last; ++c)
            for (const auto &[key, text] : *all[c])
                n += f.matchesText(key, textOf(text)) ? 1 : 0;
        return n;
    };
    if (recordCount(chunks) < kLargeStore)
        co_return count(chunks, *filter, 0, chunks.size());
    auto all = std::make_shared<const RecordChunks::Shared>(std::move(chunks));
    auto f = std::make_shared<const Filter>(std::move(*filter));
    std::vector<QCoro::Task<int>> counting;
    for (const auto &[first, last] : ranges(all->size(), 1))
        counting.push_back(onWorkerPool([all, f, first = first, last = last, count] { return count(*all, *f, first, last); }));
    all.reset();  // the counting lets the chunks go, on the pool
    int n = 0;
    for (auto &part : counting)
        n += co_await std::move(part);
    co_return n;
}

QCoro::Task<std::vector<Record>> Database::find(QString store, Finder finder)
{
    ensureOpen();
    co_return co_await select(snapshot(store), std::move(finder));
}

QCoro::Task<std::vector<StoredRecord>> Database::findStored(QString store, Finder finder)
{
    ensureOpen();
    co_return co_await selectStored(snapshot(store), std::move(finder));
}

QCoro::Task<std::optional<Record>> Database::findFirst(QString store, Finder finder)
{
    finder.limit = 1;
    auto records = co_await find(std::move(store), std::move(finder));
    if (records.empty())
        co_return std::nullopt;
    co_return std::move(records.front());
}

QCoro::Task<int> Database::count(QString store, std::optional<Filter> filter)
{
    ensureOpen();
    co_return co_await countMatching(snapshot(store), std::move(filter));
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
            records.push_back(Record{k, std::make_shared<const Json>(decodeValue(textOf(v)))});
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
    const auto alive = weak_from_this().lock();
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
