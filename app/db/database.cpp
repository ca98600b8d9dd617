#include "db/database.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>
#include <qcoro/qcorotimer.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/async.h"
#include "platform/log.h"
#include "platform/worker_pool.h"

namespace halvex::db {

namespace {

constexpr size_t kCompactionSlice = 5'000'000;
constexpr int kLinesPerYield = 50'000;
const std::string kMetaLine = R"({"version":1,"norvane":1})";

[[noreturn]] void throwFileError(const QString &what, const QString &path)
{
    throw DatabaseError(QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(errno))).toStdString());
}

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

bool isReservedObject(const Json &j)
{
    if (!j.is_object() || j.size() != 1)
        return false;
    const std::string &name = j.begin().key();
    return !name.empty() && name[0] == '@';
}

bool needsEscape(const Json &j)
{
    if (j.is_object()) {
        if (isReservedObject(j))
            return true;
        for (const auto &item : j)
            if (needsEscape(item))
                return true;
    } else if (j.is_array()) {
        for (const auto &item : j)
            if (needsEscape(item))
                return true;
    }
    return false;
}

// Wraps every one-member object whose member name begins with "@" as {"@": object}.
Json escaped(const Json &j)
{
    if (j.is_object()) {
        Json out = Json::object();
        for (auto it = j.begin(); it != j.end(); ++it)
            out[it.key()] = escaped(it.value());
        if (isReservedObject(j))
            return Json{{"@", std::move(out)}};
        return out;
    }
    if (j.is_array()) {
        Json out = Json::array();
        for (const auto &item : j)
            out.push_back(escaped(item));
        return out;
    }
    return j;
}

void unescape(Json &j);

// Undoes escaped() below the value itself: in its members or items.
void unescapeChildren(Json &j)
{
    if (j.is_structured())
        for (auto &item : j)
            unescape(item);
}

// Undoes escaped(): {"@": x} becomes x; other reserved objects stay ordinary objects.
// The unwrapped x is the escaped object itself, so only its members are looked at again:
// a stored {"@":5} is written {"@":{"@":5}} and must come back as {"@":5}, not 5.
void unescape(Json &j)
{
    if (j.is_object() && j.size() == 1 && j.begin().key() == "@") {
        Json inner = std::move(j.begin().value());
        unescapeChildren(inner);
        j = std::move(inner);
        return;
    }
    unescapeChildren(j);
}

bool hasNonFinite(const Json &j)
{
    if (j.is_number_float())
        return !std::isfinite(j.get<double>());
    if (j.is_structured())
        for (const auto &item : j)
            if (hasNonFinite(item))
                return true;
    return false;
}

void validateValue(const Json &value)
{
    if (value.is_null())
        throw std::invalid_argument("Must not be null");
    if (hasNonFinite(value))
        throw std::invalid_argument("Infinite and not-a-number values cannot be stored");
}

std::string dumpJson(const Json &j)
{
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dumpKey(const QString &key)
{
    return dumpJson(Json(key.toStdString()));
}

std::string recordLine(const QString &store, const QString &key, const Value &value)
{
    std::string line = "{\"key\":" + dumpKey(key);
    if (!value) {
        line += ",\"deleted\":true";
        if (store != mainStore)
            line += ",\"store\":" + dumpKey(store);
    } else {
        if (store != mainStore)
            line += ",\"store\":" + dumpKey(store);
        line += ",\"value\":";
        line += needsEscape(*value) ? dumpJson(escaped(*value)) : dumpJson(*value);
    }
    line += "}\n";
    return line;
}

void writeAll(int fd, std::string_view text, const QString &path)
{
    const char *data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throwFileError(QStringLiteral("Cannot write"), path);
        }
        data += n;
        left -= size_t(n);
    }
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
// Database: open and read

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

QCoro::Task<void> Database::load()
{
    const QFileInfo info(m_path);
    const QString tempPath = info.absolutePath() + QStringLiteral("/~") + info.fileName();
    if (!info.exists() && QFileInfo::exists(tempPath)) {
        // A finished compaction whose last step (the rename) did not happen.
        if (::rename(QFile::encodeName(tempPath).constData(), QFile::encodeName(m_path).constData()) != 0)
            throwFileError(QStringLiteral("Cannot rename"), tempPath);
    }
    if (!QDir().mkpath(info.absolutePath()))
        throwFileError(QStringLiteral("Cannot create folder for"), m_path);

    m_stores.clear();
    m_storeOrder.clear();
    storeForWrite(mainStore);
    m_lineCount = 0;
    m_obsoleteCount = 0;

    QByteArray content;
    {
        QFile file(m_path);
        if (file.exists()) {
            if (!file.open(QIODevice::ReadOnly))
                throw DatabaseError(QStringLiteral("Cannot read %1: %2").arg(m_path, file.errorString()).toStdString());
            content = file.readAll();
        }
    }

    bool haveMeta = false;
    bool skipped = false;
    bool firstLine = true;
    int sinceYield = 0;
    Store *lastStore = nullptr;
    std::string lastStoreName;

    // Lines the repair below will drop, kept byte for byte so they can be looked at or restored.
    std::string damaged;
    qint64 damagedCount = 0;

    const char *p = content.constData();
    const char *end = p + content.size();
    while (p < end) {
        const char *lineEnd = p;
        while (lineEnd < end && *lineEnd != '\n' && *lineEnd != '\r')
            ++lineEnd;
        // A line ends at a line feed, a carriage return followed by a line feed, or a carriage return.
        const char *next = lineEnd;
        if (next < end)
            next += (*next == '\r' && next + 1 < end && next[1] == '\n') ? 2 : 1;

        ++m_lineCount;
        const bool isFirst = firstLine;
        firstLine = false;

        Json line = Json::parse(p, lineEnd, nullptr, false);
        const std::string_view text(p, size_t(lineEnd - p));
        // Only lines that mention "@ can hold escaped objects; skip the walk for the rest.
        const bool mayHoldEscapes = text.find("\"@") != std::string_view::npos;
        p = next;
        auto drop = [&] {
            skipped = true;
            // A blank line holds nothing to keep.
            if (text.find_first_not_of(" \t") == std::string_view::npos)
                return;
            damaged.append(text);
            damaged += '\n';
            ++damagedCount;
        };
        if (++sinceYield >= kLinesPerYield) {
            sinceYield = 0;
            co_await yieldToEventLoop();
        }
        if (line.is_discarded() || !line.is_object()) {
            drop();
            continue;
        }
        const auto keyIt = line.find("key");
        if (keyIt == line.end()) {
            const auto versionIt = line.find("version");
            if (versionIt == line.end()) {
                drop();
                continue;
            }
            const auto codec = line.find("codec");
            if (codec != line.end() && !codec->is_null())
                throw DatabaseError("Invalid codec signature");
            haveMeta = true;
            continue;
        }
        if (isFirst) {
            // The first line should be the meta line; keep the record and rewrite the file below.
            log::error(QStringLiteral("[db] %1: first line is not a meta line; repairing").arg(m_path));
            skipped = true;
        }

        QString key;
        if (keyIt->is_string())
            key = QString::fromStdString(keyIt->get_ref<const std::string &>());
        else if (keyIt->is_number_integer())
            key = QString::number(keyIt->get<qint64>());
        else {
            drop();
            continue;
        }

        const auto storeIt = line.find("store");
        Store *target;
        if (storeIt == line.end() || storeIt->is_null()) {
            target = &m_stores.find(mainStore)->second;
        } else if (storeIt->is_string()) {
            const std::string &name = storeIt->get_ref<const std::string &>();
            if (!lastStore || lastStoreName != name) {
                lastStoreName = name;
                lastStore = &storeForWrite(QString::fromStdString(name));
            }
            target = lastStore;
        } else {
            drop();
            continue;
        }

        const auto deletedIt = line.find("deleted");
        const bool deleted = deletedIt != line.end() && deletedIt->is_boolean() && deletedIt->get<bool>();
        if (deleted) {
            if (target->records.erase(key) > 0)
                ++m_obsoleteCount;
            continue;
        }
        const auto valueIt = line.find("value");
        if (valueIt == line.end() || valueIt->is_null()) {
            drop();
            continue;
        }
        Json value = std::move(*valueIt);
        if (mayHoldEscapes)
            unescape(value);
        auto stored = std::make_shared<const Json>(std::move(value));
        auto &records = target->records;
        // Push-ID keys mostly arrive in ascending order: append at the end without a search.
        if (records.empty() || records.rbegin()->first < key) {
            records.emplace_hint(records.end(), std::move(key), std::move(stored));
        } else {
            auto [it, inserted] = records.insert_or_assign(std::move(key), std::move(stored));
            if (!inserted)
                ++m_obsoleteCount;
        }
    }

    m_fd = ::open(QFile::encodeName(m_path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (m_fd < 0)
        throwFileError(QStringLiteral("Cannot open"), m_path);

    if (skipped && damagedCount > 0 && !keepDamagedLines(damaged, damagedCount)) {
        // Repairing now would lose the lines for good: leave them in the file for the next open,
        // and start the next line on a line of its own.
        m_holdCompaction = true;
        if (!content.isEmpty() && content.back() != '\n' && content.back() != '\r')
            appendToFile("\n");
    } else if (skipped) {
        co_await compactLocked();
    } else if (!haveMeta) {
        if (m_lineCount > 0) {
            co_await compactLocked();
        } else {
            appendToFile(kMetaLine + "\n");
            m_lineCount = 1;
        }
    } else if (needsCompaction()) {
        co_await compactLocked();
    }
}

// ---------------------------------------------------------------------------
// Database: write and compaction

bool Database::keepDamagedLines(const std::string &lines, qint64 count)
{
    const QFileInfo info(m_path);
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    QString copyPath;
    int fd = -1;
    for (int attempt = 1; attempt <= 100 && fd < 0; ++attempt) {
        copyPath = info.absolutePath() + QLatin1Char('/') + info.fileName() + QStringLiteral(".damaged-") + stamp
                   + (attempt > 1 ? QStringLiteral("-%1").arg(attempt) : QString());
        fd = ::open(QFile::encodeName(copyPath).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    try {
        if (fd < 0)
            throwFileError(QStringLiteral("Cannot create"), copyPath);
        writeAll(fd, lines, copyPath);
        if (::fdatasync(fd) != 0)
            throwFileError(QStringLiteral("Cannot sync"), copyPath);
    } catch (const DatabaseError &e) {
        if (fd >= 0) {
            ::close(fd);
            ::unlink(QFile::encodeName(copyPath).constData());
        }
        log::error(QStringLiteral("[db] %1: %2 damaged lines found but not repaired, they could not be kept (%3)")
                       .arg(m_path)
                       .arg(count)
                       .arg(QString::fromUtf8(e.what())));
        return false;
    }
    ::close(fd);
    log::error(QStringLiteral("[db] %1: dropped %2 damaged lines, kept in %3").arg(m_path).arg(count).arg(copyPath));
    return true;
}

bool Database::needsCompaction() const
{
    if (m_holdCompaction)
        return false;
    return m_obsoleteCount > 5 && double(m_obsoleteCount) > 0.2 * double(m_lineCount);
}

void Database::appendToFile(const std::string &text)
{
    // A write that stopped part-way (a full disk) leaves a torn line at the end of the file;
    // anything appended after it would be glued onto it and lost with it on the next open.
    // So the file goes back to its last complete line before the failure is passed on, and
    // when even that fails the next append starts on a line of its own.
    std::string_view out = text;
    std::string fresh;
    if (m_tornTail) {
        if (::ftruncate(m_fd, m_completeSize) == 0) {
            m_tornTail = false;
        } else {
            fresh = '\n' + text;
            out = fresh;
        }
    }
    struct stat info {};
    if (::fstat(m_fd, &info) != 0)
        throwFileError(QStringLiteral("Cannot write"), m_path);
    try {
        writeAll(m_fd, out, m_path);
    } catch (const DatabaseError &) {
        if (::ftruncate(m_fd, info.st_size) != 0) {
            m_tornTail = true;
            m_completeSize = info.st_size;
        }
        throw;
    }
    if (!fresh.empty())
        ++m_lineCount;  // the torn text now stands as a line of its own, skipped on reading
    m_tornTail = false;
}

QCoro::Task<void> Database::commit(Transaction &txn)
{
    if (txn.m_order.empty())
        co_return;
    std::string text;
    QStringList changedStores;
    for (const auto &sk : txn.m_order)
        text += recordLine(sk.store, sk.key, txn.m_writes.at(sk));
    // The file first: when the append fails nothing of the transaction takes effect.
    appendToFile(text);
    for (const auto &sk : txn.m_order) {
        const Value &value = txn.m_writes.at(sk);
        Store &s = storeForWrite(sk.store);
        bool existed;
        if (value) {
            auto [it, inserted] = s.records.insert_or_assign(sk.key, value);
            existed = !inserted;
        } else {
            existed = s.records.erase(sk.key) > 0;
        }
        ++m_lineCount;
        if (existed)
            ++m_obsoleteCount;
        if (!changedStores.contains(sk.store))
            changedStores << sk.store;
    }
    Q_EMIT committed(changedStores);
    if (needsCompaction())
        co_await compactLocked();
}

QCoro::Task<void> Database::compactLocked()
{
    const QFileInfo info(m_path);
    const QString tempPath = info.absolutePath() + QStringLiteral("/~") + info.fileName();
    const QByteArray tempName = QFile::encodeName(tempPath);
    ::unlink(tempName.constData());
    const int fd = ::open(tempName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        throwFileError(QStringLiteral("Cannot create"), tempPath);

    qint64 lines = 0;
    try {
        std::string buffer = kMetaLine + "\n";
        ++lines;
        for (const QString &name : m_storeOrder) {
            const Store &s = m_stores.at(name);
            for (const auto &[key, value] : s.records) {
                buffer += recordLine(name, key, value);
                ++lines;
                if (buffer.size() > kCompactionSlice) {
                    writeAll(fd, buffer, tempPath);
                    buffer.clear();
                    co_await yieldToEventLoop();
                }
            }
        }
        writeAll(fd, buffer, tempPath);
        // Flushing the whole file waits on the disk: on the worker pool, while the lock holds.
        QCoro::Task<int> syncing = onWorkerPool([fd] { return ::fdatasync(fd) == 0 ? 0 : errno; });
        if (const int error = co_await std::move(syncing); error != 0) {
            errno = error;
            throwFileError(QStringLiteral("Cannot sync"), tempPath);
        }
    } catch (...) {
        ::close(fd);
        ::unlink(tempName.constData());
        throw;
    }
    ::close(fd);
    // rename() replaces the old file in one step, so a crash leaves either the old or the new file.
    if (::rename(tempName.constData(), QFile::encodeName(m_path).constData()) != 0)
        throwFileError(QStringLiteral("Cannot replace"), m_path);
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = ::open(QFile::encodeName(m_path).constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (m_fd < 0)
        throwFileError(QStringLiteral("Cannot open"), m_path);
    m_tornTail = false;  // the torn line went with the old file
    m_lineCount = lines;
    m_obsoleteCount = 0;
}

QCoro::Task<void> Database::compact()
{
    ensureOpen();
    co_await acquire();
    LockGuard guard{this};
    ensureOpen();
    co_await compactLocked();
}

// ---------------------------------------------------------------------------
// Database: operations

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
