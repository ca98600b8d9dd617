#include "printing/image/print_image_codec.h"

#include <QBuffer>
#include <QImageReader>
#include "platform/worker_pool.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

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

// Paeth-filters one row (type byte 4 first) into out.
void paethRow(const uchar *cur, const uchar *prev, int bytes, int bpp, uchar *out)
{
    out[0] = 4;
    for (int i = 0; i < bytes; ++i) {
        const int a = i >= bpp ? cur[i - bpp] : 0;
        const int b = prev[i];
        const int c = i >= bpp ? prev[i - bpp] : 0;
        const int p = a + b - c;
        const int pa = std::abs(p - a);
        const int pb = std::abs(p - b);
        const int pc = std::abs(p - c);
        const int pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
        out[i + 1] = uchar(cur[i] - pred);
    }
}

// The PNG stream is made in bands of rows. Each band is deflated on its own (level 6, Paeth
// on every row) and ends with a full flush, so the bands join into one standard zlib stream:
// the zlib header before the first band, the final block in the last, and the Adler-32 of the
// whole combined from the bands' own. The bands depend on the picture's size only, so the
// bytes are the same whether the bands run one after another or at once.

struct PngLayout {
    QImage image;  // 32-bit rows: RGB32, or ARGB32 when there is alpha
    bool alpha = false;
    int bpp = 3;
    int rowBytes = 0;
    std::vector<int> bandStarts;  // first row of each band, then the row count
};

struct PngBand {
    QByteArray chunk;  // one whole IDAT chunk
    uLong adler = 1;
    qint64 length = 0;  // filtered bytes the band holds
};

// About this many filtered bytes per band; a band is one task on the pool.
constexpr qint64 bandBytes = 1 << 20;
constexpr int maxBands = 64;

std::shared_ptr<const PngLayout> pngLayout(const QImage &image)
{
    if (image.isNull() || image.width() <= 0 || image.height() <= 0)
        throw std::runtime_error("cannot encode an empty image");
    auto layout = std::make_shared<PngLayout>();
    layout->alpha = image.hasAlphaChannel();
    // Rows are taken from 32-bit pixels one at a time, so no second full-size copy is made.
    layout->image = image.convertToFormat(layout->alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (layout->image.isNull())
        throw std::runtime_error("out of memory while encoding PNG");
    layout->bpp = layout->alpha ? 4 : 3;
    layout->rowBytes = layout->image.width() * layout->bpp;
    const int rows = layout->image.height();
    const qint64 total = qint64(layout->rowBytes + 1) * rows;
    const int bands = int(std::clamp<qint64>(total / bandBytes, 1, std::min(maxBands, rows)));
    const int perBand = (rows + bands - 1) / bands;
    for (int y = 0; y < rows; y += perBand)
        layout->bandStarts.push_back(y);
    layout->bandStarts.push_back(rows);
    return layout;
}

// One row as PNG samples: R, G, B (and A) bytes.
void unpackRow(const PngLayout &layout, int y, uchar *out)
{
    const QRgb *px = reinterpret_cast<const QRgb *>(layout.image.constScanLine(y));
    const int w = layout.image.width();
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
}

// Ends the deflate stream on every way out.
struct DeflateStream {
    z_stream z{};
    DeflateStream()
    {
        // Raw deflate: the zlib header and the Adler-32 are written around the joined bands.
        if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("deflate initialisation failed");
    }
    ~DeflateStream() { deflateEnd(&z); }
    DeflateStream(const DeflateStream &) = delete;
    DeflateStream &operator=(const DeflateStream &) = delete;
};

PngBand encodeBand(const PngLayout &layout, size_t index)
{
    const int first = layout.bandStarts[index];
    const int end = layout.bandStarts[index + 1];
    const bool isFirst = index == 0;
    const bool isLast = index + 2 == layout.bandStarts.size();
    const int rowBytes = layout.rowBytes;
    std::vector<uchar> current(static_cast<size_t>(rowBytes));
    std::vector<uchar> previous(size_t(rowBytes), 0);
    std::vector<uchar> filtered(size_t(rowBytes) + 1);
    if (first > 0)
        unpackRow(layout, first - 1, previous.data());

    DeflateStream stream;
    PngBand band;
    band.length = qint64(rowBytes + 1) * (end - first);
    const qsizetype header = 8 + (isFirst ? 2 : 0);
    QByteArray &out = band.chunk;
    out.resize(header + qsizetype(deflateBound(&stream.z, uLong(band.length))) + 64);
    qsizetype used = header;
    auto feed = [&](const uchar *data, size_t size, int flush) {
        stream.z.next_in = const_cast<Bytef *>(data);
        stream.z.avail_in = uInt(size);
        for (;;) {
            if (out.size() - used < 4096)
                out.resize(out.size() + out.size() / 2 + 4096);
            stream.z.next_out = reinterpret_cast<Bytef *>(out.data() + used);
            stream.z.avail_out = uInt(out.size() - used);
            const int rc = deflate(&stream.z, flush);
            used = out.size() - qsizetype(stream.z.avail_out);
            if (rc == Z_STREAM_ERROR)
                throw std::runtime_error("deflate failed");
            if (flush == Z_FINISH ? rc == Z_STREAM_END : (stream.z.avail_in == 0 && stream.z.avail_out > 0))
                break;
        }
    };
    for (int y = first; y < end; ++y) {
        unpackRow(layout, y, current.data());
        paethRow(current.data(), previous.data(), rowBytes, layout.bpp, filtered.data());
        band.adler = adler32(band.adler, filtered.data(), uInt(filtered.size()));
        feed(filtered.data(), filtered.size(), Z_NO_FLUSH);
        std::swap(current, previous);
    }
    feed(nullptr, 0, isLast ? Z_FINISH : Z_FULL_FLUSH);

    const qsizetype dataSize = used - 8;
    out.resize(used);
    uchar *p = reinterpret_cast<uchar *>(out.data());
    p[0] = uchar(dataSize >> 24), p[1] = uchar(dataSize >> 16), p[2] = uchar(dataSize >> 8), p[3] = uchar(dataSize);
    std::memcpy(p + 4, "IDAT", 4);
    if (isFirst) {
        p[8] = 0x78;  // deflate, 32 KiB window
        p[9] = 0x9C;  // the default level (6), check bits
    }
    const uLong crc = crc32(0L, p + 4, uInt(used - 4));
    putU32(out, quint32(crc));
    return band;
}

QByteArray joinPng(const PngLayout &layout, std::vector<PngBand> &bands)
{
    qsizetype size = 8 + 25 + 16 + 12;
    for (const PngBand &band : bands)
        size += band.chunk.size();
    QByteArray out;
    out.reserve(size);
    static const uchar signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    out.append(reinterpret_cast<const char *>(signature), 8);
    uchar ihdr[13];
    const quint32 w = quint32(layout.image.width());
    const quint32 h = quint32(layout.image.height());
    ihdr[0] = uchar(w >> 24), ihdr[1] = uchar(w >> 16), ihdr[2] = uchar(w >> 8), ihdr[3] = uchar(w);
    ihdr[4] = uchar(h >> 24), ihdr[5] = uchar(h >> 16), ihdr[6] = uchar(h >> 8), ihdr[7] = uchar(h);
    ihdr[8] = 8;                       // bit depth
    ihdr[9] = layout.alpha ? 6 : 2;    // RGBA or RGB
    ihdr[10] = 0, ihdr[11] = 0, ihdr[12] = 0;
    putChunk(out, "IHDR", ihdr, 13);
    uLong adler = 1;
    for (PngBand &band : bands) {
        adler = adler32_combine(adler, band.adler, z_off_t(band.length));
        out.append(band.chunk);
        band.chunk = QByteArray();
    }
    const uchar trailer[4] = {uchar(adler >> 24), uchar(adler >> 16), uchar(adler >> 8), uchar(adler)};
    putChunk(out, "IDAT", trailer, 4);
    putChunk(out, "IEND", nullptr, 0);
    return out;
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

// Resizes separably, producing only the window of the full-size result that is asked for.
// Output rows are made one at a time from a small ring of horizontally resized source rows,
// so the only full-size allocation is the result. runRows(n) makes up to n output rows.
class Resizer
{
public:
    Resizer(const QImage &image, int fullWidth, int fullHeight, QRect window)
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
        m_horizontal = fullWidth != m_src.width();
        m_vertical = fullHeight != m_src.height();
        if (m_horizontal)
            m_hw = axisWeights(m_src.width(), fullWidth);
        if (m_vertical)
            m_vw = axisWeights(m_src.height(), fullHeight);
        const int ring = m_vertical ? m_vw.taps + 1 : 1;
        if (m_horizontal) {
            m_ring.assign(size_t(ring), std::vector<uchar>(size_t(window.width()) * 4));
            m_ringRow.assign(size_t(ring), -1);
        }
        m_out = QImage(window.width(), window.height(), m_format);
        if (m_out.isNull())
            throw std::runtime_error("out of memory while resizing");
    }

    [[nodiscard]] bool done() const { return m_done; }

    void runRows(int n)
    {
        while (n-- > 0 && !m_done) {
            outputRow(m_row++);
            if (m_row == m_out.height()) {
                m_src = QImage();
                m_done = true;
            }
        }
    }

    QImage take() { return std::move(m_out); }

private:
    // Source row y resized horizontally to the window's columns.
    const uchar *horizontalRow(int y)
    {
        const uchar *src = m_src.constScanLine(y);
        const int x0 = m_window.left();
        if (!m_horizontal)
            return src + size_t(x0) * 4;
        const size_t slot = size_t(y) % m_ring.size();
        uchar *dst = m_ring[slot].data();
        if (m_ringRow[slot] == y)
            return dst;
        m_ringRow[slot] = y;
        const int width = m_window.width();
        const int taps = m_hw.taps;
        for (int xo = 0; xo < width; ++xo) {
            const size_t x = size_t(x0 + xo);
            const int32_t *k = &m_hw.weights[x * size_t(taps)];
            const quint32 *p = reinterpret_cast<const quint32 *>(src) + m_hw.start[x];
            int32_t c0 = 1 << (weightBits - 1), c1 = c0, c2 = c0, c3 = c0;
            const int count = m_hw.count[x];
            for (int j = 0; j < count; ++j) {
                const quint32 v = p[j];
                const int32_t w = k[j];
                c0 += int32_t(v & 0xff) * w;
                c1 += int32_t((v >> 8) & 0xff) * w;
                c2 += int32_t((v >> 16) & 0xff) * w;
                c3 += int32_t(v >> 24) * w;
            }
            uchar *d = dst + size_t(xo) * 4;
            d[0] = clampChannel(c0);
            d[1] = clampChannel(c1);
            d[2] = clampChannel(c2);
            d[3] = clampChannel(c3);
        }
        return dst;
    }

    void outputRow(int yo)
    {
        uchar *dst = m_out.scanLine(yo);
        const size_t n = size_t(m_window.width()) * 4;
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
    QImage::Format m_format = QImage::Format_RGB32;
    bool m_horizontal = false;
    bool m_vertical = false;
    int m_row = 0;
    bool m_done = false;
    AxisWeights m_hw;
    AxisWeights m_vw;
    std::vector<std::vector<uchar>> m_ring;
    std::vector<int> m_ringRow;
    std::vector<const uchar *> m_rows;
    std::vector<int32_t> m_acc;
};

} // namespace

QImage toWorkingFormat(QImage image)
{
    if (image.isNull())
        return image;
    const QImage::Format wanted = image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32;
    if (image.format() != wanted)
        image.convertTo(wanted);
    return image;
}

QImage decodeImage(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return {};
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
    // Qt's default limit (128 MB) refuses photos above about 33 MP; allow every picture up
    // to the pixel cap, at up to 8 bytes a pixel (16 bits a channel).
    reader.setAllocationLimit(int(kMaxDecodedPixels * 8 / (1024 * 1024)) + 1);
    QImage image;
    if (!reader.read(&image))
        return {};
    return image;
}

QByteArray encodePng(const QImage &image)
{
    const std::shared_ptr<const PngLayout> layout = pngLayout(image);
    std::vector<PngBand> bands;
    for (size_t i = 0; i + 1 < layout->bandStarts.size(); ++i)
        bands.push_back(encodeBand(*layout, i));
    return joinPng(*layout, bands);
}

QCoro::Task<QByteArray> encodePngAsync(QImage image, PoolPriority priority)
{
    auto prepare = [image = std::move(image)]() mutable {
        auto layout = pngLayout(image);
        image = QImage();
        return layout;
    };
    const std::shared_ptr<const PngLayout> layout = co_await onWorkerPool(std::move(prepare), priority);
    // Every band at once: the pool takes them in order, so an earlier photo's bands go first.
    const size_t count = layout->bandStarts.size() - 1;
    std::vector<std::shared_ptr<detail::PoolOutcome<PngBand>>> outcomes;
    std::vector<QFuture<void>> running;
    for (size_t i = 0; i < count; ++i) {
        outcomes.push_back(std::make_shared<detail::PoolOutcome<PngBand>>());
        running.push_back(startOnWorkerPool([layout, i] { return encodeBand(*layout, i); }, outcomes.back(), priority));
    }
    for (QFuture<void> &band : running)
        co_await band;
    std::vector<PngBand> bands;
    bands.reserve(count);
    for (const auto &outcome : outcomes) {
        if (outcome->error)
            std::rethrow_exception(outcome->error);
        bands.push_back(std::move(*outcome->value));
    }
    auto join = [layout, bands = std::move(bands)]() mutable { return joinPng(*layout, bands); };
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

QCoro::Task<QImage> resizeBicubicAsync(QImage image, int width, int height)
{
    co_return co_await resizeBicubicAsync(std::move(image), width, height, QRect(0, 0, width, height));
}

QCoro::Task<QImage> resizeBicubicAsync(QImage image, int width, int height, QRect window)
{
    auto work = [image = std::move(image), width, height, window]() mutable {
        QImage source = std::move(image);
        return resizeBicubic(source, width, height, window);
    };
    co_return co_await onWorkerPool(std::move(work));
}

} // namespace halvex::imaging
