// The database file: its line format (record lines, the meta line, escaping of reserved
// objects), reading it at open with repair of damaged lines, appending commits, and
// compaction into a fresh file.

#include "db/database.h"

#include "db/record_text.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/async.h"
#include "platform/log.h"
#include "platform/worker_pool.h"

namespace halvex::db {

namespace {

constexpr size_t kCompactionSlice = 5'000'000;
constexpr int kLinesPerYield = 50'000;
const std::string kMetaLine = R"({"version":1,"norvane":1})";
// The file holds the web PIN: only its owner reads it.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0700;
// A line may nest deeper than the value it holds: the line object, and one wrapping per
// escaped reserved object.
constexpr int kMaxLineNesting = 2 * Database::kMaxNesting + 1;

[[noreturn]] void throwFileError(const QString &what, const QString &path)
{
    throw DatabaseError(QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(errno))).toStdString());
}

std::string dumpJson(const Json &j)
{
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string dumpKey(const QString &key)
{
    return dumpJson(Json(key.toStdString()));
}

// A record line; a null text makes a deletion line.
std::string recordLine(const QString &store, const QString &key, const std::string_view *valueText)
{
    std::string line = "{\"key\":" + dumpKey(key);
    if (!valueText) {
        line += ",\"deleted\":true";
        if (store != mainStore)
            line += ",\"store\":" + dumpKey(store);
    } else {
        if (store != mainStore)
            line += ",\"store\":" + dumpKey(store);
        line += ",\"value\":";
        line += *valueText;
    }
    line += "}\n";
    return line;
}

// Whether the JSON text nests arrays and objects deeper than the limit (texts skipped); looked
// at before parsing, since everything after the parser walks values recursively.
bool nestsDeeperThan(std::string_view text, int limit)
{
    if (text.size() <= size_t(limit))
        return false;
    int depth = 0;
    bool inText = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inText) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inText = false;
        } else if (c == '"') {
            inText = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit)
                return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// A JSON text without escapes or bytes beyond ASCII, which needs no parser to be read.
std::optional<std::string_view> plainString(const char *&p, const char *end)
{
    if (p >= end || *p != '"')
        return std::nullopt;
    const char *start = ++p;
    while (p < end && *p != '"') {
        if (*p == '\\' || static_cast<unsigned char>(*p) >= 0x80 || static_cast<unsigned char>(*p) < 0x20)
            return std::nullopt;
        ++p;
    }
    if (p >= end)
        return std::nullopt;
    return std::string_view(start, size_t(p++ - start));
}

bool skipLiteral(const char *&p, const char *end, std::string_view literal)
{
    if (size_t(end - p) < literal.size() || std::string_view(p, literal.size()) != literal)
        return false;
    p += literal.size();
    return true;
}

// A record line as this system writes it, {"key":K[,"store":S],"value":V}, read without
// building V: only checked to be one JSON value. Anything else is left to the parser.
struct PlainRecordLine {
    std::string_view key;
    std::optional<std::string_view> store;
    std::string_view value;
};

std::optional<PlainRecordLine> plainRecordLine(std::string_view line)
{
    const char *p = line.data();
    const char *end = p + line.size();
    PlainRecordLine out;
    if (!skipLiteral(p, end, "{\"key\":"))
        return std::nullopt;
    const auto key = plainString(p, end);
    if (!key)
        return std::nullopt;
    out.key = *key;
    if (skipLiteral(p, end, ",\"store\":")) {
        const auto store = plainString(p, end);
        if (!store)
            return std::nullopt;
        out.store = *store;
    }
    if (!skipLiteral(p, end, ",\"value\":") || end - p < 2 || end[-1] != '}')
        return std::nullopt;
    out.value = std::string_view(p, size_t(end - 1 - p));
    if (out.value == "null" || nestsDeeperThan(out.value, kMaxLineNesting) || !Json::accept(out.value))
        return std::nullopt;
    return out;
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

// A line read by readPlainRecords: a record line as this system writes it, or not.
struct PlainRecord {
    bool plain = false;
    std::optional<std::string_view> store;
    QString key;
    QByteArray value;
};

// Lines [begin, end) as plain records where they are (the first line of the file never is:
// it must be the meta line).
std::vector<PlainRecord> readPlainRecords(const std::vector<std::string_view> &lines, size_t begin, size_t end)
{
    std::vector<PlainRecord> out(end - begin);
    for (size_t i = std::max<size_t>(begin, 1); i < end; ++i) {
        const auto line = plainRecordLine(lines[i]);
        if (!line || mayHoldEscapes(line->value))
            continue;
        PlainRecord &record = out[i - begin];
        record.plain = true;
        record.store = line->store;
        record.key = QString::fromLatin1(line->key.data(), qsizetype(line->key.size()));
        record.value = QByteArray(line->value.data(), qsizetype(line->value.size()));
    }
    return out;
}

} // namespace

// ---------------------------------------------------------------------------
// Database: read the file

namespace {

// The file's bytes while it is read at open. Mapped (and its pages mapped at once) rather than
// read: read into fresh memory, a season's file cost a page fault for every 4 kB of it (some
// tens of microseconds each on a virtual machine) before one line was looked at.
class FileBytes
{
public:
    explicit FileBytes(const QString &path)
    {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT)
                return;
            throwFileError(QStringLiteral("Cannot read"), path);
        }
        struct stat info {};
        if (::fstat(fd, &info) == 0 && info.st_size > 0) {
            void *map = ::mmap(nullptr, size_t(info.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
            if (map != MAP_FAILED) {
                m_map = map;
                m_size = size_t(info.st_size);
            }
        }
        ::close(fd);
        if (!m_map) {
            QFile file(path);
            if (file.exists()) {
                if (!file.open(QIODevice::ReadOnly))
                    throw DatabaseError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()).toStdString());
                m_read = file.readAll();
            }
        }
    }
    FileBytes(const FileBytes &) = delete;
    FileBytes &operator=(const FileBytes &) = delete;
    ~FileBytes()
    {
        if (m_map)
            ::munmap(m_map, m_size);
    }

    // The bytes, valid while this lives.
    [[nodiscard]] QByteArray view() const
    {
        return m_map ? QByteArray::fromRawData(static_cast<const char *>(m_map), qsizetype(m_size)) : m_read;
    }

private:
    void *m_map = nullptr;
    size_t m_size = 0;
    QByteArray m_read;
};

// The content's lines, without their ends.
std::shared_ptr<std::vector<std::string_view>> splitLines(const QByteArray &content)
{
    auto lines = std::make_shared<std::vector<std::string_view>>();
    const char *p = content.constData();
    const char *end = p + content.size();
    // Files this system writes hold no carriage return: their lines are found by memchr.
    const bool anyReturn = std::memchr(p, '\r', size_t(end - p)) != nullptr;
    lines->reserve(size_t(content.size() / 256));
    while (p < end) {
        const char *lineEnd = p;
        if (anyReturn) {
            while (lineEnd < end && *lineEnd != '\n' && *lineEnd != '\r')
                ++lineEnd;
        } else {
            lineEnd = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)));
            if (!lineEnd)
                lineEnd = end;
        }
        lines->emplace_back(p, size_t(lineEnd - p));
        // A line ends at a line feed, a carriage return followed by a line feed, or a carriage return.
        p = lineEnd;
        if (p < end)
            p += (*p == '\r' && p + 1 < end && p[1] == '\n') ? 2 : 1;
    }
    return lines;
}

// Record lines as this system writes them are read on the worker pool, all its threads at
// once; the file's bytes are held until they are.
QCoro::Task<std::vector<PlainRecord>> readPlainRecordsOnPool(std::shared_ptr<const FileBytes> content,
                                                             std::shared_ptr<std::vector<std::string_view>> lines)
{
    std::vector<PlainRecord> plain;
    std::vector<QCoro::Task<std::vector<PlainRecord>>> reading;
    const size_t count = lines->size();
    const size_t parts = std::max<size_t>(1, std::min<size_t>(size_t(workerThreadCount()), count / 10'000 + 1));
    for (size_t part = 0; part < parts; ++part)
        reading.push_back(onWorkerPool([content, lines, begin = count * part / parts, end = count * (part + 1) / parts] {
            return readPlainRecords(*lines, begin, end);
        }));
    plain.reserve(count);
    for (auto &part : reading) {
        std::vector<PlainRecord> records = co_await std::move(part);
        std::move(records.begin(), records.end(), std::back_inserter(plain));
    }
    co_return plain;
}

} // namespace

// The file's lines as load() reads them into the stores, with what the repair after needs
// to know. It lives in load's frame, which waits on every step.
struct Database::FileReading {
    explicit FileReading(Database &db)
        : db(db)
    {
    }

    Database &db;
    std::shared_ptr<const FileBytes> file;
    QByteArray content;  // file's bytes
    std::shared_ptr<std::vector<std::string_view>> lines;
    std::vector<PlainRecord> plain;
    bool haveMeta = false;
    bool skipped = false;
    Store *lastStore = nullptr;
    std::string lastStoreName;
    // Lines the repair will drop, kept byte for byte so they can be looked at or restored.
    std::string damaged;
    qint64 damagedCount = 0;

    // Reads every line into the stores, letting the event loop in now and then.
    QCoro::Task<void> readLines();
    // One line: a record, a deletion, the meta line, or damage.
    void readLine(size_t index, bool isFirst);
    // Skips a line the repair drops.
    void drop(std::string_view text);
    Store *storeNamed(std::string_view name);
    void keep(Store *target, QString key, QByteArray stored);
    // Whether the file's last line has no end.
    [[nodiscard]] bool tornLastLine() const
    {
        return !content.isEmpty() && content.back() != '\n' && content.back() != '\r';
    }
};

QCoro::Task<void> Database::load()
{
    prepareFolder();
    clearStores();
    FileReading reading(*this);
    reading.file = std::make_shared<const FileBytes>(m_path);
    reading.content = reading.file->view();
    reading.lines = splitLines(reading.content);
    QCoro::Task<std::vector<PlainRecord>> plainReading = readPlainRecordsOnPool(reading.file, reading.lines);
    reading.plain = co_await std::move(plainReading);
    QCoro::Task<void> lineReading = reading.readLines();
    co_await std::move(lineReading);
    openForAppend();
    const bool repair = decideRepair(reading);
    // What follows must start on a line of its own, whether or not the repair happens now.
    if (reading.tornLastLine() && (m_holdCompaction || repair))
        appendLineEnd();
    if (m_metaPending)
        appendMetaLine();
    QCoro::Task<void> repairing = repairOrCompact(repair);
    co_await std::move(repairing);
}

void Database::prepareFolder() const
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
    // Also a folder made by an older version, readable by every local user.
    if (::chmod(QFile::encodeName(info.absolutePath()).constData(), kFolderMode) != 0)
        log::error(QStringLiteral("[db] Cannot restrict %1 to its owner: %2")
                       .arg(info.absolutePath(), QString::fromLocal8Bit(std::strerror(errno))));
}

void Database::clearStores()
{
    m_stores.clear();
    m_storeOrder.clear();
    storeForWrite(mainStore);
    m_lineCount = 0;
    m_obsoleteCount = 0;
}

QCoro::Task<void> Database::FileReading::readLines()
{
    int sinceYield = 0;
    for (size_t index = 0; index < lines->size(); ++index) {
        ++db.m_lineCount;
        if (++sinceYield >= kLinesPerYield) {
            sinceYield = 0;
            co_await yieldToEventLoop();
        }
        readLine(index, index == 0);
    }
}

void Database::FileReading::drop(std::string_view text)
{
    skipped = true;
    // A blank line holds nothing to keep.
    if (text.find_first_not_of(" \t") == std::string_view::npos)
        return;
    damaged.append(text);
    damaged += '\n';
    ++damagedCount;
}

Database::Store *Database::FileReading::storeNamed(std::string_view name)
{
    if (!lastStore || lastStoreName != name) {
        lastStoreName = name;
        lastStore = &db.storeForWrite(QString::fromStdString(lastStoreName));
    }
    return lastStore;
}

void Database::FileReading::keep(Store *target, QString key, QByteArray stored)
{
    if (!target->records.insertOrAssign(std::move(key), std::move(stored)))
        ++db.m_obsoleteCount;
}

void Database::FileReading::readLine(size_t index, bool isFirst)
{
    const std::string_view text = (*lines)[index];
    // Most lines are record lines as this system writes them: their value is kept as it
    // stands, checked but not built.
    if (PlainRecord &record = plain[index]; record.plain) {
        keep(record.store ? storeNamed(*record.store) : &db.m_stores.find(mainStore)->second, std::move(record.key),
             std::move(record.value));
        return;
    }
    Json line = nestsDeeperThan(text, kMaxLineNesting) ? Json(Json::value_t::discarded)
                                                       : Json::parse(text.begin(), text.end(), nullptr, false);
    if (line.is_discarded() || !line.is_object()) {
        drop(text);
        return;
    }
    const auto keyIt = line.find("key");
    if (keyIt == line.end()) {
        const auto versionIt = line.find("version");
        if (versionIt == line.end()) {
            drop(text);
            return;
        }
        const auto codec = line.find("codec");
        if (codec != line.end() && !codec->is_null())
            throw DatabaseError("Invalid codec signature");
        haveMeta = true;
        return;
    }
    if (isFirst) {
        // The first line should be the meta line; keep the record and rewrite the file after.
        log::error(QStringLiteral("[db] %1: first line is not a meta line; repairing").arg(db.m_path));
        skipped = true;
    }

    QString key;
    if (keyIt->is_string())
        key = QString::fromStdString(keyIt->get_ref<const std::string &>());
    else if (keyIt->is_number_integer())
        key = QString::number(keyIt->get<qint64>());
    else {
        drop(text);
        return;
    }

    const auto storeIt = line.find("store");
    Store *target;
    if (storeIt == line.end() || storeIt->is_null()) {
        target = &db.m_stores.find(mainStore)->second;
    } else if (storeIt->is_string()) {
        target = storeNamed(storeIt->get_ref<const std::string &>());
    } else {
        drop(text);
        return;
    }

    const auto deletedIt = line.find("deleted");
    const bool deleted = deletedIt != line.end() && deletedIt->is_boolean() && deletedIt->get<bool>();
    if (deleted) {
        if (target->records.erase(key))
            ++db.m_obsoleteCount;
        return;
    }
    const auto valueIt = line.find("value");
    if (valueIt == line.end() || valueIt->is_null()) {
        drop(text);
        return;
    }
    Json value = std::move(*valueIt);
    // Only lines that mention "@ can hold escaped objects; skip the walk for the rest.
    if (mayHoldEscapes(text))
        value = decodeValue(dumpJson(value));
    keep(target, std::move(key), QByteArray::fromStdString(encodeValue(value)));
}

void Database::openForAppend()
{
    m_fd = ::open(QFile::encodeName(m_path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
    if (m_fd < 0)
        throwFileError(QStringLiteral("Cannot open"), m_path);
    if (::fchmod(m_fd, kFileMode) != 0)
        log::error(QStringLiteral("[db] Cannot restrict %1 to its owner: %2")
                       .arg(m_path, QString::fromLocal8Bit(std::strerror(errno))));
    warnWhenSpaceIsShort();
}

bool Database::decideRepair(const FileReading &reading)
{
    bool repair = false;
    if (reading.skipped && reading.damagedCount > 0 && !keepDamagedLines(reading.damaged, reading.damagedCount)) {
        // Repairing now would lose the lines for good: leave them in the file for the next open.
        m_holdCompaction = true;
    } else if (reading.skipped || (!reading.haveMeta && m_lineCount > 0)) {
        repair = true;
    } else if (!reading.haveMeta) {
        m_metaPending = true;
    }
    return repair;
}

void Database::appendLineEnd()
{
    try {
        appendToFile("\n");
    } catch (const DatabaseError &e) {
        log::error(QStringLiteral("[db] %1").arg(QString::fromUtf8(e.what())));
    }
}

void Database::appendMetaLine()
{
    try {
        appendToFile(kMetaLine + "\n");
        m_lineCount = 1;
        m_metaPending = false;
    } catch (const DatabaseError &e) {
        // A full disk: the meta line goes before the first record written.
        log::error(QStringLiteral("[db] %1").arg(QString::fromUtf8(e.what())));
    }
}

QCoro::Task<void> Database::repairOrCompact(bool repair)
{
    if (repair) {
        try {
            co_await compactLocked();
        } catch (const DatabaseError &e) {
            // The records are all in memory and the file still holds them: serve, and repair later.
            log::error(QStringLiteral("[db] Cannot repair %1 now, serving from it as it is (%2); trying again in %3 s")
                           .arg(m_path, QString::fromUtf8(e.what()))
                           .arg(kCompactionRetryMs / 1000));
            m_repairPending = true;
            scheduleCompactionRetry();
        }
    } else {
        co_await compactIfDue();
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

void Database::warnWhenSpaceIsShort() const
{
    struct statvfs disk {};
    struct stat file {};
    if (::fstatvfs(m_fd, &disk) != 0 || ::fstat(m_fd, &file) != 0)
        return;
    // A compaction writes a whole new copy before the old one goes.
    const qint64 free = qint64(disk.f_bavail) * qint64(disk.f_frsize);
    const qint64 needed = qint64(file.st_size) + 1024 * 1024;
    if (free < needed)
        log::error(QStringLiteral("[db] Disk space is short: %1 kB free beside %2, which needs about %3 kB to "
                                  "compact; writes may fail until space is freed")
                       .arg(free / 1024)
                       .arg(m_path)
                       .arg(needed / 1024));
}

void Database::scheduleCompactionRetry()
{
    if (m_compactionBackoff)
        return;
    m_compactionBackoff = true;
    QTimer::singleShot(kCompactionRetryMs, this, [this] {
        m_compactionBackoff = false;
        if (m_closed)
            return;
        startDetached(retryCompaction());
    });
}

QCoro::Task<void> Database::compactIfDue()
{
    if (!needsCompaction())
        co_return;
    try {
        co_await compactLocked();
    } catch (const DatabaseError &e) {
        log::error(QStringLiteral("[db] Compaction failed, trying again in %1 s: %2")
                       .arg(kCompactionRetryMs / 1000)
                       .arg(QString::fromUtf8(e.what())));
        scheduleCompactionRetry();
    }
}

bool Database::needsCompaction() const
{
    if (m_holdCompaction || m_compactionBackoff)
        return false;
    if (m_repairPending)
        return true;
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
    std::vector<QByteArray> values;
    values.reserve(txn.m_order.size());
    if (m_metaPending)
        text = kMetaLine + "\n";
    for (const auto &sk : txn.m_order) {
        const Value &value = txn.m_writes.at(sk);
        values.push_back(value ? QByteArray::fromStdString(encodeValue(*value)) : QByteArray());
        const std::string_view valueText = textOf(values.back());
        text += recordLine(sk.store, sk.key, value ? &valueText : nullptr);
    }
    // The file first: when the append fails nothing of the transaction takes effect.
    appendToFile(text);
    if (m_metaPending) {
        m_metaPending = false;
        ++m_lineCount;
    }
    for (size_t i = 0; i < txn.m_order.size(); ++i) {
        const auto &sk = txn.m_order[i];
        const Value &value = txn.m_writes.at(sk);
        Store &s = storeForWrite(sk.store);
        bool existed;
        if (value) {
            existed = !s.records.insertOrAssign(sk.key, std::move(values[i]));
        } else {
            existed = s.records.erase(sk.key);
        }
        ++m_lineCount;
        if (existed)
            ++m_obsoleteCount;
        if (!changedStores.contains(sk.store))
            changedStores << sk.store;
    }
    Q_EMIT committed(changedStores);
    // The transaction is stored: a failing compaction is no failure of it.
    co_await compactIfDue();
}

QCoro::Task<void> Database::compactLocked()
{
    const QFileInfo info(m_path);
    const QString tempPath = info.absolutePath() + QStringLiteral("/~") + info.fileName();
    const QByteArray tempName = QFile::encodeName(tempPath);
    ::unlink(tempName.constData());
    const int fd = ::open(tempName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (fd < 0)
        throwFileError(QStringLiteral("Cannot create"), tempPath);

    qint64 lines = 0;
    try {
        std::string buffer = kMetaLine + "\n";
        ++lines;
        for (const QString &name : m_storeOrder) {
            for (const auto &[key, value] : m_stores.at(name).records) {
                const std::string_view valueText = textOf(value);
                buffer += recordLine(name, key, &valueText);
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
    m_repairPending = false;
    m_lineCount = lines;
    m_obsoleteCount = 0;
}

} // namespace halvex::db
