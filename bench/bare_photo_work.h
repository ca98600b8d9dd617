#pragma once

// The bare side of the print benchmarks: a photo's work written straight on the libraries,
// with nothing of the print road. libjpeg-turbo decodes to 24-bit RGB rows; the transforms
// are the road's own (the same geometry, a separable bicubic resize in 14-bit fixed point
// over a ring of rows, only the window that is kept); libdeflate deflates Paeth-filtered rows at
// level 6 in bands of about 1 MiB, the bands at once on Qt's global thread pool (the threads
// the road uses), joined into one PNG. Buffers are fresh for every photo, as a program doing
// one photo would have them. What the road costs beyond this is the road's own.

#include <QByteArray>
#include <QFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrent>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "expert_photo_work.h"

#include <jpeglib.h>
#include <libdeflate.h>
#include <zlib.h>

namespace halvex::bench::bare {

// Rows of width x 3 bytes, packed.
struct Rgb {
    int width = 0;
    int height = 0;
    std::unique_ptr<std::uint8_t[]> pixels;
    [[nodiscard]] std::uint8_t *row(int y) { return pixels.get() + size_t(y) * size_t(width) * 3; }
    [[nodiscard]] const std::uint8_t *row(int y) const { return pixels.get() + size_t(y) * size_t(width) * 3; }
};

// Not initialised: every transform writes each byte.
inline Rgb sized(int w, int h)
{
    Rgb out;
    out.width = w;
    out.height = h;
    out.pixels.reset(new std::uint8_t[size_t(w) * size_t(h) * 3]);
    return out;
}

// The benchmarks decode their own pictures: a failure is a broken benchmark.
[[noreturn]] inline void fail(const char *what)
{
    std::fprintf(stderr, "bare photo work: %s\n", what);
    std::abort();
}

inline Rgb decodeJpeg(const QByteArray &jpeg)
{
    jpeg_decompress_struct info {};
    jpeg_error_mgr errors {};
    info.err = jpeg_std_error(&errors);
    errors.error_exit = [](j_common_ptr) { fail("jpeg decode failed"); };
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char *>(jpeg.constData()), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    Rgb out = sized(int(info.output_width), int(info.output_height));
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = out.row(int(info.output_scanline));
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return out;
}

// A quarter turn clockwise: output pixel (x, y) is input pixel (y, H - 1 - x).
inline Rgb rotate90(const Rgb &in)
{
    Rgb out = sized(in.height, in.width);
    for (int y = 0; y < out.height; ++y) {
        std::uint8_t *dst = out.row(y);
        for (int x = 0; x < out.width; ++x)
            std::memcpy(dst + x * 3, in.row(in.height - 1 - x) + y * 3, 3);
    }
    return out;
}

// Two copies, one above the other (landscape) or side by side, cut around the centre to
// width / height = aspect.
inline Rgb doubleThenCenterCrop(const Rgb &in, bool landscape, double aspect)
{
    const int fullW = landscape ? in.width : in.width * 2;
    const int fullH = landscape ? in.height * 2 : in.height;
    int w = fullW;
    int h = fullH;
    const double ratio = double(fullW) / fullH;
    if (aspect < ratio)
        w = int(std::lround(fullH * aspect));
    else if (aspect > ratio)
        h = int(std::lround(fullW / aspect));
    w = std::clamp(w, 1, fullW);
    h = std::clamp(h, 1, fullH);
    const int x0 = (fullW - w) / 2;
    const int y0 = (fullH - h) / 2;
    Rgb out = sized(w, h);
    for (int y = 0; y < h; ++y) {
        const std::uint8_t *src = in.row((y0 + y) % in.height);
        std::uint8_t *dst = out.row(y);
        // Output columns x0 + x of the two-copy canvas: the source column (x0 + x) mod width.
        int x = 0;
        while (x < w) {
            const int column = (x0 + x) % in.width;
            const int run = std::min(w - x, in.width - column);
            std::memcpy(dst + size_t(x) * 3, src + size_t(column) * 3, size_t(run) * 3);
            x += run;
        }
    }
    return out;
}

namespace detail {

// One axis of a bicubic resize (Keys, a = -0.5, widened when shrinking): for each output
// sample its first source sample and 14-bit weights summing to about 1 << 14.
struct Axis {
    std::vector<int> first;
    std::vector<int> count;
    std::vector<std::int32_t> weights;
    int stride = 0;
};

inline Axis axis(int from, int to)
{
    auto cubic = [](double x) {
        x = std::abs(x);
        if (x < 1)
            return (1.5 * x - 2.5) * x * x + 1;
        if (x < 2)
            return ((-0.5 * x + 2.5) * x - 4) * x + 2;
        return 0.0;
    };
    const double scale = double(from) / to;
    const double widen = std::max(1.0, scale);
    const double reach = 2.0 * widen;
    Axis a;
    a.stride = int(std::ceil(reach)) * 2 + 1;
    a.first.resize(size_t(to));
    a.count.resize(size_t(to));
    a.weights.assign(size_t(to) * size_t(a.stride), 0);
    std::vector<double> raw(size_t(a.stride));
    for (int i = 0; i < to; ++i) {
        const double centre = (i + 0.5) * scale;
        const int lo = std::max(0, int(std::floor(centre - reach + 0.5)));
        const int hi = std::min(from, int(std::floor(centre + reach + 0.5)));
        const int n = std::max(1, std::min(hi - lo, a.stride));
        double sum = 0;
        for (int j = 0; j < n; ++j)
            sum += raw[size_t(j)] = cubic((lo + j + 0.5 - centre) / widen);
        for (int j = 0; j < n; ++j)
            a.weights[size_t(i) * size_t(a.stride) + size_t(j)] = std::int32_t(std::lround(raw[size_t(j)] / sum * 16384));
        a.first[size_t(i)] = lo;
        a.count[size_t(i)] = n;
    }
    return a;
}

inline std::uint8_t clamp14(std::int32_t v)
{
    v >>= 14;
    return std::uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v));
}

} // namespace detail

// The window (x0, y0, w, h) of the image resized to fullW x fullH with bicubic
// interpolation, one axis after the other: only the source rows and columns the window
// needs are resized, through a ring of horizontally resized rows.
inline Rgb resizeWindow(const Rgb &in, int fullW, int fullH, int x0, int y0, int w, int h)
{
    const detail::Axis across = detail::axis(in.width, fullW);
    const detail::Axis down = detail::axis(in.height, fullH);
    const size_t rowBytes = size_t(w) * 3;
    const size_t ringRows = size_t(down.stride) + 1;
    std::vector<std::uint8_t> ring(ringRows * rowBytes);
    std::vector<int> ringHolds(ringRows, -1);
    auto wide = [&](int sy) -> const std::uint8_t * {
        std::uint8_t *dst = ring.data() + size_t(sy) % ringRows * rowBytes;
        if (ringHolds[size_t(sy) % ringRows] == sy)
            return dst;
        ringHolds[size_t(sy) % ringRows] = sy;
        const std::uint8_t *src = in.row(sy);
        for (int x = 0; x < w; ++x) {
            const size_t o = size_t(x0 + x);
            const std::int32_t *k = &across.weights[o * size_t(across.stride)];
            const std::uint8_t *p = src + size_t(across.first[o]) * 3;
            std::int32_t r = 8192, g = 8192, b = 8192;
            for (int j = 0; j < across.count[o]; ++j, p += 3) {
                r += p[0] * k[j];
                g += p[1] * k[j];
                b += p[2] * k[j];
            }
            dst[x * 3] = detail::clamp14(r);
            dst[x * 3 + 1] = detail::clamp14(g);
            dst[x * 3 + 2] = detail::clamp14(b);
        }
        return dst;
    };
    Rgb out = sized(w, h);
    std::vector<std::int32_t> acc(rowBytes);
    std::vector<const std::uint8_t *> rows(size_t(down.stride));
    for (int y = 0; y < h; ++y) {
        const size_t o = size_t(y0 + y);
        const std::int32_t *k = &down.weights[o * size_t(down.stride)];
        const int n = down.count[o];
        for (int j = 0; j < n; ++j)
            rows[size_t(j)] = wide(down.first[o] + j);
        std::fill(acc.begin(), acc.end(), 8192);
        for (int j = 0; j < n; ++j)
            for (size_t i = 0; i < rowBytes; ++i)
                acc[i] += rows[size_t(j)][i] * k[j];
        std::uint8_t *dst = out.row(y);
        for (size_t i = 0; i < rowBytes; ++i)
            dst[i] = detail::clamp14(acc[i]);
    }
    return out;
}

// A positive bleed for a page of pageW x pageH mm: the picture enlarged by (page + 2 x bleed)
// / page on the larger side's factor, cut back to its own size around the centre, moved by
// the offsets (mm) within the margin.
inline Rgb bleedUp(const Rgb &in, double pageW, double pageH, double bleedH, double bleedV, double offX, double offY)
{
    const double s = std::max((pageW + 2 * bleedH) / pageW, (pageH + 2 * bleedV) / pageH);
    const int fullW = int(std::lround(in.width * s));
    const int fullH = int(std::lround(in.height * s));
    const int cx = int(std::lround((fullW - in.width) / 2.0));
    const int cy = int(std::lround((fullH - in.height) / 2.0));
    const int ox = std::clamp(int(std::lround(offX * (in.width / pageW))), -cx, cx);
    const int oy = std::clamp(int(std::lround(offY * (in.height / pageH))), -cy, cy);
    const int x0 = std::clamp(cx - ox, 0, fullW - in.width);
    const int y0 = std::clamp(cy - oy, 0, fullH - in.height);
    return resizeWindow(in, fullW, fullH, x0, y0, in.width, in.height);
}

namespace detail {

inline void paeth(const std::uint8_t *cur, const std::uint8_t *prev, int bytes, std::uint8_t *out)
{
    out[0] = 4;
    for (int i = 0; i < bytes; ++i) {
        const int a = i >= 3 ? cur[i - 3] : 0;
        const int b = prev[i];
        const int c = i >= 3 ? prev[i - 3] : 0;
        const int p = a + b - c;
        const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        out[i + 1] = std::uint8_t(cur[i] - ((pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c)));
    }
}

struct Band {
    std::unique_ptr<std::uint8_t[]> deflated;
    size_t size = 0;
    uLong adler = 1;
    uLong length = 0;
};

inline Band deflateBand(const Rgb &image, int first, int last)
{
    Band band;
    const int rowBytes = image.width * 3;
    std::vector<std::uint8_t> zero(size_t(rowBytes), 0);
    band.length = uLong(rowBytes + 1) * uLong(last - first);
    std::vector<std::uint8_t> filtered(band.length);
    for (int y = first; y < last; ++y)
        paeth(image.row(y), y > 0 ? image.row(y - 1) : zero.data(), rowBytes, &filtered[size_t(y - first) * size_t(rowBytes + 1)]);
    band.adler = libdeflate_adler32(1, filtered.data(), filtered.size());
    thread_local std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor *)> compressor(
        libdeflate_alloc_compressor(6), libdeflate_free_compressor);
    std::vector<std::uint8_t> out(libdeflate_deflate_compress_bound(compressor.get(), filtered.size()));
    out.resize(libdeflate_deflate_compress(compressor.get(), filtered.data(), filtered.size(), out.data(), out.size()));
    if (last < image.height)
        expert::openEnd(out, filtered.size());
    band.size = out.size();
    band.deflated.reset(new std::uint8_t[out.size()]);
    std::memcpy(band.deflated.get(), out.data(), out.size());
    return band;
}

inline void chunk(std::vector<std::uint8_t> &png, const char *type, const std::uint8_t *data, size_t size)
{
    const std::uint8_t length[4] = {std::uint8_t(size >> 24), std::uint8_t(size >> 16), std::uint8_t(size >> 8),
                                    std::uint8_t(size)};
    png.insert(png.end(), length, length + 4);
    const size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data, data + size);
    const uLong crc = crc32(0, png.data() + start, uInt(png.size() - start));
    const std::uint8_t c[4] = {std::uint8_t(crc >> 24), std::uint8_t(crc >> 16), std::uint8_t(crc >> 8), std::uint8_t(crc)};
    png.insert(png.end(), c, c + 4);
}

} // namespace detail

// The PNG of the image, its bands deflated at once on the global thread pool, or one after
// another on the calling thread.
inline std::vector<std::uint8_t> encodePng(const Rgb &image, bool bandsAtOnce = true)
{
    const qint64 total = qint64(image.width * 3 + 1) * image.height;
    const int bands = int(std::clamp<qint64>(total / (1 << 20), 1, std::min(64, image.height)));
    const int perBand = (image.height + bands - 1) / bands;
    std::vector<QFuture<std::shared_ptr<detail::Band>>> running;
    for (int y = 0; y < image.height; y += perBand) {
        const int last = std::min(image.height, y + perBand);
        auto band = [&image, y, last] { return std::make_shared<detail::Band>(detail::deflateBand(image, y, last)); };
        if (bandsAtOnce)
            running.push_back(QtConcurrent::run(QThreadPool::globalInstance(), band));
        else
            running.push_back(QtFuture::makeReadyFuture(band()));
    }
    std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    const std::uint8_t ihdr[13] = {std::uint8_t(image.width >> 24), std::uint8_t(image.width >> 16),
                                   std::uint8_t(image.width >> 8), std::uint8_t(image.width),
                                   std::uint8_t(image.height >> 24), std::uint8_t(image.height >> 16),
                                   std::uint8_t(image.height >> 8), std::uint8_t(image.height),
                                   8, 2, 0, 0, 0};
    detail::chunk(png, "IHDR", ihdr, sizeof ihdr);
    std::vector<std::uint8_t> idat = {0x78, 0x9C};
    uLong adler = 1;
    for (auto &f : running) {
        const std::shared_ptr<detail::Band> band = f.result();
        idat.insert(idat.end(), band->deflated.get(), band->deflated.get() + band->size);
        adler = adler32_combine(adler, band->adler, z_off_t(band->length));
    }
    const std::uint8_t tail[4] = {std::uint8_t(adler >> 24), std::uint8_t(adler >> 16), std::uint8_t(adler >> 8),
                                  std::uint8_t(adler)};
    idat.insert(idat.end(), tail, tail + 4);
    detail::chunk(png, "IDAT", idat.data(), idat.size());
    detail::chunk(png, "IEND", nullptr, 0);
    return png;
}

} // namespace halvex::bench::bare
