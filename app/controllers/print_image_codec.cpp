/*
 * Decodes picture bytes, encodes pictures as PNG and resizes them with a bicubic filter. Encoding
 * and resizing are each done by a small stepwise object: the constructor checks the input and
 * allocates, repeated calls advance it by rows until done() is true, and take() then moves the
 * result out. The plain functions drive that loop without a break, while the Async ones run the
 * same steps and hand control to the event loop whenever a time slice is used up. Both kinds
 * therefore give the same result and differ only in whether the thread stays responsive.
 */
#include "controllers/print_image_codec.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QImageReader>
#include <qcoro/qcorotimer.h>

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace halvex::imaging {

namespace {

// Work slice of the asynchronous variants before the event loop gets a turn.
constexpr qint64 sliceMs = 8;

// Even a zero-length sleep suspends the coroutine and resumes it from a timer, so events already
// pending are handled in between.
QCoro::Task<void> yieldToLoop()
{
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
}

// ---------------------------------------------------------------------------------
// PNG

void putU32(QByteArray &out, quint32 v)
{
    // PNG stores its integers with the most significant byte first, whatever the machine's byte
    // order.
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
    // The checksum covers the four type bytes and the data but not the length field, hence the
    // start taken after the length was written. IEND has no data, so its checksum covers just the
    // type.
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef *>(out.constData() + start), uInt(size + 4));
    putU32(out, quint32(crc));
}

// Paeth-filters one row (type byte 4 first) into out.
void paethRow(const uchar *cur, const uchar *prev, int bytes, int bpp, uchar *out)
{
    out[0] = 4;
    for (int i = 0; i < bytes; ++i) {
        // Neighbours left of the first pixel count as 0. With left 10, above 20 and upper left 12,
        // p is 18 and the distances are 8, 2 and 6, so 20 is predicted; a current byte of 5 is
        // stored as 5 - 20 = -15, which wraps to 241.
        const int a = i >= bpp ? cur[i - bpp] : 0;
        const int b = prev[i];
        const int c = i >= bpp ? prev[i - bpp] : 0;
        const int p = a + b - c;
        const int pa = std::abs(p - a);
        const int pb = std::abs(p - b);
        const int pc = std::abs(p - c);
        // Ties go to left, then above, then upper left. A decoder repeats this choice, so changing
        // the order would corrupt the picture.
        const int pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
        out[i + 1] = uchar(cur[i] - pred);
    }
}

// Encodes row by row so the caller can pause between rows.
class PngWriter
{
public:
    explicit PngWriter(const QImage &image)
    {
        if (image.isNull() || image.width() <= 0 || image.height() <= 0)
            throw std::runtime_error("cannot encode an empty image");
        // The 32-bit formats chosen here are not premultiplied, because PNG stores colours
        // independent of alpha.
        m_alpha = image.hasAlphaChannel();
        // Rows are taken from 32-bit pixels one at a time, so no second full-size copy is made.
        m_image = image.convertToFormat(m_alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
        if (m_image.isNull())
            throw std::runtime_error("out of memory while encoding PNG");
        m_bpp = m_alpha ? 4 : 3;
        m_rowBytes = m_image.width() * m_bpp;
        m_current.resize(size_t(m_rowBytes));
        // The row above the first one counts as all zeros for the filter.
        m_previous.assign(size_t(m_rowBytes), 0);
        m_filtered.resize(size_t(m_rowBytes) + 1);
        // The 262144-byte buffer also sets the largest IDAT chunk, as it is written out as one
        // chunk each time it fills.
        m_zbuf.resize(1 << 18);
        std::memset(&m_z, 0, sizeof m_z);
        if (deflateInit2(&m_z, 6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("deflate initialisation failed");
        m_zOpen = true;
        m_z.next_out = m_zbuf.data();
        m_z.avail_out = uInt(m_zbuf.size());

        static const uchar signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        // Half the raw size is only a guess that saves regrowing; the array still grows when the
        // picture compresses worse.
        m_out.reserve(qsizetype(m_rowBytes) * m_image.height() / 2 + 1024);
        m_out.append(reinterpret_cast<const char *>(signature), 8);
        uchar ihdr[13];
        const quint32 w = quint32(m_image.width());
        const quint32 h = quint32(m_image.height());
        ihdr[0] = uchar(w >> 24), ihdr[1] = uchar(w >> 16), ihdr[2] = uchar(w >> 8), ihdr[3] = uchar(w);
        ihdr[4] = uchar(h >> 24), ihdr[5] = uchar(h >> 16), ihdr[6] = uchar(h >> 8), ihdr[7] = uchar(h);
        ihdr[8] = 8;                   // bit depth
        ihdr[9] = m_alpha ? 6 : 2;     // RGBA or RGB
        // Deflate compression, the standard set of row filters, no interlacing.
        ihdr[10] = 0, ihdr[11] = 0, ihdr[12] = 0;
        putChunk(m_out, "IHDR", ihdr, 13);
    }

    ~PngWriter()
    {
        if (m_zOpen)
            deflateEnd(&m_z);
    }
    // A copy would share zlib's internal state, and both destructors would then end the same
    // stream.
    PngWriter(const PngWriter &) = delete;
    PngWriter &operator=(const PngWriter &) = delete;

    [[nodiscard]] bool done() const { return m_finished; }

    // Encodes the next row; the last call finishes the stream.
    void encodeRow()
    {
        // A picture of h rows takes h + 1 calls: one for each row and a last one that closes the
        // stream, so callers must loop on done() and not on the height.
        if (m_row < m_image.height()) {
            unpackRow(m_row);
            paethRow(m_current.data(), m_previous.data(), m_rowBytes, m_bpp, m_filtered.data());
            feed(m_filtered.data(), m_filtered.size(), Z_NO_FLUSH);
            // The filter predicts from unfiltered bytes, so the raw row just used becomes the row
            // above the next one. Swapping avoids a copy, and the old buffer is overwritten by the
            // next unpackRow.
            std::swap(m_current, m_previous);
            ++m_row;
            return;
        }
        feed(nullptr, 0, Z_FINISH);
        flushIdat();
        putChunk(m_out, "IEND", nullptr, 0);
        deflateEnd(&m_z);
        m_zOpen = false;
        m_finished = true;
    }

    // Empties the writer, so call it once, after done() is true; before that the bytes lack their
    // end.
    QByteArray take() { return std::move(m_out); }

private:
    // One row as PNG samples: R, G, B (and A) bytes.
    void unpackRow(int y)
    {
        const QRgb *px = reinterpret_cast<const QRgb *>(m_image.constScanLine(y));
        uchar *out = m_current.data();
        const int w = m_image.width();
        if (m_alpha) {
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

    // Pushes one block of input through deflate, emitting a chunk whenever the output buffer
    // fills. With Z_FINISH it runs until zlib reports the end of the stream, otherwise until the
    // input is used up.
    void feed(const uchar *data, size_t size, int flush)
    {
        m_z.next_in = const_cast<Bytef *>(data);
        m_z.avail_in = uInt(size);
        for (;;) {
            const int rc = deflate(&m_z, flush);
            if (rc == Z_STREAM_ERROR)
                throw std::runtime_error("deflate failed");
            // A full buffer may mean that more output is waiting, so deflate is asked again even
            // with no input left. If nothing was waiting it answers Z_BUF_ERROR, which is harmless
            // here; hence only Z_STREAM_ERROR throws.
            if (m_z.avail_out == 0) {
                flushIdat();
                continue;
            }
            if (flush == Z_FINISH ? rc == Z_STREAM_END : m_z.avail_in == 0)
                break;
        }
    }

    void flushIdat()
    {
        const qsizetype used = qsizetype(m_zbuf.size() - m_z.avail_out);
        if (used > 0)
            putChunk(m_out, "IDAT", m_zbuf.data(), used);
        m_z.next_out = m_zbuf.data();
        m_z.avail_out = uInt(m_zbuf.size());
    }

    QImage m_image;
    bool m_alpha = false;
    int m_bpp = 3;
    int m_rowBytes = 0;
    int m_row = 0;
    bool m_finished = false;
    // True from deflateInit2 to deflateEnd, so the destructor frees zlib's state when encoding is
    // abandoned midway and does not free it twice.
    bool m_zOpen = false;
    z_stream m_z;
    std::vector<uchar> m_current;
    std::vector<uchar> m_previous;
    std::vector<uchar> m_filtered;
    std::vector<uchar> m_zbuf;
    QByteArray m_out;
};

// ---------------------------------------------------------------------------------
// Bicubic resize: separable, Catmull-Rom kernel widened when shrinking, 14-bit
// fixed-point weights, 8-bit intermediate rows.

constexpr int weightBits = 14;

// The kernel is 1 at 0, 0.5625 at 0.5, 0 at 1, -0.0625 at 1.5 and 0 from 2 on. The negative part
// keeps edges sharp but lets results leave 0..255, which is why sums are clamped later.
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

// The weights of output sample i start at i * taps; only the first count[i] of them are used and
// the rest stay 0.
struct AxisWeights {
    int taps = 0;                 // weights per output sample
    std::vector<int> start;       // first source index per output sample
    std::vector<int> count;       // used weights per output sample
    std::vector<int32_t> weights; // taps per output sample
};

// Works out which source samples feed each output sample, and how strongly. Enlarging 100 to 200
// gives scale 0.5 and support 2: output 10 is centred at 5.25 and reads sources 3 to 6. Shrinking
// 4000 to 1000 gives scale 4, so the kernel is stretched to support 8 and averages over the
// samples that would otherwise be skipped.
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
        // Samples are centred on half positions; without the 0.5 the picture would shift slightly
        // when resized.
        const double center = (i + 0.5) * scale;
        int lo = int(std::floor(center - support + 0.5));
        int hi = int(std::floor(center + support + 0.5));
        // At the borders the range is cut to the samples that exist, so output 0 of the 100 to 200
        // case uses only sources 0 and 1.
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
        // Dividing by the sum makes the weights add up to 1 << 14, apart from rounding, so flat
        // areas keep their brightness, also at borders where part of the kernel was cut off.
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

// Expects a sum to which half a unit was already added, so the shift rounds to nearest. Overshoot
// is limited here: a negative sum gives 0 and one above 255 gives 255.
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
        // An empty target is no error: there is nothing to run and take() gives a null image.
        if (fullWidth <= 0 || fullHeight <= 0 || window.isEmpty()) {
            m_done = true;
            return;
        }
        // Window coordinates index the weight tables directly, so a window beyond the full size
        // would read past their ends.
        if (!QRect(0, 0, fullWidth, fullHeight).contains(window))
            throw std::runtime_error("resize window outside the picture");
        m_src = toWorkingFormat(image);
        if (m_src.isNull())
            throw std::runtime_error("out of memory while resizing");
        m_format = m_src.format();
        // An axis that keeps its size is copied instead of filtered.
        m_horizontal = fullWidth != m_src.width();
        m_vertical = fullHeight != m_src.height();
        if (m_horizontal)
            m_hw = axisWeights(m_src.width(), fullWidth);
        if (m_vertical)
            m_vw = axisWeights(m_src.height(), fullHeight);
        // One output row needs at most taps consecutive source rows. The ring is larger than that,
        // so they fall into different slots and none overwrites another still in use.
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
                // The source is released with the last row, before the result is taken, to keep
                // peak memory low.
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
        // Neighbouring output rows share most of their source rows when enlarging, so a row
        // already in its slot is reused. The initial mark of -1 matches no row.
        if (m_ringRow[slot] == y)
            return dst;
        m_ringRow[slot] = y;
        const int width = m_window.width();
        const int taps = m_hw.taps;
        for (int xo = 0; xo < width; ++xo) {
            // Weights belong to columns of the full-size result, so the window's left edge is
            // added.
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
        // Likewise, the vertical weights are looked up by the row in the full-size result.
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
            // Four rows is the usual case when enlarging, away from the borders. It sums in one
            // pass and gives the same values as the general branch.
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
        // For example, alpha 100 with red 108 becomes red 100.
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

// Resizer relies on these two formats having four bytes per pixel. Alpha is premultiplied so that
// the colour of transparent pixels does not bleed into visible neighbours while averaging.
QImage toWorkingFormat(QImage image)
{
    if (image.isNull())
        return image;
    const QImage::Format wanted = image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32;
    if (image.format() != wanted)
        image.convertTo(wanted);
    return image;
}

// Empty, oversized and undecodable input all give a null image, with no exception.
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
    // The size normally comes from the header, so an oversized picture is refused before its
    // pixels are decoded. When the format cannot tell its size, only the allocation limit below
    // applies.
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

// Blocks until the whole picture is encoded; throws for a null image.
QByteArray encodePng(const QImage &image)
{
    PngWriter writer(image);
    while (!writer.done())
        writer.encodeRow();
    return writer.take();
}

// The image is taken by value because the coroutine can outlive the caller's variable across a
// pause.
QCoro::Task<QByteArray> encodePngAsync(QImage image)
{
    PngWriter writer(image);
    // Drops this reference so that, if the writer converted to another format, the original pixels
    // need not stay in memory during encoding.
    image = QImage();
    QElapsedTimer clock;
    clock.start();
    while (!writer.done()) {
        // The clock is read once per 16 rows, so a slice can run over by the time those rows take.
        for (int i = 0; i < 16 && !writer.done(); ++i)
            writer.encodeRow();
        if (clock.elapsed() >= sliceMs) {
            co_await yieldToLoop();
            clock.restart();
        }
    }
    co_return writer.take();
}

QImage resizeBicubic(const QImage &image, int width, int height)
{
    Resizer resizer(image, width, height, QRect(0, 0, width, height));
    // The row count is just a large batch; runRows stops by itself at the last row.
    while (!resizer.done())
        resizer.runRows(1 << 20);
    return resizer.take();
}

QCoro::Task<QImage> resizeBicubicAsync(QImage image, int width, int height)
{
    co_return co_await resizeBicubicAsync(std::move(image), width, height, QRect(0, 0, width, height));
}

// The window is given in pixels of the full width by height result, and the returned image has the
// window's size. Only its rows and columns are computed, with the same values as cutting them from
// the full result.
QCoro::Task<QImage> resizeBicubicAsync(QImage image, int width, int height, QRect window)
{
    Resizer resizer(image, width, height, window);
    image = QImage();
    QElapsedTimer clock;
    clock.start();
    while (!resizer.done()) {
        resizer.runRows(8);
        if (clock.elapsed() >= sliceMs) {
            co_await yieldToLoop();
            clock.restart();
        }
    }
    co_return resizer.take();
}

} // namespace halvex::imaging
