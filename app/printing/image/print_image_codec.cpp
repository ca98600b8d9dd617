#include "printing/image/print_image_codec.h"

#include "printing/image/pixel_buffer_pool.h"
#include "platform/worker_pool.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <coroutine>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <immintrin.h>
#include <jpeglib.h>
#include <jerror.h>
#include <libdeflate.h>
#include <zlib.h>

namespace halvex::imaging {

namespace {

// ---------------------------------------------------------------------------------
// PNG

void putU32(QByteArray &out, quint32 v)
{
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    out.append(b, 4);
}

void putChunk(QByteArray &out, const char type[4], const uchar *data, qsizetype size)
{
    putU32(out, quint32(size));
    const qsizetype start = out.size();
    out.append(type, 4);
    if (size > 0)
        out.append(reinterpret_cast<const char *>(data), size);
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef *>(out.constData() + start), uInt(size + 4));
    putU32(out, quint32(crc));
}

// Paeth-filters one row (type byte 4 first) into out. The first pixel has no neighbour on
// its left (its predictor is the byte above); the rest needs no test of the position.
void paethRow(const uchar *cur, const uchar *prev, int bytes, int bpp, uchar *out)
{
    *out++ = 4;
    const int head = std::min(bpp, bytes);
    for (int i = 0; i < head; ++i)
        out[i] = uchar(cur[i] - prev[i]);
    for (int i = head; i < bytes; ++i) {
        const int a = cur[i - bpp];
        const int b = prev[i];
        const int c = prev[i - bpp];
        const int pa = std::abs(b - c);
        const int pb = std::abs(a - c);
        const int pc = std::abs(a + b - 2 * c);
        const int pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
        out[i] = uchar(cur[i] - pred);
    }
}

// The PNG stream is made in bands of rows. Each band's Paeth-filtered rows are deflated on
// their own by libdeflate at level 6, which writes a whole raw deflate stream; every band but
// the last is then made to go on into the next one (its final block marked not final and an
// empty stored block added, which ends it on a byte boundary), so the bands join into one
// standard zlib stream: the zlib header before the first band, the final block in the last,
// and the Adler-32 of the whole combined from the bands' own. The bands depend on the
// picture's size only, so the bytes are the same whether the bands run one after another or
// at once.

struct PngLayout {
    // 24-bit RGB rows are PNG samples as they are; any other picture is held as 32-bit rows
    // (RGB32, or ARGB32 when there is alpha) and unpacked one row at a time, so no second
    // full-size copy is made.
    QImage image;
    bool alpha = false;
    bool packed = false;  // the image's rows are the PNG samples
    int bpp = 3;
    int rowBytes = 0;
    int width = 0;
    int height = 0;
    std::vector<int> bandStarts;  // first row of each band, then the row count
    // When set, the PNG is the window of `image` (24-bit RGB) resized to resizedTo, and each
    // band resizes its own rows: the resized picture is never held whole.
    std::optional<QSize> resizedTo;
    QRect window;
};

struct PngBand {
    PooledBytes chunk;  // one whole IDAT chunk in its first `size` bytes
    qsizetype size = 0;
    uLong adler = 1;
    qint64 length = 0;  // filtered bytes the band holds
};

// About this many filtered bytes per band; a band is one task on the pool.
constexpr qint64 bandBytes = 1 << 20;
constexpr int maxBands = 64;

void cutIntoBands(PngLayout &layout, int width, int rows, PngBands bands, qint64 perBand = bandBytes);

std::shared_ptr<const PngLayout> pngLayout(const QImage &image, PngBands bands = PngBands::bySize)
{
    if (image.isNull() || image.width() <= 0 || image.height() <= 0)
        throw std::runtime_error("cannot encode an empty image");
    auto layout = std::make_shared<PngLayout>();
    layout->alpha = image.hasAlphaChannel();
    if (image.format() == QImage::Format_RGB888) {
        layout->image = image;
        layout->packed = true;
    } else {
        layout->image = image.convertToFormat(layout->alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    }
    if (layout->image.isNull())
        throw std::runtime_error("out of memory while encoding PNG");
    layout->bpp = layout->alpha ? 4 : 3;
    cutIntoBands(*layout, layout->image.width(), layout->image.height(), bands);
    return layout;
}

void cutIntoBands(PngLayout &layout, int width, int rows, PngBands bands, qint64 perBand)
{
    layout.width = width;
    layout.height = rows;
    layout.rowBytes = width * layout.bpp;
    const qint64 total = qint64(layout.rowBytes + 1) * rows;
    const int count =
        bands == PngBands::one ? 1 : int(std::clamp<qint64>(total / perBand, 1, std::min(maxBands, rows)));
    const int rowsPerBand = (rows + count - 1) / count;
    for (int y = 0; y < rows; y += rowsPerBand)
        layout.bandStarts.push_back(y);
    layout.bandStarts.push_back(rows);
}

// The layout of the PNG of `window` of the 24-bit image resized to fullWidth x fullHeight.
std::shared_ptr<PngLayout> resizedPngLayout(const QImage &image, int fullWidth, int fullHeight, QRect window,
                                            PngBands bands, qint64 perBand = bandBytes)
{
    if (image.isNull() || image.format() != QImage::Format_RGB888)
        throw std::runtime_error("a resized PNG needs a 24-bit picture");
    if (window.isEmpty() || !QRect(0, 0, fullWidth, fullHeight).contains(window))
        throw std::runtime_error("resize window outside the picture");
    auto layout = std::make_shared<PngLayout>();
    layout->image = image;
    layout->packed = true;
    layout->resizedTo = QSize(fullWidth, fullHeight);
    layout->window = window;
    cutIntoBands(*layout, window.width(), window.height(), bands, perBand);
    return layout;
}

// Row y as PNG samples: R, G, B (and A) bytes, the image's own row when it holds them, else
// unpacked into `scratch`.
const uchar *pngRow(const PngLayout &layout, int y, uchar *scratch)
{
    if (layout.packed)
        return layout.image.constScanLine(y);
    const QRgb *px = reinterpret_cast<const QRgb *>(layout.image.constScanLine(y));
    const int w = layout.image.width();
    uchar *out = scratch;
    if (layout.alpha) {
        for (int x = 0; x < w; ++x, out += 4) {
            out[0] = uchar(qRed(px[x]));
            out[1] = uchar(qGreen(px[x]));
            out[2] = uchar(qBlue(px[x]));
            out[3] = uchar(qAlpha(px[x]));
        }
    } else {
        for (int x = 0; x < w; ++x, out += 3) {
            out[0] = uchar(qRed(px[x]));
            out[1] = uchar(qGreen(px[x]));
            out[2] = uchar(qBlue(px[x]));
        }
    }
    return scratch;
}

// One libdeflate compressor per pool thread, made on its first band and kept for the
// thread's life: making one faults in hundreds of kilobytes of tables.
libdeflate_compressor *bandCompressor()
{
    struct Owned {
        libdeflate_compressor *compressor = libdeflate_alloc_compressor(6);
        ~Owned() { libdeflate_free_compressor(compressor); }
    };
    thread_local Owned owned;
    if (!owned.compressor)
        throw std::runtime_error("deflate initialisation failed");
    return owned.compressor;
}

// Where a whole raw deflate stream's final block begins and where the stream ends, in bits
// from its start, read by walking its blocks with zlib's inflate (libdeflate does not say).
struct DeflateEnds {
    qint64 finalBlock = 0;
    qint64 end = 0;
};

DeflateEnds deflateEnds(const uchar *stream, size_t size, size_t expected)
{
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK)
        throw std::runtime_error("inflate initialisation failed");
    struct End {
        z_stream *z;
        ~End() { inflateEnd(z); }
    } ending{&z};
    uchar window[1 << 16];
    z.next_in = const_cast<Bytef *>(stream);
    z.avail_in = uInt(size);
    DeflateEnds ends;
    for (;;) {
        z.next_out = window;
        z.avail_out = sizeof window;
        const int rc = inflate(&z, Z_BLOCK);
        if (rc == Z_STREAM_END)
            break;
        if (rc != Z_OK && rc != Z_BUF_ERROR)
            throw std::runtime_error("deflate stream does not inflate");
        if (rc == Z_BUF_ERROR && z.avail_in == 0)
            throw std::runtime_error("deflate stream ends early");
        // At a block's boundary: before the final block's header, the next block begins at
        // this bit; after the final block (marked 64), the stream ends there.
        if (z.data_type & 128) {
            const qint64 at = qint64(z.total_in) * 8 - (z.data_type & 7);
            if (z.data_type & 64)
                ends.end = at;
            else
                ends.finalBlock = at;
        }
    }
    if (z.total_out != expected || ends.end <= ends.finalBlock)
        throw std::runtime_error("deflate stream holds the wrong length");
    return ends;
}

PngBand encodeBand(const PngLayout &layout, size_t index)
{
    const int first = layout.bandStarts[index];
    const int end = layout.bandStarts[index + 1];
    const bool isFirst = index == 0;
    const bool isLast = index + 2 == layout.bandStarts.size();
    const int rowBytes = layout.rowBytes;
    // Unpacked rows alternate between two scratch rows; above the first row lies a row of zeros.
    std::vector<uchar> scratch(layout.packed ? 0 : size_t(rowBytes) * 2);
    uchar *const scratchRows[2] = {scratch.data(), scratch.data() + (layout.packed ? 0 : rowBytes)};
    std::vector<uchar> zeros(first == 0 ? size_t(rowBytes) : 0, 0);
    // A resized picture's band resizes its rows here, with the row above it (Paeth reads it).
    const int base = std::max(0, first - 1);
    const QImage resized =
        layout.resizedTo ? resizeBicubic(layout.image, layout.resizedTo->width(), layout.resizedTo->height(),
                                         QRect(layout.window.x(), layout.window.y() + base, layout.window.width(),
                                               end - base))
                         : QImage();
    if (layout.resizedTo && resized.isNull())
        throw std::runtime_error("out of memory while encoding PNG");
    auto row = [&](int y, uchar *scratch) {
        return layout.resizedTo ? resized.constScanLine(y - base) : pngRow(layout, y, scratch);
    };
    const uchar *previous = first > 0 ? row(first - 1, scratchRows[(first - 1) & 1]) : zeros.data();

    PngBand band;
    band.length = qint64(rowBytes + 1) * (end - first);
    PooledBytes filtered(size_t(band.length));
    if (!filtered.data())
        throw std::runtime_error("out of memory while encoding PNG");
    uchar *out = filtered.data();
    for (int y = first; y < end; ++y, out += rowBytes + 1) {
        const uchar *current = row(y, scratchRows[y & 1]);
        paethRow(current, previous, rowBytes, layout.bpp, out);
        previous = current;
    }
    band.adler = libdeflate_adler32(1, filtered.data(), size_t(band.length));

    libdeflate_compressor *compressor = bandCompressor();
    const qsizetype header = 8 + (isFirst ? 2 : 0);
    // Room for the whole chunk: the compressor's bound, the join's bytes and the CRC.
    const size_t bound = libdeflate_deflate_compress_bound(compressor, size_t(band.length));
    band.chunk = PooledBytes(size_t(header) + bound + 16);
    if (!band.chunk.data())
        throw std::runtime_error("out of memory while encoding PNG");
    uchar *stream = band.chunk.data() + header;
    size_t size = libdeflate_deflate_compress(compressor, filtered.data(), size_t(band.length), stream, bound);
    if (size == 0)
        throw std::runtime_error("deflate failed");
    if (!isLast) {
        // The band's final block becomes an ordinary one, and an empty stored block (its
        // three header bits, then up to the byte, then LEN 0 and NLEN 0xFFFF) ends the band
        // on a byte boundary, where the next band's first block begins.
        const DeflateEnds ends = deflateEnds(stream, size, size_t(band.length));
        stream[ends.finalBlock / 8] &= uchar(~(1u << (ends.finalBlock % 8)));
        const size_t aligned = size_t((ends.end + 3 + 7) / 8);
        for (size_t i = size; i < aligned; ++i)
            stream[i] = 0;
        size = aligned;
        const uchar emptyStored[4] = {0x00, 0x00, 0xFF, 0xFF};
        std::memcpy(stream + size, emptyStored, 4);
        size += 4;
    }
    filtered = PooledBytes();

    const qsizetype used = header + qsizetype(size);
    const qsizetype dataSize = used - 8;
    uchar *p = band.chunk.data();
    p[0] = uchar(dataSize >> 24), p[1] = uchar(dataSize >> 16), p[2] = uchar(dataSize >> 8), p[3] = uchar(dataSize);
    std::memcpy(p + 4, "IDAT", 4);
    if (isFirst) {
        p[8] = 0x78;  // deflate, 32 KiB window
        p[9] = 0x9C;  // the default level (6), check bits
    }
    const uLong crc = crc32(0L, p + 4, uInt(used - 4));
    p[used] = uchar(crc >> 24), p[used + 1] = uchar(crc >> 16), p[used + 2] = uchar(crc >> 8), p[used + 3] = uchar(crc);
    band.size = used + 4;
    return band;
}

// The PNG around the bands: the signature and header before them, the Adler-32 of the whole
// stream and the end after them.
EncodedPng assemblePng(const PngLayout &layout, std::vector<PngBand> bands)
{
    EncodedPng png;
    static const uchar signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    png.head.append(reinterpret_cast<const char *>(signature), 8);
    uchar ihdr[13];
    const quint32 w = quint32(layout.width);
    const quint32 h = quint32(layout.height);
    ihdr[0] = uchar(w >> 24), ihdr[1] = uchar(w >> 16), ihdr[2] = uchar(w >> 8), ihdr[3] = uchar(w);
    ihdr[4] = uchar(h >> 24), ihdr[5] = uchar(h >> 16), ihdr[6] = uchar(h >> 8), ihdr[7] = uchar(h);
    ihdr[8] = 8;                       // bit depth
    ihdr[9] = layout.alpha ? 6 : 2;    // RGBA or RGB
    ihdr[10] = 0, ihdr[11] = 0, ihdr[12] = 0;
    putChunk(png.head, "IHDR", ihdr, 13);
    uLong adler = 1;
    for (PngBand &band : bands) {
        adler = adler32_combine(adler, band.adler, z_off_t(band.length));
        png.chunks.push_back(std::move(band.chunk));
        png.chunkSizes.push_back(band.size);
    }
    const uchar trailer[4] = {uchar(adler >> 24), uchar(adler >> 16), uchar(adler >> 8), uchar(adler)};
    putChunk(png.tail, "IDAT", trailer, 4);
    putChunk(png.tail, "IEND", nullptr, 0);
    return png;
}

// ---------------------------------------------------------------------------------
// Bicubic resize: separable, Catmull-Rom kernel widened when shrinking, 14-bit
// fixed-point weights, 8-bit intermediate rows.

constexpr int weightBits = 14;

double cubic(double x)
{
    constexpr double a = -0.5;
    x = std::fabs(x);
    if (x < 1.0)
        return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
    if (x < 2.0)
        return ((a * x - 5.0 * a) * x + 8.0 * a) * x - 4.0 * a;
    return 0.0;
}

struct AxisWeights {
    int taps = 0;                 // weights per output sample
    std::vector<int> start;       // first source index per output sample
    std::vector<int> count;       // used weights per output sample
    std::vector<int32_t> weights; // taps per output sample
};

AxisWeights axisWeights(int inSize, int outSize)
{
    AxisWeights aw;
    const double scale = double(inSize) / double(outSize);  // source units per output unit
    const double filterScale = std::max(1.0, scale);
    const double support = 2.0 * filterScale;
    aw.taps = int(std::ceil(support)) * 2 + 1;
    aw.start.resize(size_t(outSize));
    aw.count.resize(size_t(outSize));
    aw.weights.assign(size_t(outSize) * size_t(aw.taps), 0);
    std::vector<double> w(size_t(aw.taps));
    for (int i = 0; i < outSize; ++i) {
        const double center = (i + 0.5) * scale;
        int lo = int(std::floor(center - support + 0.5));
        int hi = int(std::floor(center + support + 0.5));
        lo = std::max(lo, 0);
        hi = std::min(hi, inSize);
        int n = std::min(hi - lo, aw.taps);
        if (n <= 0) {  // can only happen at degenerate sizes: take the nearest sample
            lo = std::clamp(int(center), 0, inSize - 1);
            n = 1;
        }
        double sum = 0.0;
        for (int j = 0; j < n; ++j) {
            w[size_t(j)] = cubic((lo + j + 0.5 - center) / filterScale);
            sum += w[size_t(j)];
        }
        int32_t *out = &aw.weights[size_t(i) * size_t(aw.taps)];
        if (sum == 0.0) {
            out[0] = 1 << weightBits;
            n = 1;
        } else {
            for (int j = 0; j < n; ++j)
                out[j] = int32_t(std::lround(w[size_t(j)] / sum * (1 << weightBits)));
        }
        aw.start[size_t(i)] = lo;
        aw.count[size_t(i)] = n;
    }
    return aw;
}

inline uchar clampChannel(int32_t v)
{
    v >>= weightBits;
    return uchar(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Source row `src` resized horizontally to `width` output pixels from output column x0 on;
// C bytes a pixel, each byte resized on its own.
template<int C>
void resizeRowHorizontally(const uchar *src, uchar *dst, int x0, int width, const AxisWeights &aw)
{
    const size_t taps = size_t(aw.taps);
    for (int xo = 0; xo < width; ++xo, dst += C) {
        const size_t x = size_t(x0 + xo);
        const int32_t *k = &aw.weights[x * taps];
        const uchar *p = src + size_t(aw.start[x]) * C;
        int32_t acc[C];
        for (int c = 0; c < C; ++c)
            acc[c] = 1 << (weightBits - 1);
        const int count = aw.count[x];
        for (int j = 0; j < count; ++j, p += C) {
            const int32_t w = k[j];
            for (int c = 0; c < C; ++c)
                acc[c] += int32_t(p[c]) * w;
        }
        for (int c = 0; c < C; ++c)
            dst[c] = clampChannel(acc[c]);
    }
}

// The horizontal weights as 16-bit numbers, four taps a group (the missing ones 0), for
// resizeRgbRowHorizontally; empty when a weight does not fit in 16 bits.
std::vector<int16_t> shortWeights(const AxisWeights &aw, int groups)
{
    const size_t outputs = aw.start.size();
    std::vector<int16_t> out(outputs * size_t(groups) * 4, 0);
    for (size_t x = 0; x < outputs; ++x) {
        for (int j = 0; j < aw.count[x]; ++j) {
            const int32_t w = aw.weights[x * size_t(aw.taps) + size_t(j)];
            if (w < INT16_MIN || w > INT16_MAX)
                return {};
            out[x * size_t(groups) * 4 + size_t(j)] = int16_t(w);
        }
    }
    return out;
}

// resizeRowHorizontally<3> four taps at a time: the bytes of each pair of taps widened to
// 16 bits and multiplied with the pair's weights and summed in one step (pmaddwd). The same
// integer sums in another order, so the same bytes. srcBytes: the source row's bytes; a
// pixel whose taps would read past them is made as the plain loop makes it.
__attribute__((target("ssse3"))) void resizeRgbRowHorizontally(const uchar *src, int srcBytes, uchar *dst, int x0,
                                                              int width, const AxisWeights &aw,
                                                              const std::vector<int16_t> &w16, int groups)
{
    // Taps 0 and 1 (bytes 0-5), and taps 2 and 3 (bytes 6-11), as 16-bit R0 R1 G0 G1 B0 B1 0 0.
    const __m128i firstPair = _mm_setr_epi8(0, -1, 3, -1, 1, -1, 4, -1, 2, -1, 5, -1, -1, -1, -1, -1);
    const __m128i secondPair = _mm_setr_epi8(6, -1, 9, -1, 7, -1, 10, -1, 8, -1, 11, -1, -1, -1, -1, -1);
    const __m128i half = _mm_set1_epi32(1 << (weightBits - 1));
    for (int xo = 0; xo < width; ++xo, dst += 3) {
        const size_t x = size_t(x0 + xo);
        const int start = aw.start[x] * 3;
        if (start + groups * 12 + 4 > srcBytes) {
            const int32_t *k = &aw.weights[x * size_t(aw.taps)];
            const uchar *p = src + start;
            int32_t acc[3] = {1 << (weightBits - 1), 1 << (weightBits - 1), 1 << (weightBits - 1)};
            for (int j = 0; j < aw.count[x]; ++j, p += 3)
                for (int c = 0; c < 3; ++c)
                    acc[c] += int32_t(p[c]) * k[j];
            for (int c = 0; c < 3; ++c)
                dst[c] = clampChannel(acc[c]);
            continue;
        }
        const uchar *p = src + start;
        const int16_t *k = &w16[x * size_t(groups) * 4];
        __m128i acc = half;
        for (int g = 0; g < groups; ++g, p += 12, k += 4) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            const __m128i weights = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(k));
            acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_shuffle_epi8(bytes, firstPair), _mm_shuffle_epi32(weights, 0x00)));
            acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_shuffle_epi8(bytes, secondPair), _mm_shuffle_epi32(weights, 0x55)));
        }
        acc = _mm_srai_epi32(acc, weightBits);
        const __m128i narrowed = _mm_packus_epi16(_mm_packs_epi32(acc, acc), acc);
        const quint32 rgb = quint32(_mm_cvtsi128_si32(narrowed));
        dst[0] = uchar(rgb);
        dst[1] = uchar(rgb >> 8);
        dst[2] = uchar(rgb >> 16);
    }
}

bool haveSsse3()
{
    static const bool have = __builtin_cpu_supports("ssse3");
    return have;
}

// Resizes separably, producing only the window of the full-size result that is asked for,
// into an image of its own or into a canvas of the same format at a given place. Output rows
// are made one at a time from a small ring of horizontally resized source rows, so the only
// full-size buffer is the result. runRows(n) makes up to n output rows.
class Resizer
{
public:
    // Where the window's rows go when they do not go to an image of their own: the first
    // row's first pixel, and the bytes from one row to the next.
    struct Rows {
        uchar *bits = nullptr;
        qsizetype stride = 0;
    };

    Resizer(const QImage &image, int fullWidth, int fullHeight, QRect window, QImage *canvas = nullptr,
            QPoint at = {})
        : Resizer(image, fullWidth, fullHeight, window, canvas, at, Rows{})
    {
    }

    // Writes the window's rows to `rows`, which hold them in the image's working format.
    Resizer(const QImage &image, int fullWidth, int fullHeight, QRect window, Rows rows)
        : Resizer(image, fullWidth, fullHeight, window, nullptr, {}, rows)
    {
    }

private:
    Resizer(const QImage &image, int fullWidth, int fullHeight, QRect window, QImage *canvas, QPoint at, Rows rows)
        : m_window(window)
    {
        if (image.isNull())
            throw std::runtime_error("cannot resize an empty image");
        if (fullWidth <= 0 || fullHeight <= 0 || window.isEmpty()) {
            m_done = true;
            return;
        }
        if (!QRect(0, 0, fullWidth, fullHeight).contains(window))
            throw std::runtime_error("resize window outside the picture");
        m_src = toWorkingFormat(image);
        if (m_src.isNull())
            throw std::runtime_error("out of memory while resizing");
        m_format = m_src.format();
        m_channels = m_format == QImage::Format_RGB888 ? 3 : 4;
        m_horizontal = fullWidth != m_src.width();
        m_vertical = fullHeight != m_src.height();
        if (m_horizontal) {
            m_hw = axisWeights(m_src.width(), fullWidth);
            if (m_channels == 3 && haveSsse3()) {
                m_groups = (m_hw.taps + 3) / 4;
                m_hw16 = shortWeights(m_hw, m_groups);
            }
        }
        if (m_vertical)
            m_vw = axisWeights(m_src.height(), fullHeight);
        const int ring = m_vertical ? m_vw.taps + 1 : 1;
        if (m_horizontal) {
            m_ring.assign(size_t(ring), std::vector<uchar>(size_t(window.width()) * size_t(m_channels)));
            m_ringRow.assign(size_t(ring), -1);
        }
        if (canvas) {
            if (canvas->format() != m_format || !canvas->rect().contains(QRect(at, window.size())))
                throw std::runtime_error("resize target does not hold the window");
            m_bits = canvas->bits();
            m_stride = canvas->bytesPerLine();
            m_bits += qsizetype(at.y()) * m_stride + qsizetype(at.x()) * m_channels;
        } else if (rows.bits) {
            m_bits = rows.bits;
            m_stride = rows.stride;
        } else {
            m_out = pooledImage(window.width(), window.height(), m_format);
            if (m_out.isNull())
                throw std::runtime_error("out of memory while resizing");
            m_bits = m_out.bits();
            m_stride = m_out.bytesPerLine();
        }
    }

public:
    [[nodiscard]] bool done() const { return m_done; }

    void runRows(int n)
    {
        while (n-- > 0 && !m_done) {
            outputRow(m_row++);
            if (m_row == m_window.height()) {
                m_src = QImage();
                m_done = true;
            }
        }
    }

    // The image the rows went to, when they did not go to a canvas.
    QImage take() { return std::move(m_out); }

private:
    // Source row y resized horizontally to the window's columns.
    const uchar *horizontalRow(int y)
    {
        const uchar *src = m_src.constScanLine(y);
        const int x0 = m_window.left();
        if (!m_horizontal)
            return src + size_t(x0) * size_t(m_channels);
        const size_t slot = size_t(y) % m_ring.size();
        uchar *dst = m_ring[slot].data();
        if (m_ringRow[slot] == y)
            return dst;
        m_ringRow[slot] = y;
        if (m_channels == 3 && !m_hw16.empty())
            resizeRgbRowHorizontally(src, m_src.width() * 3, dst, x0, m_window.width(), m_hw, m_hw16, m_groups);
        else if (m_channels == 3)
            resizeRowHorizontally<3>(src, dst, x0, m_window.width(), m_hw);
        else
            resizeRowHorizontally<4>(src, dst, x0, m_window.width(), m_hw);
        return dst;
    }

    void outputRow(int yo)
    {
        uchar *dst = m_bits + qsizetype(yo) * m_stride;
        const size_t n = size_t(m_window.width()) * size_t(m_channels);
        const int y = m_window.top() + yo;
        if (!m_vertical) {
            std::memcpy(dst, horizontalRow(y), n);
        } else {
            const int32_t *k = &m_vw.weights[size_t(y) * size_t(m_vw.taps)];
            const int first = m_vw.start[size_t(y)];
            const int count = m_vw.count[size_t(y)];
            m_rows.resize(size_t(count));
            const uchar **rows = m_rows.data();
            const int used = count;
            for (int j = 0; j < used; ++j)
                rows[j] = horizontalRow(first + j);
            if (used == 4) {
                const uchar *r0 = rows[0], *r1 = rows[1], *r2 = rows[2], *r3 = rows[3];
                const int32_t w0 = k[0], w1 = k[1], w2 = k[2], w3 = k[3];
                for (size_t i = 0; i < n; ++i) {
                    const int32_t v = (1 << (weightBits - 1)) + r0[i] * w0 + r1[i] * w1 + r2[i] * w2 + r3[i] * w3;
                    dst[i] = clampChannel(v);
                }
            } else {
                m_acc.assign(n, 1 << (weightBits - 1));
                int32_t *acc = m_acc.data();
                for (int j = 0; j < used; ++j) {
                    const uchar *row = rows[j];
                    const int32_t w = k[j];
                    for (size_t i = 0; i < n; ++i)
                        acc[i] += row[i] * w;
                }
                for (size_t i = 0; i < n; ++i)
                    dst[i] = clampChannel(acc[i]);
            }
        }
        if (m_format == QImage::Format_ARGB32_Premultiplied)
            fixPremultiplied(dst, m_window.width());
    }

    // Cubic overshoot can push a colour above its alpha; keep the pixel valid.
    static void fixPremultiplied(uchar *row, int width)
    {
        quint32 *px = reinterpret_cast<quint32 *>(row);
        for (int x = 0; x < width; ++x) {
            const quint32 v = px[x];
            const quint32 a = v >> 24;
            const quint32 r = std::min((v >> 16) & 0xff, a);
            const quint32 g = std::min((v >> 8) & 0xff, a);
            const quint32 b = std::min(v & 0xff, a);
            px[x] = (a << 24) | (r << 16) | (g << 8) | b;
        }
    }

    QRect m_window;
    QImage m_src;
    QImage m_out;
    uchar *m_bits = nullptr;  // the window's first output row
    qsizetype m_stride = 0;
    QImage::Format m_format = QImage::Format_RGB32;
    int m_channels = 4;
    bool m_horizontal = false;
    bool m_vertical = false;
    int m_row = 0;
    bool m_done = false;
    AxisWeights m_hw;
    std::vector<int16_t> m_hw16;  // for resizeRgbRowHorizontally, when the processor has it
    int m_groups = 0;
    AxisWeights m_vw;
    std::vector<std::vector<uchar>> m_ring;
    std::vector<int> m_ringRow;
    std::vector<const uchar *> m_rows;
    std::vector<int32_t> m_acc;
};

// ---------------------------------------------------------------------------------
// JPEG straight to 24-bit rows

struct JpegErrors {
    jpeg_error_mgr manager{};
    std::jmp_buf jump{};
};

[[noreturn]] void jpegFailed(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<JpegErrors *>(info->err)->jump, 1);
}

// Warnings (a file cut short, say) are not errors: the decoder goes on, as Qt's does.
void jpegMessage(j_common_ptr) {}

// Reads the header and asks for 24-bit RGB at 1/reduction of the size; false when the stream
// is broken or is not a three-channel colour picture (grey and CMYK are left to the general
// decoder).
// The bytes come from `source` when given, else from `bytes`.
bool readRgbJpegHeader(jpeg_decompress_struct &info, JpegErrors &errors, const QByteArray &bytes,
                       jpeg_source_mgr *source, int reduction)
{
    if (setjmp(errors.jump))
        return false;
    jpeg_create_decompress(&info);
    if (source)
        info.src = source;
    else
        jpeg_mem_src(&info, reinterpret_cast<const unsigned char *>(bytes.constData()),
                     static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    if (info.num_components != 3 || (info.jpeg_color_space != JCS_YCbCr && info.jpeg_color_space != JCS_RGB))
        return false;
    info.out_color_space = JCS_RGB;
    info.scale_num = 1;
    info.scale_denom = unsigned(reduction);
    jpeg_calc_output_dimensions(&info);
    return info.output_components == 3;
}

// Decodes every row into bits; after each call into the decoder, `decoded` (when set) hears
// how many rows from the top exist now. Nothing of C++ lives in this frame past setjmp.
bool readJpegRows(jpeg_decompress_struct &info, JpegErrors &errors, uchar *bits, qsizetype stride,
                  const std::function<void(int)> &decoded)
{
    if (setjmp(errors.jump))
        return false;
    jpeg_start_decompress(&info);
    while (info.output_scanline < info.output_height) {
        JSAMPROW rows[8];
        const JDIMENSION at = info.output_scanline;
        const JDIMENSION count = std::min<JDIMENSION>(8, info.output_height - at);
        for (JDIMENSION i = 0; i < count; ++i)
            rows[i] = bits + qsizetype(at + i) * stride;
        jpeg_read_scanlines(&info, rows, count);
        if (decoded)
            decoded(int(info.output_scanline));
    }
    jpeg_finish_decompress(&info);
    return true;
}

bool isJpegStart(const uchar *bytes, qint64 size)
{
    return size >= 4 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

std::string cannotRead(const QString &path, const QFile &file)
{
    return "cannot read " + path.toStdString() + ": " + file.errorString().toStdString();
}

// A JPEG read from its file a slice at a time as the decoder asks, so the file is never held
// whole (a fresh buffer of its size costs a page fault every 4 KiB). Its end is met as at the
// end of bytes in memory: a warning and a made-up end of image.
struct JpegFileSource {
    jpeg_source_mgr manager{};
    QFile *file = nullptr;
    bool failed = false;  // a read failed (other than at the end)
    JOCTET buffer[1 << 16];

    static void start(j_decompress_ptr) {}
    static void end(j_decompress_ptr) {}

    static boolean fill(j_decompress_ptr info)
    {
        auto *source = reinterpret_cast<JpegFileSource *>(info->src);
        const qint64 read = source->file->read(reinterpret_cast<char *>(source->buffer), sizeof source->buffer);
        if (read <= 0) {
            source->failed |= read < 0;
            WARNMS(info, JWRN_JPEG_EOF);
            source->buffer[0] = 0xFF;
            source->buffer[1] = JPEG_EOI;
            source->manager.next_input_byte = source->buffer;
            source->manager.bytes_in_buffer = 2;
            return TRUE;
        }
        source->manager.next_input_byte = source->buffer;
        source->manager.bytes_in_buffer = size_t(read);
        return TRUE;
    }

    static void skip(j_decompress_ptr info, long count)
    {
        if (count <= 0)
            return;
        jpeg_source_mgr *manager = info->src;
        while (count > long(manager->bytes_in_buffer)) {
            count -= long(manager->bytes_in_buffer);
            fill(info);
        }
        manager->next_input_byte += count;
        manager->bytes_in_buffer -= size_t(count);
    }

    // Reads the first slice; false when the file does not begin as a JPEG.
    bool open(QFile &from)
    {
        file = &from;
        manager.init_source = start;
        manager.fill_input_buffer = fill;
        manager.skip_input_data = skip;
        manager.resync_to_restart = jpeg_resync_to_restart;
        manager.term_source = end;
        const qint64 read = file->read(reinterpret_cast<char *>(buffer), sizeof buffer);
        failed = read < 0;
        manager.next_input_byte = buffer;
        manager.bytes_in_buffer = size_t(std::max<qint64>(read, 0));
        return isJpegStart(buffer, read);
    }
};

// libjpeg-turbo's decoder of a colour JPEG, asked for 24-bit rows at 1/reduction of its size:
// the library and the settings of Qt's own JPEG reader, without widening every pixel to 32
// bits.
class RgbJpegReader
{
public:
    RgbJpegReader(const QByteArray &bytes, int reduction)
    {
        prepare();
        m_colour = isJpegStart(reinterpret_cast<const uchar *>(bytes.constData()), bytes.size())
                   && readRgbJpegHeader(m_info, m_errors, bytes, nullptr, reduction);
    }
    // The JPEG in an open file, read as the decoder goes.
    RgbJpegReader(QFile &file, int reduction)
        : m_file(std::make_unique<JpegFileSource>())
    {
        prepare();
        m_colour = m_file->open(file) && readRgbJpegHeader(m_info, m_errors, {}, &m_file->manager, reduction);
    }
    ~RgbJpegReader() { jpeg_destroy_decompress(&m_info); }
    RgbJpegReader(const RgbJpegReader &) = delete;
    RgbJpegReader &operator=(const RgbJpegReader &) = delete;

    // Whether the bytes are a colour JPEG whose header was read.
    [[nodiscard]] bool isColour() const { return m_colour; }
    // Over the pixel cap, by the size it is stored at.
    [[nodiscard]] bool tooLarge() const { return qint64(m_info.image_width) * m_info.image_height > kMaxDecodedPixels; }
    [[nodiscard]] QSize size() const { return QSize(int(m_info.output_width), int(m_info.output_height)); }
    // False when the stream breaks on the way (a file cut short is no break: its missing rows
    // are made up, as Qt's reader makes them).
    bool readRows(uchar *bits, qsizetype stride, const std::function<void(int)> &decoded = {})
    {
        return readJpegRows(m_info, m_errors, bits, stride, decoded);
    }
    // Whether reading the file failed on the way (its end is no failure).
    [[nodiscard]] bool readFailed() const { return m_file && m_file->failed; }

private:
    void prepare()
    {
        m_info.err = jpeg_std_error(&m_errors.manager);
        m_errors.manager.error_exit = jpegFailed;
        m_errors.manager.output_message = jpegMessage;
    }

    std::unique_ptr<JpegFileSource> m_file;
    jpeg_decompress_struct m_info{};
    JpegErrors m_errors;
    bool m_colour = false;
};

// A colour JPEG decoded straight into 24-bit rows. Nothing when the bytes are not such a JPEG
// or it fails: the general decoder then answers for them.
std::optional<QImage> decodeRgbJpeg(const QByteArray &bytes, int reduction)
{
    RgbJpegReader reader(bytes, reduction);
    if (!reader.isColour())
        return std::nullopt;
    if (reader.tooLarge())
        return QImage();
    QImage image = pooledImage(reader.size().width(), reader.size().height(), QImage::Format_RGB888);
    if (image.isNull() || !reader.readRows(image.bits(), image.bytesPerLine()))
        return std::nullopt;
    return image;
}

} // namespace

QImage toWorkingFormat(QImage image)
{
    if (image.isNull())
        return image;
    if (image.hasAlphaChannel()) {
        if (image.format() != QImage::Format_ARGB32_Premultiplied)
            image.convertTo(QImage::Format_ARGB32_Premultiplied);
    } else if (image.format() != QImage::Format_RGB888 && image.format() != QImage::Format_RGB32) {
        image.convertTo(QImage::Format_RGB32);
    }
    return image;
}

int decodeReductionFor(QSize picture, QSize needed)
{
    if (picture.isEmpty() || needed.isEmpty())
        return 1;
    int reduction = 1;
    while (reduction < 8 && qint64(picture.width()) >= qint64(needed.width()) * reduction * 2
           && qint64(picture.height()) >= qint64(needed.height()) * reduction * 2)
        reduction *= 2;
    return reduction;
}

QByteArray readImageFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(cannotRead(path, file));
    // Read, not mapped: a file cut short while it is mapped would kill the process.
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw std::runtime_error(cannotRead(path, file));
    return bytes;
}

QImage decodeImage(const QByteArray &bytes, int reduction)
{
    if (bytes.isEmpty())
        return {};
    if (reduction != 2 && reduction != 4 && reduction != 8)
        reduction = 1;
    if (std::optional<QImage> jpeg = decodeRgbJpeg(bytes, reduction))
        return std::move(*jpeg);
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);  // no format given: it is recognised from the content
    reader.setDecideFormatFromContent(true);
    // Orientation tags are not applied: the stored pixel size is what matching uses.
    reader.setAutoTransform(false);
    const QSize size = reader.size();
    if (size.isValid() && qint64(size.width()) * size.height() > kMaxDecodedPixels)
        return {};
    // Qt's JPEG reader hands a scaled size to libjpeg's own reduction; at the sizes that
    // reduction gives, nothing is resized after it.
    if (reduction > 1 && size.isValid() && reader.format() == "jpeg")
        reader.setScaledSize(QSize((size.width() + reduction - 1) / reduction,
                                   (size.height() + reduction - 1) / reduction));
    // Qt's default limit (128 MB) refuses photos above about 33 MP; allow every picture up
    // to the pixel cap, at up to 8 bytes a pixel (16 bits a channel).
    reader.setAllocationLimit(int(kMaxDecodedPixels * 8 / (1024 * 1024)) + 1);
    QImage image;
    if (!reader.read(&image))
        return {};
    return image;
}

std::vector<QByteArrayView> EncodedPng::pieces() const
{
    std::vector<QByteArrayView> all;
    all.reserve(chunks.size() + 2);
    all.emplace_back(head);
    for (size_t i = 0; i < chunks.size(); ++i)
        all.emplace_back(chunks[i].data(), chunkSizes[i]);
    all.emplace_back(tail);
    return all;
}

QByteArray EncodedPng::joined() const
{
    const std::vector<QByteArrayView> all = pieces();
    qsizetype size = 0;
    for (const QByteArrayView piece : all)
        size += piece.size();
    QByteArray bytes;
    bytes.reserve(size);
    for (const QByteArrayView piece : all)
        bytes.append(piece);
    return bytes;
}

QByteArray encodePng(const QImage &image)
{
    const std::shared_ptr<const PngLayout> layout = pngLayout(image);
    std::vector<PngBand> bands;
    for (size_t i = 0; i + 1 < layout->bandStarts.size(); ++i)
        bands.push_back(encodeBand(*layout, i));
    return assemblePng(*layout, std::move(bands)).joined();
}

namespace {

// Waits for every band, so none is left running on after a failure, and answers their results
// in order; the first failure is thrown once all have ended.
template<typename T>
QCoro::Task<std::vector<T>> everyBand(std::vector<QCoro::Task<T>> &running)
{
    std::vector<T> results;
    results.reserve(running.size());
    std::exception_ptr error;
    for (QCoro::Task<T> &band : running) {
        try {
            T result = co_await std::move(band);
            results.push_back(std::move(result));
        } catch (...) {
            if (!error)
                error = std::current_exception();
        }
    }
    running.clear();
    if (error)
        std::rethrow_exception(error);
    co_return results;
}

QCoro::Task<EncodedPng> encodeBandsAsync(std::shared_ptr<const PngLayout> layout, PoolPriority priority)
{
    // Every band at once: the pool takes them in order, so an earlier photo's bands go first.
    const size_t count = layout->bandStarts.size() - 1;
    std::vector<QCoro::Task<PngBand>> running;
    running.reserve(count);
    for (size_t i = 0; i < count; ++i)
        running.push_back(onWorkerPool([layout, i] { return encodeBand(*layout, i); }, priority));
    std::vector<PngBand> bands = co_await everyBand(running);
    // The pixels are let go on the pool with the layout, not here on the event loop.
    auto assemble = [layout = std::move(layout), bands = std::move(bands)]() mutable {
        EncodedPng png = assemblePng(*layout, std::move(bands));
        layout.reset();
        return png;
    };
    co_return co_await onWorkerPool(std::move(assemble), priority);
}

// --- A PNG made while its picture is decoded

// Bands of about this many filtered bytes when they start while their picture is decoded: the
// last ones can start only once the decoder is done, so they are kept short.
constexpr qint64 decodingBandBytes = 1 << 18;

// What the task decoding a picture shares with the bands it starts. The decoder writes the
// picture's rows and starts each band once the rows that band reads exist, so a band never
// waits; each band writes its own slot only; the awaiting task reads them once all have ended.
struct DecodingPng {
    std::shared_ptr<const PngLayout> layout;
    std::vector<PngBand> bands;
    std::vector<std::exception_ptr> errors;
    PoolPriority priority;
    // The bands running, and one for the awaiting task until it waits for them (BandsEnded).
    std::atomic<int> running{1};
    // How the last to end resumes the awaiting task; set before that task lets its one go.
    std::function<void()> resume;
};

void bandEnded(DecodingPng &png)
{
    if (png.running.fetch_sub(1, std::memory_order_acq_rel) == 1)
        png.resume();
}

void startBand(const std::shared_ptr<DecodingPng> &png, size_t index)
{
    png->running.fetch_add(1, std::memory_order_relaxed);
    try {
        startDetachedOnWorkerPool(
            [png, index] {
                try {
                    png->bands[index] = encodeBand(*png->layout, index);
                } catch (...) {
                    png->errors[index] = std::current_exception();
                }
                bandEnded(*png);
            },
            png->priority);
    } catch (...) {
        png->running.fetch_sub(1, std::memory_order_relaxed);  // the awaiting task's one is still held
        throw;
    }
}

// Resumes the awaiting task once every band started has ended, through a call queued to its
// thread, as work on the pool resumes its task: the event loop never waits for a band.
class BandsEnded
{
public:
    explicit BandsEnded(std::shared_ptr<DecodingPng> png)
        : m_png(std::move(png))
    {
    }
    // No band starts any more once the decoder's task is over: one left is the waiter's own.
    bool await_ready() const noexcept { return m_png->running.load(std::memory_order_acquire) == 1; }
    void await_suspend(std::coroutine_handle<> waiter)
    {
        m_png->resume = resumerOnThisThread(waiter);
        bandEnded(*m_png);  // the waiter's one: whoever ends last resumes it, this call included
    }
    void await_resume() const noexcept {}

private:
    std::shared_ptr<DecodingPng> m_png;
};

// The source rows, from the top, that each band of a resized layout reads: through the
// vertical taps of its own rows and of the row above it (which the Paeth filter reads), as
// the band's resize reads them.
std::vector<int> sourceRowsRead(const PngLayout &layout)
{
    const int full = layout.resizedTo->height();
    const int height = layout.image.height();
    const bool resized = full != height;
    const AxisWeights vertical = resized ? axisWeights(height, full) : AxisWeights{};
    std::vector<int> reads;
    for (size_t band = 0; band + 1 < layout.bandStarts.size(); ++band) {
        int read = 0;
        for (int y = std::max(0, layout.bandStarts[band] - 1); y < layout.bandStarts[band + 1]; ++y) {
            const size_t row = size_t(layout.window.y() + y);
            read = std::max(read, resized ? vertical.start[row] + vertical.count[row] : int(row) + 1);
        }
        reads.push_back(read);
    }
    return reads;
}

// Decodes the JPEG file into its picture and starts each band of the PNG of its resized window
// once the rows the band reads are decoded. False when the file holds no colour JPEG that
// decodes whole here; the bands started then end on their own.
bool decodeStartingBands(const std::shared_ptr<DecodingPng> &png, const QString &path, int reduction,
                         const std::function<ResizedWindow(QSize)> &resize)
{
    QFile file(path);
    // Unbuffered: the decoder's slices go from the file straight to its buffer.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        throw std::runtime_error(cannotRead(path, file));
    RgbJpegReader reader(file, reduction);
    if (reader.readFailed())
        throw std::runtime_error(cannotRead(path, file));
    if (!reader.isColour() || reader.tooLarge())
        return false;
    QImage picture = pooledImage(reader.size().width(), reader.size().height(), QImage::Format_RGB888);
    if (picture.isNull())
        return false;
    // The decoder writes through these, taken before the bands share the picture (which
    // nobody changes as an image after that).
    uchar *const bits = picture.bits();
    const qsizetype stride = picture.bytesPerLine();
    const ResizedWindow target = resize(picture.size());
    std::shared_ptr<const PngLayout> layout = resizedPngLayout(picture, target.full.width(), target.full.height(),
                                                               target.window, PngBands::bySize, decodingBandBytes);
    picture = QImage();
    const std::vector<int> reads = sourceRowsRead(*layout);
    png->bands.resize(reads.size());
    png->errors.resize(reads.size());
    png->layout = std::move(layout);
    size_t next = 0;
    const std::function<void(int)> decoded = [&png, &reads, &next](int rows) {
        while (next < reads.size() && reads[next] <= rows)
            startBand(png, next++);
    };
    const bool whole = reader.readRows(bits, stride, decoded);
    if (reader.readFailed())
        throw std::runtime_error(cannotRead(path, file));
    if (!whole)
        return false;
    while (next < reads.size())
        startBand(png, next++);
    return true;
}

} // namespace

QCoro::Task<EncodedPng> encodePngPiecesAsync(QImage image, PoolPriority priority, PngBands cut)
{
    auto prepare = [image = std::move(image), cut]() mutable {
        auto layout = pngLayout(image, cut);
        image = QImage();
        return layout;
    };
    std::shared_ptr<const PngLayout> layout = co_await onWorkerPool(std::move(prepare), priority);
    co_return co_await encodeBandsAsync(std::move(layout), priority);
}

QCoro::Task<EncodedPng> encodeResizedPngPiecesAsync(QImage image, int fullWidth, int fullHeight, QRect window,
                                                   PoolPriority priority, PngBands cut)
{
    std::shared_ptr<const PngLayout> layout = resizedPngLayout(image, fullWidth, fullHeight, window, cut);
    image = QImage();
    co_return co_await encodeBandsAsync(std::move(layout), priority);
}

QCoro::Task<std::optional<EncodedPng>> encodeResizedPngWhileDecodingAsync(
    QString path, int reduction, std::function<ResizedWindow(QSize)> resize, PoolPriority priority)
{
    if (reduction != 2 && reduction != 4 && reduction != 8)
        reduction = 1;
    auto png = std::make_shared<DecodingPng>();
    png->priority = priority;
    auto decode = [png, path, reduction, resize = std::move(resize)] {
        return decodeStartingBands(png, path, reduction, resize);
    };
    std::exception_ptr failure;
    bool decoded = false;
    try {
        decoded = co_await onWorkerPool(std::move(decode), priority);
    } catch (...) {
        failure = std::current_exception();
    }
    {
        // Whatever happened, no band runs on once this answers.
        BandsEnded ending(png);
        co_await ending;
    }
    std::exception_ptr bandFailure;
    for (const std::exception_ptr &error : png->errors) {
        if (error && !bandFailure)
            bandFailure = error;
    }
    if (failure || !decoded || bandFailure) {
        // The picture is let go on the pool, not here on the event loop.
        startDetachedOnWorkerPool([png = std::move(png)] {}, priority);
        if (failure)
            std::rethrow_exception(failure);
        if (!decoded)
            co_return std::nullopt;
        std::rethrow_exception(bandFailure);
    }
    auto assemble = [png = std::move(png)] {
        EncodedPng out = assemblePng(*png->layout, std::move(png->bands));
        png->layout.reset();
        return out;
    };
    EncodedPng out = co_await onWorkerPool(std::move(assemble), priority);
    co_return std::optional<EncodedPng>(std::move(out));
}

QByteArray encodeResizedPng(const QImage &image, int fullWidth, int fullHeight, QRect window)
{
    const std::shared_ptr<const PngLayout> layout =
        resizedPngLayout(image, fullWidth, fullHeight, window, PngBands::bySize);
    std::vector<PngBand> bands;
    for (size_t i = 0; i + 1 < layout->bandStarts.size(); ++i)
        bands.push_back(encodeBand(*layout, i));
    return assemblePng(*layout, std::move(bands)).joined();
}

QCoro::Task<QByteArray> encodePngAsync(QImage image, PoolPriority priority)
{
    EncodedPng png = co_await encodePngPiecesAsync(std::move(image), priority);
    auto join = [png = std::move(png)] { return png.joined(); };
    co_return co_await onWorkerPool(std::move(join), priority);
}

QImage resizeBicubic(const QImage &image, int width, int height)
{
    return resizeBicubic(image, width, height, QRect(0, 0, width, height));
}

QImage resizeBicubic(const QImage &image, int width, int height, QRect window)
{
    Resizer resizer(image, width, height, window);
    while (!resizer.done())
        resizer.runRows(1 << 20);
    return resizer.take();
}

void resizeBicubicOnto(QImage &canvas, QPoint at, const QImage &image, int width, int height, QRect window)
{
    Resizer resizer(image, width, height, window, &canvas, at);
    while (!resizer.done())
        resizer.runRows(1 << 20);
}

QCoro::Task<QImage> resizeBicubicAsync(QImage image, int width, int height)
{
    co_return co_await resizeBicubicAsync(std::move(image), width, height, QRect(0, 0, width, height));
}

namespace {

// A resize cut into bands of output rows, each made on a pool thread of its own straight into
// the one result. Every band weighs the whole source as a single resize does, so the pixels
// do not depend on the cut.
struct ResizeBands {
    std::shared_ptr<const QImage> source;  // in its working format
    QImage out;
    uchar *bits = nullptr;
    qsizetype stride = 0;
    std::vector<int> starts;  // first row of each band, then the row count
};

// About this many output pixels a band: a band is one task on the pool.
constexpr qint64 resizeBandPixels = 256 * 1024;

ResizeBands resizeBands(QImage image, QRect window)
{
    ResizeBands bands;
    bands.source = std::make_shared<const QImage>(toWorkingFormat(std::move(image)));
    if (bands.source->isNull())
        throw std::runtime_error("out of memory while resizing");
    bands.out = pooledImage(window.width(), window.height(), bands.source->format());
    if (bands.out.isNull())
        throw std::runtime_error("out of memory while resizing");
    bands.bits = bands.out.bits();
    bands.stride = bands.out.bytesPerLine();
    const int rows = window.height();
    const qint64 area = qint64(window.width()) * rows;
    const int count = int(std::clamp<qint64>(area / resizeBandPixels, 1, std::min(workerThreadCount(), rows)));
    const int perBand = (rows + count - 1) / count;
    for (int y = 0; y < rows; y += perBand)
        bands.starts.push_back(y);
    bands.starts.push_back(rows);
    return bands;
}

} // namespace

QCoro::Task<QImage> resizeBicubicAsync(QImage image, int width, int height, QRect window, PoolPriority priority)
{
    // What a resize refuses or answers empty, it refuses or answers in one piece.
    if (image.isNull() || width <= 0 || height <= 0 || window.isEmpty()
        || !QRect(0, 0, width, height).contains(window)) {
        auto work = [image = std::move(image), width, height, window]() mutable {
            QImage source = std::move(image);
            return resizeBicubic(source, width, height, window);
        };
        co_return co_await onWorkerPool(std::move(work), priority);
    }
    auto prepare = [image = std::move(image), window]() mutable { return resizeBands(std::move(image), window); };
    ResizeBands bands = co_await onWorkerPool(std::move(prepare), priority);
    const size_t count = bands.starts.size() - 1;
    std::vector<QCoro::Task<int>> running;
    running.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const int first = bands.starts[i];
        const int rows = bands.starts[i + 1] - first;
        const Resizer::Rows target{bands.bits + qsizetype(first) * bands.stride, bands.stride};
        const QRect part(window.left(), window.top() + first, window.width(), rows);
        // The source goes with the bands only: the last band to end lets it go, on the pool.
        running.push_back(onWorkerPool([source = bands.source, width, height, part, target] {
            Resizer resizer(*source, width, height, part, target);
            while (!resizer.done())
                resizer.runRows(1 << 20);
            return part.height();
        }, priority));
    }
    bands.source.reset();
    co_await everyBand(running);
    co_return std::move(bands.out);
}

} // namespace halvex::imaging
