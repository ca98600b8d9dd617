#pragma once

// The anchor of the outside print benchmarks: a photo's page made the way someone who knows
// the libraries would write it for one job, on the libraries alone and nothing of the road.
// The JPEG is decoded by libjpeg-turbo at the smallest DCT scale (1/1, 1/2, 1/4, 1/8) that
// still covers the page; while the decoder runs, each band of page rows starts on Qt's global
// pool as soon as the rows it reads are decoded, resizes its own rows (separable Catmull-Rom,
// the centred crop that fills the page), Paeth-filters them and deflates them with libdeflate
// at level 6; the bands are joined into one zlib stream (every band but the last made to go
// on into the next: its final block marked not final, an empty stored block after it).

#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <jpeglib.h>
#include <libdeflate.h>
#include <zlib.h>

namespace halvex::bench::expert {

[[noreturn]] inline void fail(const char *what)
{
    std::fprintf(stderr, "expert photo work: %s\n", what);
    std::abort();
}

// Resize taps of one axis: for each output index, the first source index and its weights
// (14-bit fixed point).
struct Taps {
    int size = 0;  // weights per output index
    std::vector<int> first;
    std::vector<int16_t> weights;
};

inline Taps taps(double scale, int out, double offset)
{
    // Output x samples source (x + 0.5) / scale - 0.5 + offset; taps outside the picture take
    // its edge (clamped where they are read).
    Taps t;
    const double widen = std::max(1.0, 1.0 / scale);
    const double support = 2.0 * widen;
    t.size = int(std::ceil(support)) * 2 + 1;
    t.first.resize(size_t(out));
    t.weights.assign(size_t(out) * size_t(t.size), 0);
    std::vector<double> w(size_t(t.size));
    for (int x = 0; x < out; ++x) {
        const double centre = (x + 0.5) / scale - 0.5 + offset;
        const int lo = int(std::floor(centre - support)) + 1;
        double sum = 0;
        for (int k = 0; k < t.size; ++k) {
            const double d = std::fabs((lo + k - centre) / widen);
            w[size_t(k)] = d < 1 ? (1.5 * d - 2.5) * d * d + 1 : d < 2 ? ((-0.5 * d + 2.5) * d - 4) * d + 2 : 0;
            sum += w[size_t(k)];
        }
        t.first[size_t(x)] = lo;
        for (int k = 0; k < t.size; ++k)
            t.weights[size_t(x) * size_t(t.size) + size_t(k)] = int16_t(std::lround(w[size_t(k)] / sum * 16384));
    }
    return t;
}

inline uint8_t clamp8(int v)
{
    return uint8_t(std::clamp((v + 8192) >> 14, 0, 255));
}

// The PNG pieces of one band: an IDAT chunk's deflate data and the Adler-32 of its rows.
struct Band {
    std::vector<uint8_t> deflated;
    uint32_t adler = 1;
    size_t length = 0;
};

// Makes the band's whole raw deflate stream go on into the next band.
inline void openEnd(std::vector<uint8_t> &stream, size_t length)
{
    z_stream z{};
    inflateInit2(&z, -15);
    uint8_t window[1 << 16];
    z.next_in = stream.data();
    z.avail_in = uInt(stream.size());
    long long finalBlock = 0, end = 0;
    for (;;) {
        z.next_out = window;
        z.avail_out = sizeof window;
        const int rc = inflate(&z, Z_BLOCK);
        if (rc == Z_STREAM_END)
            break;
        if (rc != Z_OK)
            fail("band does not inflate");
        if (z.data_type & 128) {
            const long long at = (long long)z.total_in * 8 - (z.data_type & 7);
            (z.data_type & 64 ? end : finalBlock) = at;
        }
    }
    if (z.total_out != length)
        fail("band inflates to the wrong length");
    inflateEnd(&z);
    stream[size_t(finalBlock / 8)] &= uint8_t(~(1u << (finalBlock % 8)));
    stream.resize(size_t((end + 3 + 7) / 8), 0);
    for (uint8_t b : {0x00, 0x00, 0xFF, 0xFF})
        stream.push_back(b);
}

// One photo's page as PNG bytes: width x height (the page at the printer's resolution).
class PagePhoto
{
public:
    PagePhoto(const std::vector<uint8_t> &jpeg, int pageWidth, int pageHeight,
              QThreadPool *pool = QThreadPool::globalInstance(), int bandRows = 64)
        : m_jpeg(jpeg), m_w(pageWidth), m_h(pageHeight), m_bandRows(bandRows), m_pool(pool)
    {
    }

    // Decodes on this thread, starting band tasks on the pool as rows come; returns once the
    // picture is decoded (the bands may still run).
    void start()
    {
        jpeg_decompress_struct info{};
        jpeg_error_mgr errors{};
        info.err = jpeg_std_error(&errors);
        errors.error_exit = [](j_common_ptr) { fail("jpeg decode failed"); };
        jpeg_create_decompress(&info);
        jpeg_mem_src(&info, m_jpeg.data(), (unsigned long)m_jpeg.size());
        jpeg_read_header(&info, TRUE);
        info.out_color_space = JCS_RGB;
        // The smallest DCT scale whose picture still covers the page.
        for (int denom : {8, 4, 2, 1}) {
            if ((int(info.image_width) + denom - 1) / denom >= m_w && (int(info.image_height) + denom - 1) / denom >= m_h) {
                info.scale_num = 1;
                info.scale_denom = unsigned(denom);
                break;
            }
        }
        jpeg_start_decompress(&info);
        m_sw = int(info.output_width);
        m_sh = int(info.output_height);
        // The centred crop that fills the page: one scale for both axes.
        const double scale = std::max(double(m_w) / m_sw, double(m_h) / m_sh);
        m_hTaps = taps(scale, m_w, (m_sw - m_w / scale) / 2);
        m_vTaps = taps(scale, m_h, (m_sh - m_h / scale) / 2);
        m_source.resize(size_t(m_sw) * size_t(m_sh) * 3);
        const int bands = (m_h + m_bandRows - 1) / m_bandRows;
        m_bands.resize(size_t(bands));
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_left += bands;
        }
        int nextBand = 0;
        auto neededRows = [&](int band) {
            const int last = std::min(m_h, (band + 1) * m_bandRows) - 1;
            return std::clamp(m_vTaps.first[size_t(last)] + m_vTaps.size, 1, m_sh);
        };
        while (info.output_scanline < info.output_height) {
            JSAMPROW rows[16];
            const int at = int(info.output_scanline);
            const int n = std::min(16, m_sh - at);
            for (int i = 0; i < n; ++i)
                rows[i] = &m_source[size_t(at + i) * size_t(m_sw) * 3];
            jpeg_read_scanlines(&info, rows, JDIMENSION(n));
            const int decoded = int(info.output_scanline);
            while (nextBand < bands && neededRows(nextBand) <= decoded) {
                const int band = nextBand++;
                m_pool->start([this, band] { runBand(band); });
            }
        }
        jpeg_finish_decompress(&info);
        jpeg_destroy_decompress(&info);
        while (nextBand < bands) {
            const int band = nextBand++;
            m_pool->start([this, band] { runBand(band); });
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        if (--m_left == 0)
            m_done.notify_all();
    }

    // Waits for the bands; answers the PNG.
    std::vector<uint8_t> finish()
    {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_done.wait(lock, [this] { return m_left == 0; });
        }
        return assemble();
    }

    std::vector<uint8_t> make()
    {
        start();
        return finish();
    }

private:
    // Page row y resized into out (m_w x 3 bytes), from the decoded rows.
    void pageRow(int y, uint8_t *out, std::vector<int32_t> &acc) const
    {
        const int first = m_vTaps.first[size_t(y)];
        const int16_t *vw = &m_vTaps.weights[size_t(y) * size_t(m_vTaps.size)];
        const size_t sw3 = size_t(m_sw) * 3;
        acc.assign(sw3, 0);
        for (int k = 0; k < m_vTaps.size; ++k) {
            const int row = std::clamp(first + k, 0, m_sh - 1);
            const int w = vw[k];
            if (w == 0)
                continue;
            const uint8_t *src = &m_source[size_t(row) * sw3];
            for (size_t i = 0; i < sw3; ++i)
                acc[i] += src[i] * w;
        }
        for (int x = 0; x < m_w; ++x) {
            const int from = m_hTaps.first[size_t(x)];
            const int16_t *hw = &m_hTaps.weights[size_t(x) * size_t(m_hTaps.size)];
            int64_t r = 0, g = 0, b = 0;
            for (int k = 0; k < m_hTaps.size; ++k) {
                const int s = std::clamp(from + k, 0, m_sw - 1) * 3;
                r += int64_t(acc[size_t(s)]) * hw[k];
                g += int64_t(acc[size_t(s) + 1]) * hw[k];
                b += int64_t(acc[size_t(s) + 2]) * hw[k];
            }
            out[x * 3] = clamp8(int(r >> 14));
            out[x * 3 + 1] = clamp8(int(g >> 14));
            out[x * 3 + 2] = clamp8(int(b >> 14));
        }
    }

    void runBand(int band)
    {
        const int y0 = band * m_bandRows;
        const int y1 = std::min(m_h, y0 + m_bandRows);
        const size_t rowBytes = size_t(m_w) * 3;
        std::vector<uint8_t> above(rowBytes, 0), current(rowBytes);
        std::vector<int32_t> acc;
        if (y0 > 0)
            pageRow(y0 - 1, above.data(), acc);
        Band &out = m_bands[size_t(band)];
        out.length = (rowBytes + 1) * size_t(y1 - y0);
        std::vector<uint8_t> filtered(out.length);
        uint8_t *f = filtered.data();
        for (int y = y0; y < y1; ++y, f += rowBytes + 1) {
            pageRow(y, current.data(), acc);
            f[0] = 4;
            for (size_t i = 0; i < rowBytes; ++i) {
                const int a = i >= 3 ? current[i - 3] : 0;
                const int b = above[i];
                const int c = i >= 3 ? above[i - 3] : 0;
                const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
                f[1 + i] = uint8_t(current[i] - ((pa <= pb && pa <= pc) ? a : pb <= pc ? b : c));
            }
            std::swap(above, current);
        }
        thread_local std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor *)> compressor(
            libdeflate_alloc_compressor(6), libdeflate_free_compressor);
        out.deflated.resize(libdeflate_deflate_compress_bound(compressor.get(), out.length));
        out.deflated.resize(libdeflate_deflate_compress(compressor.get(), filtered.data(), out.length,
                                                        out.deflated.data(), out.deflated.size()));
        out.adler = libdeflate_adler32(1, filtered.data(), out.length);
        if (y1 < m_h)
            openEnd(out.deflated, out.length);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (--m_left == 0)
            m_done.notify_all();
    }

    std::vector<uint8_t> assemble() const
    {
        std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        auto u32 = [&png](uint32_t v) {
            for (int s = 24; s >= 0; s -= 8)
                png.push_back(uint8_t(v >> s));
        };
        auto chunk = [&](const char *type, const uint8_t *data, size_t size, const uint8_t *prefix, size_t prefixSize) {
            u32(uint32_t(size + prefixSize));
            const size_t start = png.size();
            png.insert(png.end(), type, type + 4);
            png.insert(png.end(), prefix, prefix + prefixSize);
            png.insert(png.end(), data, data + size);
            u32(uint32_t(crc32(0, png.data() + start, uInt(png.size() - start))));
        };
        uint8_t ihdr[13] = {uint8_t(m_w >> 24), uint8_t(m_w >> 16), uint8_t(m_w >> 8), uint8_t(m_w),
                            uint8_t(m_h >> 24), uint8_t(m_h >> 16), uint8_t(m_h >> 8), uint8_t(m_h), 8, 2, 0, 0, 0};
        chunk("IHDR", ihdr, 13, nullptr, 0);
        const uint8_t zlibHeader[2] = {0x78, 0x9C};
        uLong adler = 1;
        for (size_t i = 0; i < m_bands.size(); ++i) {
            const Band &b = m_bands[i];
            chunk("IDAT", b.deflated.data(), b.deflated.size(), zlibHeader, i == 0 ? 2 : 0);
            adler = adler32_combine(adler, b.adler, z_off_t(b.length));
        }
        const uint8_t trailer[4] = {uint8_t(adler >> 24), uint8_t(adler >> 16), uint8_t(adler >> 8), uint8_t(adler)};
        chunk("IDAT", trailer, 4, nullptr, 0);
        chunk("IEND", nullptr, 0, nullptr, 0);
        return png;
    }

    const std::vector<uint8_t> &m_jpeg;
    int m_w, m_h, m_bandRows;
    QThreadPool *m_pool;
    int m_sw = 0, m_sh = 0;
    Taps m_hTaps, m_vTaps;
    std::vector<uint8_t> m_source;
    std::vector<Band> m_bands;
    std::mutex m_mutex;
    std::condition_variable m_done;
    int m_left = 1;  // the decode, then each band
};

} // namespace halvex::bench::expert
