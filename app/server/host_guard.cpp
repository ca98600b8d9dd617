/*
 * Wraps the request handler with two checks on "/api" paths and answers 403 itself when one fails,
 * so the wrapped handler never sees the request. The Host header is parsed into a lower-case host
 * and a port, and the host is matched against this computer's names. For a state-changing request
 * the Origin is then compared with that same parsed pair, so the Host check has to come first.
 */
#include "server/host_guard.h"

#include "server/request_pipeline.h"

#include <QHostAddress>
#include <QSysInfo>
#include <QUrl>

namespace halvex {
namespace {

bool isApiPath(const QString &path)
{
    return path == QLatin1String("/api") || path.startsWith(QLatin1String("/api/"));
}

bool changesState(const QByteArray &method)
{
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

QString withoutTrailingDot(QString name)
{
    if (name.endsWith(QLatin1Char('.')))
        name.chop(1);
    return name;
}

http::HttpResponse refused(const QString &message)
{
    db::Json body = db::Json::object();
    body["error"] = message.toStdString();
    return jsonResponse(body, 403);
}

} // namespace

HostAndPort parseHostHeader(const QByteArray &value)
{
    HostAndPort result;
    const QString text = QString::fromLatin1(value.trimmed());
    QString host = text;
    QString port;
    // Brackets mark an IPv6 address, whose own colons must not be taken for the port's: in
    // "[::1]:8080" close is 4, host becomes "::1" and port "8080".
    if (text.startsWith(QLatin1Char('['))) {
        const qsizetype close = text.indexOf(QLatin1Char(']'));
        if (close < 0)
            return {QString(), -1};
        host = text.mid(1, close - 1);
        const QString rest = text.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(QLatin1Char(':')))
                return {QString(), -1};
            port = rest.mid(1);
        }
    } else if (const qsizetype colon = text.lastIndexOf(QLatin1Char(':')); colon >= 0) {
        host = text.left(colon);
        port = text.mid(colon + 1);
    }
    // No port, or a bare colon after the host, leaves the default 80. A port of 70000 or one with
    // letters makes the whole value malformed.
    if (!port.isEmpty()) {
        bool ok = false;
        result.port = port.toInt(&ok, 10);
        if (!ok || result.port < 0 || result.port > 65535)
            return {QString(), -1};
    }
    result.host = withoutTrailingDot(host.toLower());
    return result;
}

bool isAllowedHost(const QString &host, const QStringList &localNames)
{
    if (host.isEmpty())
        return false;
    if (!QHostAddress(host).isNull())
        return true;
    for (const QString &name : localNames) {
        const QString n = withoutTrailingDot(name.toLower());
        // An empty name would otherwise let the host ".local" match.
        if (n.isEmpty())
            continue;
        if (host == n || host == n + QStringLiteral(".local"))
            return true;
    }
    return false;
}

http::Middleware hostGuardMiddleware(std::function<QStringList()> extraNames)
{
    return [extraNames](http::Handler next) -> http::Handler {
        // This lambda is a coroutine, and its captures live in the handler object, not in its
        // frame, so the handler must outlive every wait. The request is taken by value and lives
        // in the frame.
        return [extraNames, next](http::HttpRequest request) -> QCoro::Task<http::HttpResponse> {
            if (!isApiPath(request.fullPath()))
                co_return co_await next(request);

            // Clients that send no Host at all are no browsers; nothing to rebind there.
            HostAndPort target;
            const bool hasHost = request.hasHeader("host");
            if (hasHost) {
                target = parseHostHeader(request.header("host"));
                QStringList names{QStringLiteral("localhost"), QSysInfo::machineHostName()};
                if (extraNames)
                    names += extraNames();
                if (target.port < 0 || !isAllowedHost(target.host, names))
                    co_return refused(QStringLiteral("Host not allowed"));
            }

            if (changesState(request.method()) && request.hasHeader("origin")) {
                // "null" (sandboxed frames, some redirects) and anything unreadable count as foreign.
                const QUrl origin(QString::fromLatin1(request.header("origin").trimmed()));
                bool same = hasHost && origin.isValid() && origin.scheme() == QLatin1String("http")
                            && origin.path().isEmpty() && !origin.host().isEmpty();
                if (same) {
                    same = withoutTrailingDot(origin.host().toLower()) == target.host
                           && origin.port(80) == target.port;
                }
                if (!same)
                    co_return refused(QStringLiteral("Cross-origin request refused"));
            }
            co_return co_await next(request);
        };
    };
}

} // namespace halvex
