#pragma once

// Helpers shared by the store tests: a fresh database file, an in-memory credential store
// and the file's JSON lines as written.

#include "db/database.h"
#include "platform/credential_store.h"
#include "test_env.h"

#include <QDir>
#include <QFile>
#include <QString>

#include <map>
#include <memory>
#include <vector>

namespace halvex::test {

using Json = db::Json;

inline QString dbPathIn(const QString &dir)
{
    return QDir(dir).filePath(QStringLiteral(".halvex.db"));
}

inline std::shared_ptr<db::Database> openDatabase(const QString &path)
{
    return await(db::Database::open(path));
}

// A fresh folder with a new database file in it.
inline std::shared_ptr<db::Database> freshDatabase(const QString &name)
{
    return openDatabase(dbPathIn(freshDir(name)));
}

inline std::shared_ptr<MemoryCredentialStore> installMemoryCredentials()
{
    auto store = std::make_shared<MemoryCredentialStore>();
    CredentialStore::setInstance(store);
    return store;
}

inline QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Every line of the file parsed as JSON, in file order.
inline std::vector<Json> fileLines(const QString &path)
{
    std::vector<Json> lines;
    for (const QByteArray &line : fileBytes(path).split('\n')) {
        if (!line.isEmpty())
            lines.push_back(Json::parse(line.constData(), line.constData() + line.size()));
    }
    return lines;
}

// The final state of each (store, key) as the file says it: the last line wins, deletions remove.
inline std::map<std::pair<std::string, std::string>, Json> fileRecords(const QString &path)
{
    std::map<std::pair<std::string, std::string>, Json> records;
    const auto lines = fileLines(path);
    for (size_t i = 1; i < lines.size(); ++i) {
        const Json &line = lines[i];
        if (!line.contains("key"))
            continue;
        const std::string store = line.contains("store") ? line["store"].get<std::string>() : "_main";
        const std::string key = line["key"].get<std::string>();
        if (line.contains("deleted"))
            records.erase({store, key});
        else
            records[{store, key}] = line["value"];
    }
    return records;
}

} // namespace halvex::test
