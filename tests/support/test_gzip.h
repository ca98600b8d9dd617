#pragma once

// gzip-compresses bytes the way a capture device's IPP client does (one gzip member).

#include <QByteArray>
#include <zlib.h>

namespace halvex::test {

inline QByteArray gzipBytes(const QByteArray &data, int level = Z_DEFAULT_COMPRESSION)
{
    z_stream s{};
    deflateInit2(&s, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    QByteArray out(int(deflateBound(&s, uLong(data.size()))) + 32, '\0');
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    s.avail_in = uInt(data.size());
    s.next_out = reinterpret_cast<Bytef *>(out.data());
    s.avail_out = uInt(out.size());
    deflate(&s, Z_FINISH);
    out.truncate(qsizetype(s.total_out));
    deflateEnd(&s);
    return out;
}

} // namespace halvex::test
