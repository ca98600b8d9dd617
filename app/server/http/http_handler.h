#pragma once

#include "server/http/http_request.h"
#include "server/http/http_response.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <initializer_list>
#include <vector>

namespace halvex::http {

// An asynchronous request handler. Handlers are copied freely; the server keeps its own copy of
// the whole chain alive until every request it started has its answer, so a coroutine lambda may
// use what it captured (by value) across its waits. An exception escaping the chain is answered
// 500 "Internal Server Error" in plain text.
using Handler = std::function<QCoro::Task<HttpResponse>(HttpRequest)>;

// A middleware wraps the next handler: it can answer itself (short-circuit), change the request
// on the way in or the answer on the way out.
using Middleware = std::function<Handler(Handler next)>;

// Stacks middleware around an inner handler, the first one outermost.
class Pipeline
{
public:
    Pipeline() = default;
    Pipeline(std::initializer_list<Middleware> layers) : m_layers(layers) {}

    Pipeline &add(Middleware layer)
    {
        m_layers.push_back(std::move(layer));
        return *this;
    }
    [[nodiscard]] Handler then(Handler inner) const
    {
        for (auto it = m_layers.rbegin(); it != m_layers.rend(); ++it)
            inner = (*it)(std::move(inner));
        return inner;
    }

private:
    std::vector<Middleware> m_layers;
};

} // namespace halvex::http
