#pragma once

// Keeps web pages of other sites away from the REST API through a visitor's browser:
//  - every "/api" request must name this computer in its Host header (an IP literal,
//    "localhost", the host label or the computer's host name, each optionally with ".local"),
//    so a name that an attacker rebinds to this computer's address gets nothing;
//  - a state-changing "/api" request (POST, PUT, PATCH, DELETE) that carries an Origin must
//    come from the origin the request itself is addressed to.
// Both refusals are 403 JSON. Requests outside "/api" (the IPP endpoint, the browser
// interface's files) are not looked at.

#include "server/http/http_handler.h"

#include <QString>
#include <QStringList>

#include <functional>

namespace halvex {

// The host part of a Host header ("[::1]:8080" -> "::1", "Name.local.:80" -> "name.local"),
// lower case, without a trailing dot; and its port (80 when not given; -1 when malformed).
struct HostAndPort {
    QString host;
    int port = 80;
};
[[nodiscard]] HostAndPort parseHostHeader(const QByteArray &value);

// Whether the host (as parseHostHeader answers it) names this computer.
[[nodiscard]] bool isAllowedHost(const QString &host, const QStringList &localNames);

// extraNames: the names of this computer besides its host name and "localhost" (the host
// label); asked on every request.
[[nodiscard]] http::Middleware hostGuardMiddleware(std::function<QStringList()> extraNames = {});

} // namespace halvex
