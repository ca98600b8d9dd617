// A connection over bytes in memory: how a request's body reaches a reader that reads into
// room of its own.

#include "http_response_parser.h"
#include "server/http/http_connection.h"
#include "server/http/http_transport.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace halvex::http;
using namespace halvex::http::test;

namespace {

// Bytes in memory that notes where each readInto put its bytes.
class RecordingTransport : public MemoryTransport
{
public:
    using MemoryTransport::MemoryTransport;
    struct Write
    {
        const char *at;
        qint64 size;
    };
    qint64 readInto(char *into, qint64 max) override
    {
        // The qualified call picks the HttpTransport version directly, bypassing any override in
        // MemoryTransport. Results of zero or below put no bytes anywhere, so they are not noted.
        const qint64 got = HttpTransport::readInto(into, max);
        if (got > 0)
            writes.push_back({into, got});
        return got;
    }
    std::vector<Write> writes;
};

// The room a reader gave its body, once it has read it.
struct Room
{
    const char *begin = nullptr;
    const char *end = nullptr;
};

// Runs the event loop a few times, since handling one event can post another, such as the next
// step of a waiting coroutine.
void settle()
{
    for (int i = 0; i < 4; ++i)
        QCoreApplication::processEvents();
}

} // namespace

TEST(HttpConnection, ABodyIsReadStraightIntoTheRoomItsReaderGave)
{
    QByteArray body(300 * 1024, Qt::Uninitialized);
    // Byte i is the low eight bits of i * 131 / 16, so bytes 1 and 2 are 8 and 16. Neighbours
    // differ, which makes a lost or shifted byte show up in the comparison.
    for (qsizetype i = 0; i < body.size(); ++i)
        body[i] = char(i * 131 >> 4);
    QByteArray framed;
    // mid() stops at the end of the body: 307200 bytes give six chunks of 50000 and a last one of
    // 7200, each with its own size in hex.
    for (qsizetype at = 0; at < body.size(); at += 50000)
        framed += QByteArray::number(body.mid(at, 50000).size(), 16) + "\r\n" + body.mid(at, 50000) + "\r\n";
    framed += "0\r\n\r\n";
    struct Case
    {
        const char *name;
        QByteArray head;
        QByteArray wire;  // what follows the head
    } cases[] = {
        {"content-length", "POST /into HTTP/1.1\r\nHost: x\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n", body},
        {"chunked", "POST /into HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", framed},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        Room room;
        auto handler = std::make_shared<Handler>([&room, size = body.size()](HttpRequest r) -> QCoro::Task<HttpResponse> {
            QByteArray into;
            // The slack leaves space for chunk framing, which also lands in this buffer: 61 bytes
            // on top of the 307200 here. Without enough room the array could reallocate and move.
            into.reserve(size + 64 * 1024);
            room = {into.constData(), into.constData() + into.capacity()};
            while (true) {
                const bool more = co_await r.readInto(into);
                if (!more)
                    break;
            }
            // A changed start means the array was reallocated, so the noted range is void.
            // Clearing it makes the ASSERT_NE below report that.
            if (into.constData() != room.begin)
                room = {};
            co_return HttpResponse::bytes(200, into, "application/octet-stream");
        });
        auto *transport = new RecordingTransport;
        HttpConnection connection(transport, handler, HttpLimits());
        transport->push(tc.head);
        // The head goes in alone and is handled first, so no body byte can be read along with it
        // and escape the count below.
        settle();
        // Pieces of 30011 bytes do not line up with the 50000-byte chunks, so chunks and their
        // size lines arrive split at uneven places.
        for (qsizetype at = 0; at < tc.wire.size(); at += 30011) {
            transport->push(tc.wire.mid(at, 30011));
            settle();
        }
        QList<ParsedResponse> answers;
        ASSERT_TRUE(parseResponses(transport->written(), answers));
        ASSERT_EQ(answers.size(), 1);
        EXPECT_TRUE(answers[0].body == body);
        // Every byte after the head went through readInto into that room, and nowhere else.
        ASSERT_NE(room.begin, nullptr) << "the reader's buffer was replaced";
        qint64 written = 0;
        for (const auto &write : transport->writes) {
            EXPECT_GE(write.at, room.begin);
            EXPECT_LE(write.at + write.size, room.end);
            written += write.size;
        }
        // Compared with the wire size, not the body size, so chunk framing counts too: 307261
        // bytes for the chunked case, 307200 for the other.
        EXPECT_EQ(written, tc.wire.size());
    }
}
