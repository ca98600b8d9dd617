#pragma once

// gzip documents (RFC 1952) as capture devices send them: the one inflater of the IPP
// operations (which look at the first bytes of a compressed URF page) and of the job intake
// (which inflates the whole document).

#include <QByteArray>
#include <QByteArrayView>

#include <stdexcept>

namespace halvex {

// gzip data that cannot be inflated, or that inflates beyond the cap.
class GzipError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Whether the bytes begin with the gzip mark 0x1F 0x8B.
[[nodiscard]] bool looksGzipped(QByteArrayView data);

// Inflates the whole of gzip data (members one after another; zero padding after the last is
// ignored). The result grows as the data inflates and holds no spare room. Throws GzipError for
// damaged or truncated data and as soon as the output would pass maxOutput bytes.
[[nodiscard]] QByteArray inflateGzip(QByteArrayView data, qint64 maxOutput);

// The first `wanted` bytes the data inflates to, or all of them when it inflates to fewer
// (a truncated stream gives what it holds). Throws GzipError for damaged data.
[[nodiscard]] QByteArray inflateGzipPrefix(QByteArrayView data, qint64 wanted);

} // namespace halvex
