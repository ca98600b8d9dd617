#pragma once

// Named message channels between App and the host program that loads it. App invokes a
// method with its arguments and awaits the reply; the host installs one handler per channel
// name. A channel whose handler is missing answers MissingPluginException, as a host without
// that plug-in does.

#include <QString>
#include <QVariant>
#include <qcoro/qcorotask.h>

#include <functional>
#include <stdexcept>

namespace halvex {

// The host answered with an error: a code, a message and optional details.
class PlatformException : public std::runtime_error
{
public:
    PlatformException(QString code, QString message, QVariant details = {});
    [[nodiscard]] const QString &code() const { return m_code; }
    [[nodiscard]] const QString &message() const { return m_message; }
    [[nodiscard]] const QVariant &details() const { return m_details; }

private:
    QString m_code;
    QString m_message;
    QVariant m_details;
};

// No handler answers the channel, or the handler does not implement the method.
class MissingPluginException : public std::runtime_error
{
public:
    explicit MissingPluginException(const QString &what);
};

class MethodChannel
{
public:
    // The host side: answers one call with a value (a null QVariant for none), throws
    // PlatformException for an error reply and MissingPluginException for an unknown method.
    using Handler = std::function<QCoro::Task<QVariant>(QString method, QVariant arguments)>;

    explicit MethodChannel(QString name);

    [[nodiscard]] const QString &name() const { return m_name; }

    // Calls the method on the host and answers its reply.
    [[nodiscard]] QCoro::Task<QVariant> invokeMethod(QString method, QVariant arguments = {}) const;

    // Installs (or, with an empty handler, removes) the host's handler of a channel.
    static void setMethodCallHandler(const QString &name, Handler handler);
    [[nodiscard]] static bool hasMethodCallHandler(const QString &name);

private:
    QString m_name;
};

} // namespace halvex
