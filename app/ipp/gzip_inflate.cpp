/*
 * Inflates gzip data through a fixed 64 KiB buffer, either whole or just its beginning. Both
 * public calls run the same loop and differ in what the limit means: inflateGzip throws past it,
 * inflateGzipPrefix stops there. Gzip members that follow one another are joined into one output,
 * and damage met on the way throws GzipError in both.
 */
#include "ipp/gzip_inflate.h"

#include <zlib.h>

#include <algorithm>
#include <string>

namespace halvex {
namespace {

// Ends the stream on every way out.
struct InflateStream {
    z_stream z{};
    InflateStream()
    {
        // Adding 16 to the window bits makes zlib accept only the gzip wrapper, not zlib or raw
        // deflate data.
        if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
            throw GzipError("cannot start inflating");
    }
    ~InflateStream() { inflateEnd(&z); }
    InflateStream(const InflateStream &) = delete;
    InflateStream &operator=(const InflateStream &) = delete;
};

// Inflates into a buffer that grows with the output. With prefixOnly the output stops at
// limit bytes and a stream that ends early is not an error; otherwise passing limit is.
QByteArray inflateUpTo(QByteArrayView data, qint64 limit, bool prefixOnly)
{
    InflateStream stream;
    stream.z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    stream.z.avail_in = uInt(data.size());
    QByteArray out;
    char buffer[64 * 1024];
    for (;;) {
        stream.z.next_out = reinterpret_cast<Bytef *>(buffer);
        stream.z.avail_out = sizeof buffer;
        const int rc = inflate(&stream.z, Z_NO_FLUSH);
        const qsizetype produced = qsizetype(sizeof buffer - stream.z.avail_out);
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
            throw GzipError(std::string("gzip data is damaged: ") + (stream.z.msg ? stream.z.msg : "unknown error"));
        if (prefixOnly) {
            // With a limit of 100000, a full first buffer gives 65536 bytes and the next at most
            // 34464.
            out.append(buffer, qsizetype(std::min<qint64>(produced, limit - out.size())));
            if (out.size() >= limit)
                break;
        } else {
            // Checked before appending: output of exactly limit bytes passes, one more throws.
            if (out.size() + produced > limit)
                throw GzipError("gzip data inflates beyond " + std::to_string(limit) + " bytes");
            out.append(buffer, produced);
        }
        if (rc == Z_STREAM_END) {
            // Another member may follow.
            if (!looksGzipped(QByteArrayView(reinterpret_cast<const char *>(stream.z.next_in), stream.z.avail_in)))
                break;
            // The reset keeps the input position, so the next round reads the following member.
            if (inflateReset(&stream.z) != Z_OK)
                throw GzipError("cannot continue inflating");
        } else if (produced == 0 && (rc == Z_BUF_ERROR || stream.z.avail_in == 0)) {
            // Nothing came out and the input is used up before the stream's end; a prefix keeps
            // what it has.
            if (prefixOnly)
                break;
            throw GzipError("gzip data is truncated");
        }
    }
    out.squeeze();
    return out;
}

} // namespace

bool looksGzipped(QByteArrayView data)
{
    return data.size() >= 2 && quint8(data[0]) == 0x1F && quint8(data[1]) == 0x8B;
}

QByteArray inflateGzip(QByteArrayView data, qint64 maxOutput)
{
    return inflateUpTo(data, maxOutput, false);
}

QByteArray inflateGzipPrefix(QByteArrayView data, qint64 wanted)
{
    return inflateUpTo(data, wanted, true);
}

} // namespace halvex
