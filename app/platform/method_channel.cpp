#include "platform/method_channel.h"

#include <QHash>

#include <memory>

namespace halvex {
namespace {

QHash<QString, std::shared_ptr<MethodChannel::Handler>> &handlers()
{
    static QHash<QString, std::shared_ptr<MethodChannel::Handler>> table;
    return table;
}

} // namespace

PlatformException::PlatformException(QString code, QString message, QVariant details)
    : std::runtime_error(QStringLiteral("PlatformException(%1, %2)").arg(code, message).toStdString())
    , m_code(std::move(code))
    , m_message(std::move(message))
    , m_details(std::move(details))
{
}

MissingPluginException::MissingPluginException(const QString &what)
    : std::runtime_error(what.toStdString())
{
}

MethodChannel::MethodChannel(QString name)
    : m_name(std::move(name))
{
}

QCoro::Task<QVariant> MethodChannel::invokeMethod(QString method, QVariant arguments) const
{
    // The handler stays alive for this call even when the host replaces it meanwhile.
    const std::shared_ptr<Handler> handler = handlers().value(m_name);
    if (!handler || !*handler)
        throw MissingPluginException(QStringLiteral("No implementation found for method %1 on channel %2")
                                         .arg(method, m_name));
    co_return co_await (*handler)(std::move(method), std::move(arguments));
}

void MethodChannel::setMethodCallHandler(const QString &name, Handler handler)
{
    if (handler)
        handlers().insert(name, std::make_shared<Handler>(std::move(handler)));
    else
        handlers().remove(name);
}

bool MethodChannel::hasMethodCallHandler(const QString &name)
{
    return handlers().contains(name);
}

} // namespace halvex
