#pragma once

// Keeps Halvex to one running instance per user. The first instance holds a lock file in
// the user's runtime folder and listens on a local socket beside it, both named from the
// application identity; a later start finds it there, hands over its activation and ends.
// A lock left by a killed instance is stale (its process is gone) and is taken over.

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

namespace halvex::host {

class SingleInstance : public QObject
{
    Q_OBJECT

public:
    static inline const QString defaultIdentity = QStringLiteral("com.pelloralive.halvex");

    explicit SingleInstance(QString identity = defaultIdentity, QObject *parent = nullptr);
    ~SingleInstance() override;

    // True when this process is the one instance and goes on; false after a running
    // instance was asked to come to the front (or could not be reached in time), in which
    // case this process should end.
    bool claim(std::chrono::milliseconds patience = std::chrono::seconds(3));

    [[nodiscard]] QString lockPath() const;
    [[nodiscard]] QString socketPath() const;

Q_SIGNALS:
    // A later start asked this instance to come to the front.
    void activationRequested();

private:
    bool handOverActivation(std::chrono::milliseconds patience);
    bool askToActivate();
    void listen();
    void answer(class QLocalSocket *connection);

    QString m_identity;
    QString m_folder;
    std::unique_ptr<QLockFile> m_lock;
    std::unique_ptr<QLocalServer> m_server;
};

} // namespace halvex::host
