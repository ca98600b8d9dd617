#pragma once

// Operational parameters published by the maker (poll intervals, help links, printer
// configurations, size spoofing): fetched once at start-up, versioned by ETag, cached in
// store "remote-config-store", with the packaged copy as fallback. Immutable afterwards.

#include "db/database.h"

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

class QNetworkAccessManager;

namespace halvex {

// A member of the configuration that holds another kind of value than the reader asked for.
class RemoteConfigTypeError : public std::invalid_argument
{
public:
    using std::invalid_argument::invalid_argument;
};

class RemoteConfig : public QObject
{
    Q_OBJECT
    /// The top-level members of the document (help links, printer configurations, ...).
    Q_PROPERTY(QVariantMap values READ valuesMap CONSTANT)
    /// Where the values came from: "fetched", "cached", "packaged" or "empty".
    Q_PROPERTY(QString origin READ originName CONSTANT)
    /// Whether this start fetched a document version that differs from the stored one.
    Q_PROPERTY(bool isNewVersion READ changed CONSTANT)

public:
    // The member's value as a QML value; undefined when the document has no such member.
    Q_INVOKABLE QVariant value(const QString &key) const;

    // Answers a companion file's text, or nothing when no configuration could be read at all.
    using Loader = std::function<QCoro::Task<std::optional<QString>>(const QString &name)>;

    struct Options {
        // The published document; https, or http on a loopback host.
        QUrl url = defaultUrl();
        // Folder of the packaged configuration ("config.json" and companion files).
        QString packagedDir = QStringLiteral(":/config");
        int timeoutMs = 15000;
    };

    // The address the build publishes its configuration at.
    [[nodiscard]] static QUrl defaultUrl();

    // Loads the configuration; never fails (the worst case is an empty one).
    static QCoro::Task<std::shared_ptr<RemoteConfig>> initialize(std::shared_ptr<db::Database> db);
    static QCoro::Task<std::shared_ptr<RemoteConfig>> initialize(std::shared_ptr<db::Database> db, Options options);

    ~RemoteConfig();
    RemoteConfig(const RemoteConfig &) = delete;
    RemoteConfig &operator=(const RemoteConfig &) = delete;

    // The top-level members of the document.
    [[nodiscard]] const db::Json &values() const { return m_values; }
    // True when this start fetched a document version that differs from the stored one.
    [[nodiscard]] bool changed() const { return m_changed; }

    // The member's value, or nothing when the document has no such member.
    [[nodiscard]] std::optional<db::Json> get(const QString &key) const;
    // Nothing when absent; throws RemoteConfigTypeError when the value is no text.
    [[nodiscard]] std::optional<QString> getString(const QString &key) const;
    // Nothing when absent; throws RemoteConfigTypeError when the value is no integer.
    [[nodiscard]] std::optional<qint64> getInt(const QString &key) const;

    // Fetches a companion file (a file name beside the document); failures pass to the caller.
    [[nodiscard]] QCoro::Task<std::optional<QString>> loader(const QString &name) const;

    // Where the values came from, for diagnostics and tests.
    enum class Origin { fetched, cached, packaged, empty };
    [[nodiscard]] Origin origin() const { return m_origin; }

private:
    RemoteConfig() = default;
    [[nodiscard]] QVariantMap valuesMap() const;
    [[nodiscard]] QString originName() const;
    QCoro::Task<void> load(std::shared_ptr<db::Database> db, Options options);
    QCoro::Task<void> loadRemote(db::Database &db, const Options &options);
    void loadPackaged(const Options &options);

    db::Json m_values = db::Json::object();
    bool m_changed = false;
    Origin m_origin = Origin::empty;
    Loader m_loader;
    std::shared_ptr<QNetworkAccessManager> m_network;
};

// The store that caches the last fetched document.
inline const QString remoteConfigStore = QStringLiteral("remote-config-store");

} // namespace halvex
