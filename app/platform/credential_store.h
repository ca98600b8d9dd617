#pragma once

// The platform's credential store: secrets that must last across restarts (the cloud
// access token, external-source passwords, the kiosk exit PIN), one item each.
// On Linux it is the Secret Service (through qtkeychain); tests use the in-memory store.

#include <QHash>
#include <QString>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <stdexcept>

namespace halvex {

class CredentialStoreError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class CredentialStore
{
public:
    virtual ~CredentialStore() = default;

    // The secret stored under key, or nothing when the store has no such entry. Throws
    // CredentialStoreError when the store cannot be reached (no Secret Service on the
    // session bus, no bus, a locked or refusing store): that is not "no entry".
    virtual QCoro::Task<std::optional<QString>> read(const QString &key) = 0;
    // Stores (replaces) the secret under key.
    virtual QCoro::Task<void> write(const QString &key, const QString &secret) = 0;
    // Removes the secret; removing an absent one is not an error.
    virtual QCoro::Task<void> remove(const QString &key) = 0;

    // The process-wide store (the Secret Service unless one was installed).
    static CredentialStore &instance();
    static void setInstance(std::shared_ptr<CredentialStore> store);
};

// Secret Service backed store; service is the name items are filed under.
class KeychainCredentialStore : public CredentialStore
{
public:
    explicit KeychainCredentialStore(QString service = QStringLiteral("Halvex"));
    // Starts loading the keyring's client library on the worker pool; answers at once.
    static void prepare();
    QCoro::Task<std::optional<QString>> read(const QString &key) override;
    QCoro::Task<void> write(const QString &key, const QString &secret) override;
    QCoro::Task<void> remove(const QString &key) override;

private:
    QString m_service;
};

// Keeps secrets in memory only; for tests.
class MemoryCredentialStore : public CredentialStore
{
public:
    QCoro::Task<std::optional<QString>> read(const QString &key) override;
    QCoro::Task<void> write(const QString &key, const QString &secret) override;
    QCoro::Task<void> remove(const QString &key) override;

    [[nodiscard]] const QHash<QString, QString> &items() const { return m_items; }

private:
    QHash<QString, QString> m_items;
};

} // namespace halvex
