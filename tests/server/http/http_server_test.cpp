// The HTTP layer over real loopback sockets: framing, keep-alive, pipelining, bodies, limits,
// time-outs and take-over, spoken to with raw bytes.

#include "http_test_client.h"
#include "http_test_server.h"

#include "test_env.h"

#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>

using namespace halvex::http;
using namespace halvex::http::test;
using namespace std::chrono_literals;

namespace {

// extra must consist of whole header lines, each with its own CRLF, because the blank line that
// ends the header block is added right behind it.
QByteArray get(const QByteArray &path, const QByteArray &extra = {})
{
    return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

// Content-Length is taken from the body, so a request built here is always framed correctly. Tests
// that need a wrong, missing or unfinished body write the request out by hand. extra follows the
// same rule as in get().
QByteArray post(const QByteArray &path, const QByteArray &body, const QByteArray &extra = {})
{
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n"
           + extra + "\r\n" + body;
}

// Each chunk is written as its size in hex, a line break, the bytes and another line break; a
// 20-byte chunk is announced as 14. The zero chunk at the end closes the body, so an empty item in
// the list would end it too early.
QByteArray chunked(const QList<QByteArray> &chunks)
{
    QByteArray out;
    for (const auto &c : chunks)
        out += QByteArray::number(c.size(), 16) + "\r\n" + c + "\r\n";
    return out + "0\r\n\r\n";
}

// Only these two time-outs are shortened, so that a test can wait them out; the other limits keep
// their defaults.
HttpLimits shortTimeouts()
{
    HttpLimits limits;
    limits.headerTimeout = 300ms;
    limits.idleTimeout = 300ms;
    return limits;
}

} // namespace

TEST(HttpServer, KeepAliveAnswersSeveralRequestsOnOneConnection)
{
    TestServer s;
    ASSERT_NE(s.port(), 0);
    RawClient c(s.port());
    c.send(get("/"));
    auto first = c.responses(1);
    ASSERT_EQ(first.size(), 1);
    EXPECT_EQ(first[0].status, 200);
    EXPECT_EQ(first[0].body, "hello");
    EXPECT_EQ(first[0].headers.value("Content-Length"), "5");
    EXPECT_EQ(first[0].headers.value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(first[0].headers.value("Date").endsWith(" GMT"));
    // Staying open is the default in HTTP/1.1, so the server has no need to announce it.
    EXPECT_FALSE(first[0].headers.contains("Connection"));

    c.send(get("/info?q=a%20b+c", "X-TEST: yes\r\n"));
    // responses() counts from the start of the connection, so the second answer is asked for as
    // two and found at index 1.
    auto both = c.responses(2);
    ASSERT_EQ(both.size(), 2);
    // Both the %20 and the plus sign in the query come out as a space.
    EXPECT_EQ(both[1].body, "method=GET path=/info q=a b c x=yes from=127.0.0.1");
    EXPECT_TRUE(c.isConnected());
}

// All four requests leave in one write, so the later three are already on their way while the
// first is being answered.
TEST(HttpServer, PipelinedRequestsAreAnsweredInOrder)
{
    TestServer s;
    RawClient c(s.port());
    // The first answer takes longest; the order on the wire must still be the order of requests.
    c.send(get("/slow?ms=80") + get("/") + post("/echo", "pipelined body") + get("/method"));
    auto r = c.responses(4);
    ASSERT_EQ(r.size(), 4);
    EXPECT_EQ(r[0].body, "slow");
    EXPECT_EQ(r[1].body, "hello");
    EXPECT_EQ(r[2].body, "pipelined body");
    EXPECT_EQ(r[3].body, "GET");
    EXPECT_TRUE(c.isConnected());
}

TEST(HttpServer, ChunkedBodyArrivingByteByByte)
{
    TestServer s;
    RawClient c(s.port());
    const QByteArray request = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                               + chunked({"Hello, ", "chunked", " world"});
    for (char byte : request) {
        c.send(QByteArray(1, byte));
        // Running the event loop after each byte gives it a chance to travel and be read on its
        // own; otherwise the bytes could pile up and arrive as one block.
        QCoreApplication::processEvents();
    }
    auto r = c.responses(1);
    ASSERT_EQ(r.size(), 1);
    EXPECT_EQ(r[0].body, "Hello, chunked world");
    // The echoed length is that of the decoded body, 7 + 7 + 6 = 20, without the chunk framing.
    EXPECT_EQ(r[0].headers.value("Content-Length"), "20");
}

TEST(HttpServer, ChunkExtensionsAndTrailersAreAccepted)
{
    TestServer s;
    RawClient c(s.port());
    c.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
           "3;name=value\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n"
           + get("/"));
    // The second answer shows that the extension and the trailer were consumed in full: anything
    // left over would be read as the start of the next request and spoil it.
    auto r = c.responses(2);
    ASSERT_EQ(r.size(), 2);
    EXPECT_EQ(r[0].body, "abc");
    EXPECT_EQ(r[1].body, "hello");
}

TEST(HttpServer, ExpectContinueIsAnsweredBeforeTheBodyIsSent)
{
    TestServer s;
    RawClient c(s.port());
    c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    // The body is held back here, so an answer can arrive only if the server sends it on seeing
    // the header block alone.
    auto interim = c.responses(1);
    ASSERT_EQ(interim.size(), 1);
    EXPECT_EQ(interim[0].status, 100);
    c.send("data");
    // The interim 100 stays in the list, which puts the final answer at index 1 and makes the
    // expected count two.
    auto r = c.responses(2);
    ASSERT_EQ(r.size(), 2);
    EXPECT_EQ(r[1].status, 200);
    EXPECT_EQ(r[1].body, "data");
    EXPECT_TRUE(c.isConnected());

    // A client that sends its body at once, as many IPP clients do, gets its answer alone.
    RawClient eager(s.port());
    eager.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\ndata");
    auto answer = eager.responses(1);
    ASSERT_EQ(answer.size(), 1);
    EXPECT_EQ(answer[0].status, 200);
    EXPECT_EQ(answer[0].body, "data");
    EXPECT_FALSE(eager.received().contains("100 Continue"));
}

TEST(HttpServer, ExpectContinueAsksForTheRestOfABodyBegunWithTheHead)
{
    // libcups sends the head with the start of the body (the IPP attributes) and then waits for
    // "100 Continue" before it sends the document: the rest must be asked for, not waited for.
    struct Case
    {
        const char *name;
        // The header block together with the first four bytes of body data; rest is what the
        // client holds back until it has seen the 100.
        QByteArray head;
        QByteArray rest;
    } cases[] = {
        {"content-length", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\nExpect: 100-continue\r\n\r\nattr",
         "data"},
        {"chunked",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n4\r\nattr\r\n",
         "4\r\ndata\r\n0\r\n\r\n"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        TestServer s;
        RawClient c(s.port());
        c.send(tc.head);
        auto interim = c.responses(1);
        ASSERT_EQ(interim.size(), 1);
        EXPECT_EQ(interim[0].status, 100);
        c.send(tc.rest);
        auto r = c.responses(2);
        ASSERT_EQ(r.size(), 2);
        EXPECT_EQ(r[1].status, 200);
        EXPECT_EQ(r[1].body, "attrdata");
        // The invitation must be sent once per request: the arrival of the remaining bytes must
        // not bring a second one.
        EXPECT_EQ(c.received().count("100 Continue"), 1);
    }
}

TEST(HttpServer, AnswerWithoutReadingAnExpectedBodyClosesWithoutContinue)
{
    // Table: a route that refuses, a middleware that short-circuits, an announced length over the
    // route's cap. None may invite the body with "100 Continue".
    struct Case
    {
        const char *name;
        QByteArray request;
        int status;
    } cases[] = {
        {"route refuses", "POST /reject HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\nExpect: 100-continue\r\n\r\n", 403},
        {"middleware refuses", "POST /echo HTTP/1.1\r\nHost: x\r\nX-Deny: 1\r\nContent-Length: 10\r\nExpect: 100-continue\r\n\r\n", 401},
        {"length over cap", "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\nExpect: 100-continue\r\n\r\n", 413},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        // A fresh server and connection for each case, since each one ends with its connection
        // closed.
        TestServer s;
        RawClient c(s.port());
        c.send(tc.request);
        auto r = c.responses(1);
        ASSERT_EQ(r.size(), 1);
        EXPECT_EQ(r[0].status, tc.status);
        // The client may or may not still send the body it announced, so the server could not tell
        // those bytes from a next request. Closing is the way to keep the two apart.
        EXPECT_EQ(r[0].headers.value("Connection"), "close");
        EXPECT_TRUE(c.waitClosed());
        EXPECT_FALSE(c.received().contains("100 Continue"));
    }
}

TEST(HttpServer, UnreadShortBodyIsDrainedAndTheConnectionKept)
{
    TestServer s;
    RawClient c(s.port());
    // The 2000 body bytes are sent although the route refuses the request. They have to be skipped
    // exactly, or the GET behind them would not be found.
    c.send(post("/reject", QByteArray(2000, 'x')) + get("/"));
    auto r = c.responses(2);
    ASSERT_EQ(r.size(), 2);
    EXPECT_EQ(r[0].status, 403);
    // No Connection header means the server intends to keep the connection, in contrast to the
    // long body in the next test.
    EXPECT_FALSE(r[0].headers.contains("Connection"));
    EXPECT_EQ(r[1].body, "hello");
}

TEST(HttpServer, UnreadLongBodyClosesTheConnection)
{
    HttpLimits limits;
    // Of the 50000 announced bytes only 100 are sent, which leaves 49900 outstanding, far above
    // the 1000 the server may skip. It has to close instead of waiting for them.
    limits.maxDrainBytes = 1000;
    TestServer s(limits);
    RawClient c(s.port());
    c.send("POST /reject HTTP/1.1\r\nHost: x\r\nContent-Length: 50000\r\n\r\n" + QByteArray(100, 'x'));
    auto r = c.responses(1);
    ASSERT_EQ(r.size(), 1);
    EXPECT_EQ(r[0].status, 403);
    EXPECT_EQ(r[0].headers.value("Connection"), "close");
    EXPECT_TRUE(c.waitClosed());
}

TEST(HttpServer, HeadKeepsContentLengthAndSendsNoBody)
{
    TestServer s;
    RawClient c(s.port());
    c.send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n" + get("/"));
    // The flags tell the parser that the first answer belongs to a HEAD. Without them it would
    // trust Content-Length: 5 and swallow the first five bytes of the second answer, "HTTP/", as a
    // body.
    auto r = c.responses(2, {true, false});
    ASSERT_EQ(r.size(), 2);
    EXPECT_EQ(r[0].status, 200);
    EXPECT_EQ(r[0].headers.value("Content-Length"), "5");
    EXPECT_TRUE(r[0].body.isEmpty());
    // The second answer starts right after the first header block: no stray body bytes.
    EXPECT_EQ(r[1].body, "hello");
    EXPECT_EQ(s.observed->lastMethod, "GET");
}

TEST(HttpServer, ConnectionCloseAndHttp10)
{
    struct Case
    {
        const char *name;
        QByteArray request;
        bool closes;
        // The value expected in the answer's Connection header. A 1.0 client must be told
        // explicitly that the connection stays open, while a 1.1 client takes that for granted.
        QByteArray connectionHeader;
    } cases[] = {
        {"1.1 close", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true, "close"},
        {"1.0 default", "GET / HTTP/1.0\r\n\r\n", true, "close"},
        {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, "keep-alive"},
        {"1.1 default", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, ""},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        TestServer s;
        RawClient c(s.port());
        c.send(tc.request);
        auto r = c.responses(1);
        ASSERT_EQ(r.size(), 1);
        EXPECT_EQ(r[0].body, "hello");
        EXPECT_EQ(r[0].headers.value("Connection"), tc.connectionHeader);
        if (tc.closes) {
            EXPECT_TRUE(c.waitClosed());
        } else {
            // A socket that still looks open proves little, so the same request is sent again: a
            // second answer shows that the server is still reading from this connection.
            c.send(tc.request);
            EXPECT_EQ(c.responses(2).size(), 2);
        }
    }
}

TEST(HttpServer, MethodsReachTheHandler)
{
    TestServer s;
    RawClient c(s.port());
    // The requests are sent without waiting for answers, so the loop below checks the order as
    // well as the method names. Content-Length: 0 makes it explicit for every method that no body
    // follows.
    const QList<QByteArray> methods = {"POST", "GET", "PUT", "DELETE", "OPTIONS", "PATCH", "PROPFIND"};
    for (const auto &m : methods)
        c.send(m + " /method HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    auto r = c.responses(int(methods.size()));
    ASSERT_EQ(r.size(), methods.size());
    for (int i = 0; i < methods.size(); ++i)
        EXPECT_EQ(r[i].body, methods[i]);
}

// The cases fail at different stages: the request line, the header syntax, the framing of the
// body, and the Host rule of HTTP/1.1. Two different lengths, or a length along with chunking,
// leave the end of the body ambiguous, so nothing after such a request could be read reliably and
// the connection has to end.
TEST(HttpServer, MalformedRequestsGetAPlainAnswerAndAClose)
{
    struct Case
    {
        const char *name;
        QByteArray request;
        int status;
    } cases[] = {
        {"garbage", QByteArray("\x01\x02\x03 hello\r\n\r\n", 12), 400},
        {"unknown method", "BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n", 501},
        {"bad version", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
        {"header without colon", "GET / HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", 400},
        {"length and chunked", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"two lengths", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
        {"1.1 without Host", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", 400},
        {"1.1 with two Hosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
        {"1.1 POST without Host", "POST /echo HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", 400},
        {"connect", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com\r\n\r\n", 501},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        TestServer s;
        RawClient c(s.port());
        c.send(tc.request);
        auto r = c.responses(1);
        ASSERT_EQ(r.size(), 1);
        EXPECT_EQ(r[0].status, tc.status);
        EXPECT_EQ(r[0].headers.value("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r[0].headers.value("Connection"), "close");
        EXPECT_TRUE(c.waitClosed());
        // The refusal comes before routing: not even the echo requests, whose path exists, may
        // reach a handler.
        EXPECT_EQ(s.observed->handlerCalls, 0);
    }
}

TEST(HttpServer, OversizedHeaderBlockIsRefusedWhileArriving)
{
    HttpLimits limits;
    // The X-Big value alone is 4096 bytes, twice the limit, so the limit is passed although the
    // blank line that would end the block never comes.
    limits.maxHeaderBytes = 2048;
    TestServer s(limits);
    RawClient c(s.port());
    // The header block never ends; the answer must come once the limit is passed.
    c.send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + QByteArray(4096, 'a'));
    auto r = c.responses(1);
    ASSERT_EQ(r.size(), 1);
    EXPECT_EQ(r[0].status, 431);
    EXPECT_TRUE(c.waitClosed());
}

TEST(HttpServer, BodyCapsAnswer413)
{
    // The small route takes 1000 bytes. The first case is one byte over and known from the header;
    // the second adds up to 600 + 600 = 1200, which shows only while the chunks come in. The third
    // goes over the cap that applies to the echo route.
    struct Case
    {
        const char *name;
        QByteArray request;
    } cases[] = {
        {"announced length", "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n" + QByteArray(1001, 'x')},
        {"chunked past the cap", "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                     + chunked({QByteArray(600, 'x'), QByteArray(600, 'y')})},
        {"router default", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + QByteArray(5000, 'x')},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        TestServer s;
        RawClient c(s.port());
        c.send(tc.request);
        auto r = c.responses(1);
        ASSERT_EQ(r.size(), 1);
        EXPECT_EQ(r[0].status, 413);
        EXPECT_EQ(r[0].body, "Request body too large");
    }
    // At the cap exactly is fine.
    TestServer s;
    // A new server and connection, apart from those of the cases above.
    RawClient c(s.port());
    c.send(post("/small", QByteArray(1000, 'x')));
    auto r = c.responses(1);
    ASSERT_EQ(r.size(), 1);
    EXPECT_EQ(r[0].status, 200);
}

TEST(HttpServer, ServerBodyLimitBindsStreamingReaders)
{
    HttpLimits limits;
    // Each 8000-byte chunk fits below the limit, but together they make 16000. The limit therefore
    // has to count the whole body and not single chunks.
    limits.maxBodyBytes = 10000;
    TestServer s(limits);
    RawClient c(s.port());
    c.send("POST /stream HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
           + chunked({QByteArray(8000, 'a'), QByteArray(8000, 'b')}));
    auto r = c.responses(1);
    ASSERT_EQ(r.size(), 1);
    // The streaming route doesn't catch HttpBodyTooLarge: it escapes as a 500, and the
    // connection ends because the rest of the body was never read.
    EXPECT_EQ(r[0].status, 500);
    EXPECT_TRUE(c.waitClosed());
}

TEST(HttpServer, StreamingRouteGetsALargeBodyPieceByPiece)
{
    TestServer s;
    RawClient c(s.port());
    // 3 MiB is 3145728 bytes, the total expected below, and goes out as 48 pieces of 64 KiB.
    const qint64 size = 3 * 1024 * 1024;
    c.send("POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: " + QByteArray::number(size) + "\r\n\r\n");
    const QByteArray piece(64 * 1024, 'z');
    for (qint64 sent = 0; sent < size; sent += piece.size())
        c.send(piece);
    // Moving this much data can take a while, hence a longer wait than elsewhere.
    auto r = c.responses(1, {}, 20s);
    ASSERT_EQ(r.size(), 1);
    EXPECT_TRUE(r[0].body.startsWith("total=3145728 chunks="));
    // Skips the seven characters of "chunks=" and reads the number behind them. toInt() gives 0 if
    // other text follows, so the count must come last in the body. More than one chunk shows that
    // the body was not handed over in one go.
    EXPECT_GT(r[0].body.mid(r[0].body.indexOf("chunks=") + 7).toInt(), 1);
}

TEST(HttpServer, ABodyReadIntoItsReadersRoomArrivesWholeAcrossManyReads)
{
    // The bytes go from the socket straight into the reader's room, a chunk's framing closed
    // up there: whatever the pieces they arrive in, the body is the one sent and a request
    // that follows it on the connection is read as its own.
    QByteArray body(700 * 1024, Qt::Uninitialized);
    // Neighbouring stretches differ under this pattern, so a piece that is lost, repeated or put
    // in the wrong place shows up in the comparison. A constant fill would hide it.
    for (qsizetype i = 0; i < body.size(); ++i)
        body[i] = char((i * 7919) >> 3);
    QByteArray framed;
    qsizetype at = 0;
    // The sizes run from one byte to 200000, so chunks both smaller and larger than a reader's
    // room of 65536 occur. Together they cover 268544 bytes. The last of them also carries an
    // extension, to have framing longer than the bare size.
    for (const qsizetype size : {1, 3000, 65536, 200000, 7}) {
        framed += QByteArray::number(size, 16) + (size == 7 ? ";ext=1" : "") + "\r\n" + body.mid(at, size) + "\r\n";
        at += size;
    }
    // The final chunk takes whatever the loop left over, here 716800 - 268544 = 448256 bytes,
    // followed by the zero chunk.
    framed += QByteArray::number(body.size() - at, 16) + "\r\n" + body.mid(at) + "\r\n0\r\n\r\n";
    struct Case
    {
        const char *name;
        QByteArray request;
        // Bytes per send. An odd size such as 9973 drifts against the chunk boundaries, so size
        // lines and line breaks can be cut anywhere.
        qsizetype piece;
        bool followed;
    } cases[] = {
        {"content-length", post("/into?room=65536", body), 50000, false},
        {"content-length, then a request", post("/into?room=300000", body) + get("/"), 250000, true},
        {"chunked, framing split between pieces", "POST /into?room=65536 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + framed, 9973, false},
        {"chunked, then a request", "POST /into?room=1000000 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + framed + get("/"), 131071, true},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        TestServer s;
        RawClient c(s.port());
        for (qsizetype sent = 0; sent < tc.request.size(); sent += tc.piece) {
            c.send(tc.request.mid(sent, tc.piece));
            // A few rounds of the event loop between sends let the server read what has come so
            // far, so that the body is taken in over many reads.
            for (int i = 0; i < 3; ++i)
                QCoreApplication::processEvents();
        }
        auto r = c.responses(tc.followed ? 2 : 1, {}, 20s);
        ASSERT_EQ(r.size(), tc.followed ? 2 : 1);
        EXPECT_EQ(r[0].status, 200);
        EXPECT_EQ(r[0].body.size(), body.size());
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 700 KiB bodies on a
        // mismatch.
        EXPECT_TRUE(r[0].body == body);
        if (tc.followed) {
            EXPECT_EQ(r[1].body, "hello");
        }
        // With or without a following request, reading the body to its exact end leaves the
        // connection usable.
        EXPECT_TRUE(c.isConnected());
    }
}

TEST(HttpServer, SlowHeadersTimeOut)
{
    TestServer s(shortTimeouts());
    RawClient c(s.port());
    QElapsedTimer clock;
    clock.start();
    // One byte every 100 ms keeps the connection busy but never finishes the header block.
    const QByteArray request = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaa";
    for (int i = 0; i < request.size() && c.isConnected(); ++i) {
        c.send(QByteArray(1, request[i]));
        // A condition that never holds turns waitUntil into a plain pause of 100 ms. Other tests
        // use it the same way.
        halvex::test::waitUntil([] { return false; }, 100ms);
    }
    EXPECT_TRUE(c.waitClosed());
    auto r = c.responses(1);
    ASSERT_EQ(r.size(), 1);
    EXPECT_EQ(r[0].status, 408);
    // At this pace the text would take more than three seconds to send, so ending sooner shows
    // that the time-out cut it short.
    EXPECT_LT(clock.elapsed(), 2500);
}

TEST(HttpServer, TrickledRequestHeadsTimeOutAsAWhole)
{
    // Each piece comes well within the idle time-out; the head as a whole must still be in
    // within the header time-out, counted from its first byte.
    struct Case
    {
        const char *name;
        QList<QByteArray> pieces;  // sent 100 ms apart, then the last one over and over
    } cases[] = {
        {"a header line at a time", {"GET / HTTP/1.1\r\n", "Host: x\r\n", "X-A: 1\r\n"}},
        {"blank lines before the request", {"\r\n"}},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        HttpLimits limits;
        limits.headerTimeout = 300ms;
        // Longer than the 100 ms between pieces, so the idle time-out alone would never end this
        // connection.
        limits.idleTimeout = 250ms;
        TestServer s(limits);
        RawClient c(s.port());
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; c.isConnected() && clock.elapsed() < 3000; ++i) {
            // The index stops at the last piece: with three pieces the order is 0, 1, 2, 2, 2 and
            // so on. The header block thus keeps growing without ever being finished.
            c.send(tc.pieces[qMin<qsizetype>(i, tc.pieces.size() - 1)]);
            halvex::test::waitUntil([] { return false; }, 100ms);
        }
        EXPECT_TRUE(c.waitClosed());
        EXPECT_LT(clock.elapsed(), 3000);
        auto r = c.responses(1);
        ASSERT_EQ(r.size(), 1);
        EXPECT_EQ(r[0].status, 408);
        // Neither case has a complete header block, so there is no request to pass on.
        EXPECT_EQ(s.observed->handlerCalls, 0);
    }
}

TEST(HttpServer, IdleConnectionsAreClosed)
{
    TestServer s(shortTimeouts());
    // This client never sends a byte, while the one below goes quiet after being served. The idle
    // time-out has to end both.
    RawClient silent(s.port());
    EXPECT_TRUE(silent.waitClosed(3s));

    RawClient kept(s.port());
    kept.send(get("/"));
    ASSERT_EQ(kept.responses(1).size(), 1);
    EXPECT_TRUE(kept.waitClosed(3s));
    // The client seeing the close is not enough; the server must also have dropped both
    // connections from its count.
    EXPECT_TRUE(halvex::test::waitUntil([&] { return s.server.connectionCount() == 0; }));
}

TEST(HttpServer, StalledBodyFailsTheReaderWith408)
{
    TestServer s(shortTimeouts());
    RawClient c(s.port());
    // Only 11 of the 100 announced bytes are sent. The header block is complete, so the handler is
    // already running and waiting for the rest when time runs out.
    c.send("POST /waitbody HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly a part");
    auto r = c.responses(1);
    ASSERT_EQ(r.size(), 1);
    EXPECT_EQ(r[0].status, 408);
    // The handler's own read fails with the same status that the client is sent, so the code
    // waiting for the body is told and not left hanging.
    EXPECT_EQ(s.observed->bodyErrorStatus, 408);
    EXPECT_TRUE(c.waitClosed());
}

TEST(HttpServer, ClientLeavingMidBodyFailsTheReader)
{
    TestServer s;
    {
        // The inner scope ends the client's life, which drops the connection with 97 of the 100
        // body bytes still missing.
        RawClient c(s.port());
        c.send("POST /waitbody HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc");
        // Waiting for the handler to start makes sure the client leaves while the body is being
        // read, not before the request was even seen.
        halvex::test::waitUntil([&] { return s.observed->handlerCalls == 1; });
    }
    // Nobody is left to receive this answer, so the status is checked where the handler recorded
    // it.
    EXPECT_TRUE(halvex::test::waitUntil([&] { return s.observed->bodyErrorStatus == 400; }));
    EXPECT_TRUE(halvex::test::waitUntil([&] { return s.server.connectionCount() == 0; }));
}

TEST(HttpServer, HandlerExceptionBecomes500)
{
    TestServer s;
    RawClient c(s.port());
    // The second request is already queued behind the failing one, so its answer shows that an
    // exception costs one request and not the connection.
    c.send(get("/throw") + get("/"));
    auto r = c.responses(2);
    ASSERT_EQ(r.size(), 2);
    EXPECT_EQ(r[0].status, 500);
    EXPECT_EQ(r[0].body, "Internal Server Error");
    EXPECT_EQ(r[1].body, "hello");
}

TEST(HttpServer, TakeOverHandsTheSocketToTheHandler)
{
    TestServer s(shortTimeouts());
    RawClient c(s.port());
    c.send(get("/sse"));
    ASSERT_TRUE(halvex::test::waitUntil([&] { return c.received().contains("event: connected\n"); }));
    EXPECT_TRUE(c.received().startsWith("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"));
    ASSERT_TRUE(s.observed->sseSocket);

    // Past the idle time-out the stream stays open: the server no longer times it out.
    halvex::test::waitUntil([] { return false; }, 600ms);
    EXPECT_TRUE(c.isConnected());
    s.observed->sseSocket->write("event: ping\ndata: {}\n\n");
    EXPECT_TRUE(halvex::test::waitUntil([&] { return c.received().contains("event: ping"); }));
    // A socket that was taken over still counts as a connection until its client goes away, so it
    // keeps taking up a place.
    EXPECT_EQ(s.server.connectionCount(), 1);

    // The client going away is noticed, and the socket is released.
    c.socket().disconnectFromHost();
    EXPECT_TRUE(halvex::test::waitUntil([&] { return s.observed->sseClientGone; }));
    // sseSocket reads as null once the socket is gone, so this waits for its actual release and
    // not just for the notice of the disconnect.
    EXPECT_TRUE(halvex::test::waitUntil([&] { return !s.observed->sseSocket; }));
    EXPECT_EQ(s.server.connectionCount(), 0);
}

TEST(HttpServer, StopClosesListenerAndEveryConnection)
{
    TestServer s;
    // Kept in a variable because port() answers 0 after stop(), and the port is needed again to
    // try a refused connection and to listen anew.
    const quint16 port = s.port();
    RawClient plain(port);
    plain.send(get("/"));
    ASSERT_EQ(plain.responses(1).size(), 1);
    RawClient busy(port);
    busy.send(get("/slow?ms=5000"));
    RawClient stream(port);
    stream.send(get("/sse"));
    ASSERT_TRUE(halvex::test::waitUntil([&] { return stream.received().contains("event: connected"); }));

    // The three connections are in different states at this point: one idle after an answer, one
    // with a slow request, and one taken over by its handler. stop() must end them all.
    s.server.stop();
    EXPECT_FALSE(s.server.isListening());
    EXPECT_EQ(s.server.port(), 0);
    EXPECT_TRUE(plain.waitClosed(1s));
    EXPECT_TRUE(busy.waitClosed(1s));
    EXPECT_TRUE(stream.waitClosed(1s));
    RawClient refused(port);
    EXPECT_FALSE(refused.isConnected());

    // The slow handler finishes later and finds its connection gone; the server listens again.
    halvex::test::waitUntil([] { return false; }, 100ms);
    // Listening on the same port again succeeds only if stop() really gave it up.
    ASSERT_TRUE(s.server.listen(port, QHostAddress(QHostAddress::LocalHost)));
    RawClient again(port);
    again.send(get("/"));
    EXPECT_EQ(again.responses(1).size(), 1);
}

TEST(HttpServer, ListensDualStackAndReportsBindErrors)
{
    HttpServer server(testPipeline(std::make_shared<Observed>()));
    // Port 0 lets the system choose a free one, so the test can't collide with other programs;
    // port() then tells which it was.
    ASSERT_TRUE(server.listen(0));
    const quint16 port = server.port();
    ASSERT_NE(port, 0);

    RawClient v4(port, QHostAddress(QHostAddress::LocalHost));
    v4.send(get("/info"));
    auto r = v4.responses(1);
    ASSERT_EQ(r.size(), 1);
    // An IPv4 client of the dual-stack socket is shown with its IPv4 address.
    EXPECT_TRUE(r[0].body.endsWith("from=127.0.0.1"));

    RawClient v6(port, QHostAddress(QHostAddress::LocalHostIPv6));
    // A machine may have no IPv6 loopback, in which case this part is skipped and not failed.
    if (v6.isConnected()) {
        v6.send(get("/info"));
        auto r6 = v6.responses(1);
        ASSERT_EQ(r6.size(), 1);
        EXPECT_TRUE(r6[0].body.endsWith("from=::1"));
    }

    HttpServer second;
    // The first server still holds the port. The failed attempt has to leave the second one with
    // an error to report and no port of its own.
    EXPECT_FALSE(second.listen(port));
    EXPECT_EQ(second.serverError(), QAbstractSocket::AddressInUseError);
    EXPECT_FALSE(second.errorString().isEmpty());
    EXPECT_EQ(second.port(), 0);
}

// A connection that has begun a request: it is not idle, so no newcomer may push it out.
void beginRequest(RawClient &c)
{
    // The blank line is left out on purpose: sending it later completes the request, which is how
    // the next test checks that a connection survived.
    c.send("GET / HTTP/1.1\r\nHost: x\r\n");
}

TEST(HttpServer, AtTheCapTheLongestIdleConnectionMakesRoom)
{
    HttpLimits limits;
    limits.maxConnections = 2;
    TestServer s(limits);
    RawClient a(s.port());
    // Waiting for each connection to be counted before opening the next fixes the order in which
    // the server sees them, and the choice of the longest idle one depends on that order.
    ASSERT_TRUE(halvex::test::waitUntil([&] { return s.server.connectionCount() == 1; }));
    RawClient b(s.port());
    ASSERT_TRUE(halvex::test::waitUntil([&] { return s.server.connectionCount() == 2; }));
    // b has been served since a connected, so a has waited longest for a request.
    b.send(get("/"));
    ASSERT_EQ(b.responses(1).size(), 1);

    RawClient c(s.port());
    c.send(get("/"));
    ASSERT_EQ(c.responses(1).size(), 1);
    EXPECT_TRUE(a.waitClosed());
    EXPECT_TRUE(b.isConnected());
    b.send(get("/"));
    EXPECT_EQ(b.responses(2).size(), 2);

    // A client's newcomer does not push out its own connections in the middle of a request:
    // with no idle one it is refused.
    beginRequest(b);
    beginRequest(c);
    // Gives the server time to read the begun requests. Until then b and c still look idle, and
    // one of them could be pushed out.
    halvex::test::waitUntil([] { return false; }, 100ms);
    RawClient extra(s.port());
    EXPECT_TRUE(extra.waitClosed());
    EXPECT_TRUE(extra.received().isEmpty());
    EXPECT_TRUE(b.isConnected());
    EXPECT_TRUE(c.isConnected());
    // Completes the request begun above. The third answer shows that b kept both its connection
    // and the half-sent header block while the newcomer was turned away.
    b.send("\r\n");
    EXPECT_EQ(b.responses(3).size(), 3);
}

TEST(HttpServer, SlowSendersFromAFewAddressesDoNotKeepAnotherClientOut)
{
    // Three addresses fill every place with requests they send ever so slowly: a header that
    // never ends, or a body that never ends.
    HttpLimits limits;
    limits.maxConnections = 24;
    // Three addresses with eight connections each make exactly 24, so every place is filled
    // without any client going over its own share.
    limits.maxConnectionsPerClient = 8;
    // Far longer than the test runs, like the body grace below, so no place comes free through a
    // time-out and the newcomers can get in only by pushing someone out.
    limits.headerTimeout = 120s;
    limits.bodyGrace = 120s;
    struct Case {
        const char *name;
        QByteArray start;
    } cases[] = {
        {"header", "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: a\r\n"},
        {"body", "POST /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{\"a\":"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestServer s(limits);
        std::vector<std::unique_ptr<RawClient>> slow;
        for (int a = 11; a <= 13; ++a) {
            const QHostAddress from(QStringLiteral("127.0.0.%1").arg(a));
            for (int i = 0; i < 8; ++i) {
                slow.push_back(std::make_unique<RawClient>(s.port(), QHostAddress(QHostAddress::LocalHost), from));
                slow.back()->send(c.start);
            }
        }
        // The server must be full before the first guest arrives, or the guest would simply take a
        // free place.
        ASSERT_TRUE(halvex::test::waitUntil([&] { return s.server.connectionCount() == 24; }));
        // Another client is served every time, each request on a fresh connection, by pushing
        // out the slow sender that has been at it longest.
        for (int i = 0; i < 10; ++i) {
            RawClient guest(s.port());
            guest.send(get("/"));
            const auto answers = guest.responses(1, {}, 10s);
            ASSERT_EQ(answers.size(), 1) << "request " << i;
            EXPECT_EQ(answers[0].status, 200);
        }
        int pushedOut = 0;
        for (const auto &client : slow)
            pushedOut += !client->isConnected();
        // At least one slow sender has to go to let the first guest in. It need not be one per
        // guest, since a guest that leaves gives its place to the next.
        EXPECT_GE(pushedOut, 1);
        EXPECT_LE(pushedOut, 10);  // at most one per newcomer
        EXPECT_LE(s.server.connectionCount(), 24);
    }
}

TEST(HttpServer, OneClientCannotTakeEveryPlace)
{
    HttpLimits limits;
    limits.maxConnections = 10;
    // Well below the total of 10, so a refusal below can come only from the client's own share and
    // not from a full server.
    limits.maxConnectionsPerClient = 3;
    TestServer s(limits);
    const QHostAddress flooder(QStringLiteral("127.0.0.1"));
    const QHostAddress other(QStringLiteral("127.0.0.2"));

    std::vector<std::unique_ptr<RawClient>> own;
    for (int i = 0; i < 3; ++i) {
        own.push_back(std::make_unique<RawClient>(s.port(), QHostAddress(QHostAddress::LocalHost), flooder));
        // Waits until each connection is counted, so the share is surely used up before the
        // newcomers try.
        ASSERT_TRUE(halvex::test::waitUntil([&] { return s.server.connectionCount() == i + 1; }));
    }
    // Over its share, a client's newcomers are refused, though its own connections sit idle
    // and the server has room for others; those connections are kept.
    for (int i = 0; i < 3; ++i) {
        RawClient refused(s.port(), QHostAddress(QHostAddress::LocalHost), flooder);
        EXPECT_TRUE(refused.waitClosed());
        // A refused connection is closed without any HTTP answer.
        EXPECT_TRUE(refused.received().isEmpty());
    }
    EXPECT_EQ(s.server.connectionCount(flooder), 3);
    for (auto &c : own) {
        c->send(get("/"));
        EXPECT_EQ(c->responses(1).size(), 1);
    }

    // Another client is served meanwhile, and the first gets a place again once one is free.
    RawClient served(s.port(), QHostAddress(QHostAddress::LocalHost), other);
    served.send(get("/"));
    ASSERT_EQ(served.responses(1).size(), 1);
    EXPECT_EQ(served.responses(1)[0].status, 200);
    EXPECT_EQ(s.server.connectionCount(other), 1);
    // Destroying the client frees one of the three places. The server learns of it only through
    // its event loop, hence the wait before the next attempt.
    own.pop_back();
    ASSERT_TRUE(halvex::test::waitUntil([&] { return s.server.connectionCount(flooder) == 2; }));
    RawClient again(s.port(), QHostAddress(QHostAddress::LocalHost), flooder);
    again.send(get("/"));
    EXPECT_EQ(again.responses(1).size(), 1);
}

TEST(HttpServer, QNetworkAccessManagerRoundTrips)
{
    TestServer s;
    QNetworkAccessManager nam;
    const QUrl base(QStringLiteral("http://127.0.0.1:%1").arg(s.port()));
    QNetworkRequest request(base.resolved(QUrl(QStringLiteral("/echo"))));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    QNetworkReply *postReply = nam.post(request, QByteArray(R"({"a":1})"));
    QNetworkReply *getReply = nam.get(QNetworkRequest(base.resolved(QUrl(QStringLiteral("/info?q=%C3%A9")))));
    // Both requests are under way at once, so the manager is free to use more than one connection.
    ASSERT_TRUE(halvex::test::waitUntil([&] { return postReply->isFinished() && getReply->isFinished(); }));
    EXPECT_EQ(postReply->error(), QNetworkReply::NoError);
    EXPECT_EQ(postReply->readAll(), R"({"a":1})");
    // The body is a row of words separated by spaces, and section 2 is the third, the query.
    // %C3%A9 is é in UTF-8, so this checks the decoding as well.
    EXPECT_EQ(QString::fromUtf8(getReply->readAll()).section(' ', 2, 2), QStringLiteral("q=é"));
    delete postReply;
    delete getReply;
}

TEST(HttpServer, ClientThatStopsReadingIsCutOff)
{
    TestServer s(shortTimeouts());
    QTcpSocket reader;
    // Qt reads no further than this, so the kernel buffers fill and the server's writes stall.
    reader.setReadBufferSize(4096);
    reader.connectToHost(QHostAddress(QHostAddress::LocalHost), s.port());
    ASSERT_TRUE(reader.waitForConnected(5000));
    // The answer has to be larger than all the buffers between server and client. One that fitted
    // would let the server finish writing, and nothing would stall.
    reader.write(get("/big?bytes=60000000"));
    ASSERT_TRUE(halvex::test::waitUntil([&] { return s.server.connectionCount() == 1; }));
    // Only the server's count is checked, because a client that has stopped reading can't be
    // relied on to notice the close.
    EXPECT_TRUE(halvex::test::waitUntil([&] { return s.server.connectionCount() == 0; }, 5s));
}

namespace {

// Runs curl against the server; answers its exit code, with stdout and the verbose log.
int curl(const QStringList &args, QByteArray *out, QByteArray *log)
{
    QProcess p;
    p.start(QStringLiteral("curl"), QStringList{"-sS", "-v", "--max-time", "10"} + args);
    // The server lives in this same process and has to go on answering while curl runs, so the
    // wait goes through waitUntil and not through a blocking waitForFinished(). Its 15 s lie above
    // curl's own limit of 10 s, so curl normally gives up first and reports why.
    if (!halvex::test::waitUntil([&] { return p.state() == QProcess::NotRunning; }, 15s)) {
        p.kill();
        p.waitForFinished();
        // After a hang out and log are left as they were, and -1 sets this case apart from curl's
        // own exit codes.
        return -1;
    }
    *out = p.readAllStandardOutput();
    *log = p.readAllStandardError();
    return p.exitCode();
}

} // namespace

TEST(HttpServer, CurlUploadsWithExpectContinueAndChunking)
{
    if (QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty())
        GTEST_SKIP() << "curl not installed";
    TestServer s;
    const QString file = halvex::test::freshDir(QStringLiteral("curl")) + QStringLiteral("/upload.bin");
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // 2 MiB and 17 bytes make 2097169, the total expected below. The odd tail keeps the size
        // from being a multiple of a usual buffer size.
        f.write(QByteArray(2 * 1024 * 1024 + 17, 'u'));
    }
    const QString url = QStringLiteral("http://127.0.0.1:%1/stream").arg(s.port());
    struct Case
    {
        const char *name;
        // Added after the common arguments. Given the chunked header, curl sends the file in
        // chunks and leaves out Content-Length.
        QStringList extra;
    } cases[] = {
        {"content-length", {}},
        {"chunked", {"-H", "Transfer-Encoding: chunked"}},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        QByteArray out, log;
        // curl would send the body after a second even without a 100. The longer wait of 5 s gives
        // the server's answer time to come first, and the log then has to show it.
        const int rc = curl(QStringList{"-H", "Expect: 100-continue", "--expect100-timeout", "5",
                                        "--data-binary", "@" + file, url} + tc.extra,
                            &out, &log);
        ASSERT_EQ(rc, 0) << log.toStdString();
        EXPECT_TRUE(log.contains("< HTTP/1.1 100 Continue")) << log.toStdString();
        EXPECT_TRUE(out.startsWith("total=2097169 ")) << out.toStdString();
    }

    QByteArray out, log;
    // -I makes curl send a HEAD, so this checks with an independent client that the length is
    // announced though no body follows.
    ASSERT_EQ(curl({"-I", QStringLiteral("http://127.0.0.1:%1/").arg(s.port())}, &out, &log), 0);
    EXPECT_TRUE(out.startsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(out.contains("Content-Length: 5\r\n"));
}
