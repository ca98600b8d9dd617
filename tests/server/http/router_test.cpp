// Routing, middleware and answer framing, without sockets.

#include "server/http/http_connection.h"
#include "server/http/router.h"

#include "test_env.h"

#include <gtest/gtest.h>

using namespace halvex::http;
using halvex::test::await;

namespace {

// Builds a handler whose answer shows which route ran, the path it saw and the parameters it got,
// so one string comparison checks all three. Under a mount at /api/printers, answer("one") turns
// /api/printers/Canon%20X into "one path=/Canon%20X name=Canon%20X".
Handler answer(QString text)
{
    return [text](HttpRequest r) -> QCoro::Task<HttpResponse> {
        QString params;
        for (auto it = r.params().begin(); it != r.params().end(); ++it)
            params += QStringLiteral(" %1=%2").arg(it.key(), it.value());
        co_return HttpResponse::text(200, text + QStringLiteral(" path=") + r.path() + params);
    };
}

QString bodyOf(const HttpResponse &r)
{
    return QString::fromUtf8(r.body());
}

} // namespace

// Hands each request straight to route(). A HEAD request finds the GET route, a trailing slash
// counts, matching is case-sensitive, and a parameter takes exactly one non-empty segment. In
// ab%2Fc the slash stays encoded, so it remains one segment and code keeps the text as sent.
TEST(Router, MatchesMethodPatternAndParameters)
{
    Router router;
    router.get("/api/health", answer("health"));
    router.get("/api/events/:code", answer("event"));
    router.post("/api/events/:code/photos/:id", answer("photo"));
    router.del("/api/events/:code", answer("delete"));
    router.add("*", "/any", answer("any"));

    struct Case
    {
        QByteArray method;
        QByteArray target;
        QString expected;  // empty: no route
    } cases[] = {
        {"GET", "/api/health", "health path=/api/health"},
        {"GET", "/api/health?x=1", "health path=/api/health"},
        {"GET", "/api/health/", ""},
        {"POST", "/api/health", ""},
        {"HEAD", "/api/health", "health path=/api/health"},
        {"GET", "/api/events/ab%2Fc", "event path=/api/events/ab%2Fc code=ab%2Fc"},
        {"GET", "/api/events/", ""},
        {"GET", "/api/events/a/b", ""},
        {"POST", "/api/events/x/photos/7", "photo path=/api/events/x/photos/7 code=x id=7"},
        {"DELETE", "/api/events/x", "delete path=/api/events/x code=x"},
        {"PATCH", "/any", "any path=/any"},
        {"GET", "/API/health", ""},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE((tc.method + " " + tc.target).toStdString());
        HttpResponse r = await(router.route(HttpRequest::make(tc.method, tc.target)));
        if (tc.expected.isEmpty()) {
            // The flag tells a router's miss from a handler that answers 404 by itself, which the
            // status alone cannot do.
            EXPECT_TRUE(r.isRouteNotFound());
            EXPECT_EQ(r.status(), 404);
        } else {
            EXPECT_FALSE(r.isRouteNotFound());
            EXPECT_EQ(bodyOf(r), tc.expected);
        }
    }
}

// A mounted router matches against what is left after the prefix, so /api/printers and
// /api/printers/ both arrive as /. The prefix has to end at a segment boundary.
TEST(Router, MountedRoutersSeeThePathBelowTheirPrefix)
{
    Router printers;
    printers.get("/", answer("list"));
    printers.get("/:name", answer("one"));
    printers.get("/:name/options", [](HttpRequest r) -> QCoro::Task<HttpResponse> {
        co_return HttpResponse::text(404, QStringLiteral("Printer not found"));
    });
    Router api;
    api.mount("/api/printers", printers);
    api.get("/api/printers-extra", answer("extra"));
    api.get("/api/printers/late", answer("late"));

    struct Case
    {
        QByteArray target;
        int status;
        QString body;
    } cases[] = {
        {"/api/printers", 200, "list path=/"},
        {"/api/printers/", 200, "list path=/"},
        {"/api/printers/Canon%20X", 200, "one path=/Canon%20X name=Canon%20X"},
        // A route's own 404 is an answer; it does not fall through.
        {"/api/printers/p/options", 404, "Printer not found"},
        // Not under the prefix: "/api/printers-extra" is not "/api/printers" + "/...".
        {"/api/printers-extra", 200, "extra path=/api/printers-extra"},
        // The mounted router has no route for it: the search goes on behind the mount.
        {"/api/printers/a/b/c", 404, "Route not found"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.target.toStdString());
        HttpResponse r = await(api.route(HttpRequest::make("GET", tc.target)));
        EXPECT_EQ(r.status(), tc.status);
        EXPECT_EQ(bodyOf(r), tc.body);
    }
    // The fall-through reaches routes added after the mount.
    Router nested;
    nested.get("/x", answer("x"));
    Router outer;
    outer.mount("/n", nested);
    outer.get("/n/y", answer("y"));
    // nested knows only /x, so /n/y misses there, and the outer route then sees the full path
    // again, not /y.
    EXPECT_EQ(bodyOf(await(outer.route(HttpRequest::make("GET", "/n/y")))), "y path=/n/y");
    HttpResponse inner = await(outer.route(HttpRequest::make("GET", "/n/x")));
    EXPECT_EQ(bodyOf(inner), "x path=/x");
}

// Nested mounts add up: for /a/b/c the inner route matches /c, while fullPath() still gives the
// whole path and mountPrefix() gives /a/b. The slash at the end of "/b/" does not show up in the
// joined prefix.
TEST(Router, MountedRequestKeepsTheFullPath)
{
    Router inner;
    inner.get("/:id", [](HttpRequest r) -> QCoro::Task<HttpResponse> {
        co_return HttpResponse::text(200, r.fullPath() + QLatin1Char('|') + r.mountPrefix());
    });
    Router mid;
    mid.mount("/b/", inner);
    Router root;
    root.mount("/a", mid);
    EXPECT_EQ(bodyOf(await(root.route(HttpRequest::make("GET", "/a/b/c")))), "/a/b/c|/a/b");
}

// Wraps a router in two layers and records the order in which they are entered and left. Layer b
// refuses requests without X-Pin, so the first call never reaches the router.
TEST(Pipeline, MiddlewareRunsOutermostFirstAndCanShortCircuit)
{
    QStringList trace;
    auto layer = [&trace](QString name, bool stop) -> Middleware {
        return [&trace, name, stop](Handler next) -> Handler {
            return [&trace, name, stop, next](HttpRequest r) -> QCoro::Task<HttpResponse> {
                trace << name + QStringLiteral(" in");
                if (stop && r.hasHeader("x-pin") == false)
                    co_return HttpResponse::text(401, QStringLiteral("Invalid PIN"));
                HttpResponse response = co_await next(r);
                // Appends to the value already there. The inner layer gets here first, so a full
                // pass gives b and then ba; on a refusal b has returned earlier and only a adds
                // its name.
                response.setHeader("X-Layer", response.header("x-layer") + name.toUtf8());
                trace << name + QStringLiteral(" out");
                co_return response;
            };
        };
    };
    Router router;
    router.get("/", answer("inner"));
    // chain must outlive each await below, because a lambda coroutine reads its captures from the
    // lambda object and not from its own frame.
    Handler chain = Pipeline{layer("a", false), layer("b", true)}.then(router.handler());

    HttpResponse refused = await(chain(HttpRequest::make("GET", "/")));
    EXPECT_EQ(refused.status(), 401);
    EXPECT_EQ(trace, QStringList({"a in", "b in", "a out"}));
    EXPECT_EQ(refused.header("X-Layer"), "a");

    trace.clear();
    HttpResponse passed = await(chain(HttpRequest::make("GET", "/", {{"X-Pin", "1"}})));
    EXPECT_EQ(passed.status(), 200);
    EXPECT_EQ(trace, QStringList({"a in", "b in", "b out", "a out"}));
    EXPECT_EQ(passed.header("X-Layer"), "ba");
}

// Query values are percent-decoded and a plus becomes a space, so pin=12+34 reads as "12 34", and
// it wins over the later pin=2. A name without a value, such as flag, gives an empty string, while
// a missing one gives no value at all.
TEST(HttpRequest, QueryAndHeaders)
{
    HttpRequest r = HttpRequest::make("GET", "/p?pin=12+34&e=%C3%A9&flag&pin=2#frag",
                                      {{"X-Pin", "77"}, {"Accept", "a"}, {"accept", "b"}});
    EXPECT_EQ(r.path(), "/p");
    EXPECT_EQ(r.queryParameter("pin"), QString("12 34"));
    EXPECT_EQ(r.queryParameter("e"), QString("é"));
    EXPECT_EQ(r.queryParameter("flag"), QString(""));
    EXPECT_FALSE(r.queryParameter("missing").has_value());
    EXPECT_EQ(r.header("x-pin"), "77");
    // Header names compare without regard to case, and repeated ones keep their values in order.
    EXPECT_EQ(r.headers().values("ACCEPT"), QList<QByteArray>({"a", "b"}));
    EXPECT_FALSE(r.hasHeader("X-Other"));
}

// The limit is inclusive: ten bytes pass a limit of 10 and throw at 9. Reading does not use the
// body up, so a second readAll() gives the same bytes, and a refused read leaves body() whole.
TEST(HttpRequest, ReadAllHonoursItsLimitAndRepeats)
{
    HttpRequest r = HttpRequest::make("POST", "/", {}, "0123456789");
    EXPECT_EQ(await(r.readAll(10)), "0123456789");
    EXPECT_EQ(await(r.readAll()), "0123456789");
    EXPECT_THROW(await(r.readAll(9)), HttpBodyTooLarge);
    EXPECT_EQ(r.body(), "0123456789");
}

TEST(HttpResponseFraming, HeadersOnTheWire)
{
    struct Case
    {
        const char *name;
        HttpResponse response;
        // True for the answer to a HEAD request: Content-Length still counts the five bytes of
        // hello, but the body is left out.
        bool head;
        bool close;
        QList<QByteArray> present;
        QList<QByteArray> absent;
    } cases[] = {
        {"json text gets a charset", HttpResponse::text(200, "{}", "application/json"), false, false,
         {"Content-Type: application/json; charset=utf-8\r\n", "Content-Length: 2\r\n", "\r\n\r\n{}"}, {"Connection:"}},
        {"charset kept", HttpResponse::text(200, "x", "text/html; charset=iso-8859-1"), false, false,
         {"Content-Type: text/html; charset=iso-8859-1\r\n"}, {"utf-8"}},
        {"empty text without type", HttpResponse::text(200, "", {}), false, false,
         {"Content-Type: application/octet-stream; charset=utf-8\r\n", "Content-Length: 0\r\n"}, {}},
        {"binary untouched", HttpResponse::bytes(200, "\x01\x02", "application/ipp"), false, false,
         {"Content-Type: application/ipp\r\n", "Content-Length: 2\r\n"}, {"charset"}},
        {"head keeps length", HttpResponse::text(200, "hello"), true, false,
         {"Content-Length: 5\r\n"}, {"hello"}},
        {"close", HttpResponse::text(200, "x"), false, true, {"Connection: close\r\n"}, {}},
        {"204 has no length", HttpResponse(204), false, false, {"HTTP/1.1 204 No Content\r\n"}, {"Content-Length"}},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        const QByteArray wire = HttpConnection::frame(tc.response, tc.head, tc.close, false);
        EXPECT_TRUE(wire.contains("\r\nDate: "));
        for (const auto &p : tc.present)
            EXPECT_TRUE(wire.contains(p)) << wire.toStdString();
        for (const auto &a : tc.absent)
            EXPECT_FALSE(wire.contains(a)) << wire.toStdString();
    }
}

TEST(HttpResponseFraming, HandlerHeadersCannotBreakTheFraming)
{
    HttpResponse r = HttpResponse::text(200, "abc");
    // frame() works out the framing itself: the length of abc, 3, replaces 999, and the chunked
    // and upgrade values are dropped.
    r.setHeader("Content-Length", "999");
    r.setHeader("Transfer-Encoding", "chunked");
    r.setHeader("Connection", "upgrade");
    // CR and LF are removed from values and from the reason phrase, so the text behind them stays
    // on the same line and cannot start a header of its own.
    r.setHeader("Location", "/x\r\nSet-Cookie: evil=1");
    // A header name may not contain a space, so this header is left out as a whole.
    r.setHeader("Bad Name", "v");
    r.setReason("Fine\r\nX-Injected: 1");
    const QByteArray wire = HttpConnection::frame(r, false, false, false);
    EXPECT_TRUE(wire.startsWith("HTTP/1.1 200 FineX-Injected: 1\r\n"));
    EXPECT_TRUE(wire.contains("Content-Length: 3\r\n"));
    EXPECT_FALSE(wire.contains("999"));
    EXPECT_FALSE(wire.contains("chunked"));
    EXPECT_FALSE(wire.contains("upgrade"));
    EXPECT_FALSE(wire.contains("\r\nSet-Cookie"));
    EXPECT_TRUE(wire.contains("Location: /xSet-Cookie: evil=1\r\n"));
    EXPECT_FALSE(wire.contains("Bad Name"));
}
