#include "platform/credential_store.h"

#include "platform/worker_pool.h"

#include <qcoro/qcorosignal.h>
#include <qt6keychain/keychain.h>

#include <dlfcn.h>

namespace halvex {
namespace {

std::shared_ptr<CredentialStore> &current()
{
    static std::shared_ptr<CredentialStore> store;
    return store;
}

// Runs a keychain job to its end. The job deletes itself later (autoDelete): the coroutine
// resumes inside the job's finished() emission, so it must not delete the job there; the
// results are read right after this returns, before the event loop runs again.
QCoro::Task<void> runJob(QKeychain::Job *job)
{
    job->setAutoDelete(true);
    // A job can finish inside start() (no session bus, say): notice that too.
    auto done = std::make_shared<bool>(false);
    QObject::connect(job, &QKeychain::Job::finished, job, [done] { *done = true; });
    job->start();
    if (!*done)
        co_await qCoro(job, &QKeychain::Job::finished);
}

// The keyring's client library (libsecret, and GLib's I/O and object libraries with it) is
// opened by the first job, some milliseconds of loading. Opened once on the worker pool, the
// job finds it loaded. It stays open for the process, as the first job would leave it.
OnceOnWorkerPool &clientLibraryLoading()
{
    static OnceOnWorkerPool loading([] { (void)::dlopen("libsecret-1.so.0", RTLD_LAZY); });
    return loading;
}

} // namespace

void KeychainCredentialStore::prepare()
{
    clientLibraryLoading().start();
}

CredentialStore &CredentialStore::instance()
{
    auto &store = current();
    if (!store)
        store = std::make_shared<KeychainCredentialStore>();
    return *store;
}

void CredentialStore::setInstance(std::shared_ptr<CredentialStore> store) { current() = std::move(store); }

KeychainCredentialStore::KeychainCredentialStore(QString service)
    : m_service(std::move(service))
{
}

QCoro::Task<std::optional<QString>> KeychainCredentialStore::read(const QString &key)
{
    QCoro::Task<void> loaded = clientLibraryLoading().done();
    co_await std::move(loaded);
    auto *job = new QKeychain::ReadPasswordJob(m_service);
    job->setKey(key);
    co_await runJob(job);
    if (job->error() == QKeychain::EntryNotFound)
        co_return std::nullopt;
    if (job->error() != QKeychain::NoError)
        throw CredentialStoreError(job->errorString().toStdString());
    co_return job->textData();
}

QCoro::Task<void> KeychainCredentialStore::write(const QString &key, const QString &secret)
{
    QCoro::Task<void> loaded = clientLibraryLoading().done();
    co_await std::move(loaded);
    auto *job = new QKeychain::WritePasswordJob(m_service);
    job->setKey(key);
    job->setTextData(secret);
    co_await runJob(job);
    if (job->error() != QKeychain::NoError)
        throw CredentialStoreError(job->errorString().toStdString());
}

QCoro::Task<void> KeychainCredentialStore::remove(const QString &key)
{
    QCoro::Task<void> loaded = clientLibraryLoading().done();
    co_await std::move(loaded);
    auto *job = new QKeychain::DeletePasswordJob(m_service);
    job->setKey(key);
    co_await runJob(job);
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound)
        throw CredentialStoreError(job->errorString().toStdString());
}

QCoro::Task<std::optional<QString>> MemoryCredentialStore::read(const QString &key)
{
    const auto it = m_items.constFind(key);
    if (it == m_items.constEnd())
        co_return std::nullopt;
    co_return *it;
}

QCoro::Task<void> MemoryCredentialStore::write(const QString &key, const QString &secret)
{
    m_items.insert(key, secret);
    co_return;
}

QCoro::Task<void> MemoryCredentialStore::remove(const QString &key)
{
    m_items.remove(key);
    co_return;
}

} // namespace halvex
