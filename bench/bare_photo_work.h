#pragma once

// The bare side of the print benchmarks: a photo's work written straight on the libraries,
// with nothing of the print road: libjpeg-turbo decodes to 24-bit RGB, the transforms work on
// those rows, and zlib deflates Paeth-filtered rows at level 6 in bands of about 1 MiB, the
// bands run at once on Qt's global thread pool (the threads the road uses) and joined into one
// PNG. What the road costs beyond this is the road's own.

#include <QByteArray>
#include <QFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrent>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <jpeglib.h>
#include <zlib.h>

namespace halvex::bench::bare {

struct Rgb {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // rows of width x 3 bytes
    [[nodiscard]] std::uint8_t *row(int y) { return pixels.data() + size_t(y) * size_t(width) * 3; }
    [[nodiscard]] const std::uint8_t *row(int y) const { return pixels.data() + size_t(y) * size_t(width) * 3; }
};

inline Rgb sized(int w, int h)
{
    Rgb out;
    out.width = w;
    out.height = h;
    out.pixels.resize(size_t(w) * size_t(h) * 3);
    return out;
}

inline Rgb decodeJpeg(const QByteArray &jpeg)
{
    jpeg_decompress_struct info {};
    jpeg_error_mgr errors {};
    info.err = jpeg_std_error(&errors);
    errors.error_exit = [](j_common_ptr) { throw std::runtime_error("jpeg decode failed"); };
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

// A quarter turn clockwise.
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

// Two copies side by side across the long side, cut in the middle to the aspect ratio.
inline Rgb doubleThenCenterCrop(const Rgb &in, double aspect)
{
    // Stacked along the height: 2h rows of w.
    const int fullH = in.height * 2;
    int w = in.width;
    int h = fullH;
    if (double(w) / h > aspect)
        w = int(std::lround(h * aspect));
    else
        h = int(std::lround(w / aspect));
    const int x0 = (in.width - w) / 2;
    const int y0 = (fullH - h) / 2;
    Rgb out = sized(w, h);
    for (int y = 0; y < h; ++y)
        std::memcpy(out.row(y), in.row((y0 + y) % in.height) + x0 * 3, size_t(w) * 3);
    return out;
}

// Bicubic (Keys, a = -0.5) resize, one axis after the other, widened when shrinking.
inline Rgb resizeBicubic(const Rgb &in, int w, int h)
{
    auto cubic = [](double x) {
        x = std::abs(x);
        if (x < 1)
            return 1.5 * x * x * x - 2.5 * x * x + 1;
        if (x < 2)
            return -0.5 * x * x * x + 2.5 * x * x - 4 * x + 2;
        return 0.0;
    };
    struct Taps {
        int first;
        std::vector<float> weights;
    };
    auto taps = [&](int from, int to) {
        std::vector<Taps> out(static_cast<size_t>(to));
        const double scale = double(from) / to;
        const double filterScale = std::max(1.0, scale);
        const double support = 2.0 * filterScale;
        for (int i = 0; i < to; ++i) {
            const double center = (i + 0.5) * scale;
            const int lo = std::max(0, int(std::floor(center - support)));
            const int hi = std::min(from - 1, int(std::ceil(center + support)));
            Taps t{lo, {}};
            double sum = 0;
            for (int j = lo; j <= hi; ++j) {
                const double wgt = cubic((j + 0.5 - center) / filterScale);
                t.weights.push_back(float(wgt));
                sum += wgt;
            }
            for (float &wgt : t.weights)
                wgt = float(wgt / sum);
            out[size_t(i)] = std::move(t);
        }
        return out;
    };
    const auto across = taps(in.width, w);
    const auto down = taps(in.height, h);
    std::vector<float> wide(size_t(w) * size_t(in.height) * 3);
    for (int y = 0; y < in.height; ++y) {
        const std::uint8_t *src = in.row(y);
        float *dst = wide.data() + size_t(y) * size_t(w) * 3;
        for (int x = 0; x < w; ++x) {
            float r = 0, g = 0, b = 0;
            const Taps &t = across[size_t(x)];
            for (size_t k = 0; k < t.weights.size(); ++k) {
                const std::uint8_t *p = src + (t.first + int(k)) * 3;
                r += t.weights[k] * p[0];
                g += t.weights[k] * p[1];
                b += t.weights[k] * p[2];
            }
            dst[x * 3] = r;
            dst[x * 3 + 1] = g;
            dst[x * 3 + 2] = b;
        }
    }
    Rgb out = sized(w, h);
    std::vector<float> acc(size_t(w) * 3);
    for (int y = 0; y < h; ++y) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        const Taps &t = down[size_t(y)];
        for (size_t k = 0; k < t.weights.size(); ++k) {
            const float *src = wide.data() + size_t(t.first + int(k)) * size_t(w) * 3;
            for (size_t i = 0; i < acc.size(); ++i)
                acc[i] += t.weights[k] * src[i];
        }
        std::uint8_t *dst = out.row(y);
        for (size_t i = 0; i < acc.size(); ++i)
            dst[i] = std::uint8_t(std::clamp(std::lround(acc[i]), 0L, 255L));
    }
    return out;
}

// The window (x, y, w, h) of an image; what lies outside it stays black.
inline Rgb crop(const Rgb &in, int x, int y, int w, int h)
{
    Rgb out = sized(w, h);
    const int columns = std::clamp(in.width - x, 0, w);
    for (int r = 0; r < h && y + r < in.height; ++r)
        std::memcpy(out.row(r), in.row(y + r) + x * 3, size_t(columns) * 3);
    return out;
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
    std::vector<std::uint8_t> deflated;
    uLong adler = 1;
    uLong length = 0;
};

inline Band deflateBand(const Rgb &image, int first, int last)
{
    Band band;
    z_stream z {};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    const int rowBytes = image.width * 3;
    std::vector<std::uint8_t> zero(size_t(rowBytes), 0);
    std::vector<std::uint8_t> filtered(size_t(rowBytes) + 1);
    band.deflated.resize(deflateBound(&z, uLong(rowBytes + 1) * uLong(last - first)) + 64);
    z.next_out = band.deflated.data();
    z.avail_out = uInt(band.deflated.size());
    for (int y = first; y < last; ++y) {
        paeth(image.row(y), y > 0 ? image.row(y - 1) : zero.data(), rowBytes, filtered.data());
        band.adler = adler32(band.adler, filtered.data(), uInt(filtered.size()));
        band.length += uLong(filtered.size());
        z.next_in = filtered.data();
        z.avail_in = uInt(filtered.size());
        deflate(&z, Z_NO_FLUSH);
    }
    deflate(&z, last == image.height ? Z_FINISH : Z_FULL_FLUSH);
    band.deflated.resize(band.deflated.size() - z.avail_out);
    deflateEnd(&z);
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
    std::vector<QFuture<detail::Band>> running;
    for (int y = 0; y < image.height; y += perBand) {
        const int last = std::min(image.height, y + perBand);
        if (bandsAtOnce)
            running.push_back(QtConcurrent::run(QThreadPool::globalInstance(),
                                                [&image, y, last] { return detail::deflateBand(image, y, last); }));
        else
            running.push_back(QtFuture::makeReadyFuture(detail::deflateBand(image, y, last)));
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
        const detail::Band band = f.result();
        idat.insert(idat.end(), band.deflated.begin(), band.deflated.end());
        adler = adler32_combine(adler, band.adler, z_off_t(band.length));
    }
    const std::uint8_t tail[4] = {std::uint8_t(adler >> 24), std::uint8_t(adler >> 16), std::uint8_t(adler >> 8),
                                  std::uint8_t(adler)};
    idat.insert(idat.end(), tail, tail + 4);
    detail::chunk(png, "IDAT", idat.data(), idat.size());
    detail::chunk(png, "IEND", nullptr, 0);
    return png;
}

} // namespace halvex::bench::bare
