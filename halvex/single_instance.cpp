#include "single_instance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

namespace halvex::host {

// Silent unless asked for (QT_LOGGING_RULES="halvex.host.info=true"): the host writes no
// log lines of its own in normal use.
Q_LOGGING_CATEGORY(lcInstance, "halvex.host", QtWarningMsg)

namespace {

const QByteArray activateMessage = "activate\n";
const QByteArray activatedReply = "activated\n";
constexpr int ioWaitMs = 1000;
// A running instance still starting up can take a while to get to the message.
constexpr int replyWaitMs = 4000;

} // namespace

SingleInstance::SingleInstance(QString identity, QObject *parent)
    : QObject(parent)
    , m_identity(std::move(identity))
    // Per user and private to them (0700); Qt falls back to a folder of its own when
    // XDG_RUNTIME_DIR is unset.
    , m_folder(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation))
{
}

SingleInstance::~SingleInstance()
{
    if (m_server)
        m_server->close();  // removes the socket file
}

QString SingleInstance::lockPath() const
{
    return QDir(m_folder).filePath(m_identity + QStringLiteral(".lock"));
}

QString SingleInstance::socketPath() const
{
    return QDir(m_folder).filePath(m_identity + QStringLiteral(".socket"));
}

bool SingleInstance::claim(std::chrono::milliseconds patience)
{
    if (m_folder.isEmpty()) {
        // No usable runtime folder: run without the rule rather than not at all.
        qCInfo(lcInstance) << "no runtime folder for the single-instance lock";
        return true;
    }
    // A running instance that answers wins, whatever the lock file says.
    if (askToActivate())
        return false;

    QDir().mkpath(m_folder);
    m_lock = std::make_unique<QLockFile>(lockPath());
    // Staleness is decided by the holder's process alone, never by the file's age.
    m_lock->setStaleLockTime(0);
    if (m_lock->tryLock(0)) {
        listen();
        return true;
    }
    if (m_lock->error() != QLockFile::LockFailedError) {
        // No usable runtime folder: run without the rule rather than not at all.
        qCInfo(lcInstance) << "single-instance lock unavailable:" << m_lock->error();
        m_lock.reset();
        return true;
    }
    // Another instance holds the lock and may still be setting up its socket.
    handOverActivation(patience);
    return false;
}

bool SingleInstance::handOverActivation(std::chrono::milliseconds patience)
{
    const QDeadlineTimer deadline(patience);
    while (!deadline.hasExpired()) {
        if (askToActivate())
            return true;
        QThread::msleep(50);
    }
    qCInfo(lcInstance) << "the running instance did not answer; ending this start";
    return false;
}

bool SingleInstance::askToActivate()
{
    QLocalSocket socket;
    socket.connectToServer(socketPath());
    if (!socket.waitForConnected(ioWaitMs))
        return false;
    socket.write(activateMessage);
    if (!socket.waitForBytesWritten(ioWaitMs))
        return false;
    // The reply says the running instance took the message; its absence still means one runs.
    while (!socket.canReadLine() && socket.waitForReadyRead(replyWaitMs)) {
    }
    qCInfo(lcInstance).noquote() << "handed activation to the running instance:"
                                 << QString::fromUtf8(socket.readLine().trimmed());
    return true;
}

void SingleInstance::listen()
{
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // A socket file left by a killed instance is ours to replace: we hold the lock.
    QLocalServer::removeServer(socketPath());
    if (!m_server->listen(socketPath())) {
        qCInfo(lcInstance) << "cannot listen for later starts:" << m_server->errorString();
        return;
    }
    connect(m_server.get(), &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *connection = m_server->nextPendingConnection())
            answer(connection);
    });
}

void SingleInstance::answer(QLocalSocket *connection)
{
    connect(connection, &QLocalSocket::disconnected, connection, &QObject::deleteLater);
    auto readRequest = [this, connection] {
        if (!connection->canReadLine()) {
            if (connection->bytesAvailable() > 256)
                connection->abort();
            return;
        }
        const QByteArray request = connection->readLine(256);
        if (request == activateMessage) {
            qCInfo(lcInstance) << "activation requested by a later start";
            Q_EMIT activationRequested();
            connection->write(activatedReply);
        }
        connection->disconnectFromServer();
    };
    connect(connection, &QLocalSocket::readyRead, connection, readRequest);
    // Give up on a peer that connects and says nothing.
    QTimer::singleShot(5000, connection, [connection] { connection->abort(); });
    if (connection->bytesAvailable())
        readRequest();
}

} // namespace halvex::host
