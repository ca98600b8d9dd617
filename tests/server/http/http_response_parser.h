#pragma once

// Splits what a server sent into responses, with http-parser in response mode.

#include "server/http/http_headers.h"

#include <QByteArray>
#include <QList>

namespace halvex::http::test {

struct ParsedResponse
{
    int status = 0;
    HttpHeaders headers;
    QByteArray body;
};

// Splits a byte stream into responses. `headRequests[i]` says whether the i-th final
// (non-1xx) response answers a HEAD (no body follows even with a Content-Length).
// Answers false when the stream is malformed; `rest` gets the bytes of an unfinished response.
bool parseResponses(const QByteArray &data, QList<ParsedResponse> &out, const QList<bool> &headRequests = {},
                    QByteArray *rest = nullptr);

} // namespace halvex::http::test
