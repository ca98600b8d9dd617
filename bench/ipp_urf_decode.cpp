// URF decoding speed in pixels per second (target: at least 100 MP/s) for a 4x6 page
// (1200 x 1800) and a US Letter page (2550 x 3300) at 300 dpi, photo-like and flat content.

#include "ipp/urf_decoder.h"

#include <QByteArray>
#include <QImage>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace {

using halvex::UrfDecoder;

void putBe32(QByteArray &b, qsizetype at, quint32 v)
{
    b[at] = char(v >> 24);
    b[at + 1] = char(v >> 16);
    b[at + 2] = char(v >> 8);
    b[at + 3] = char(v);
}

// Encodes RGB rows the way a phone's raster driver does: identical rows repeated, runs of
// equal pixels, literal stretches otherwise.
QByteArray encodeUrf(const std::vector<uchar> &rgb, int width, int height)
{
    QByteArray doc(44, '\0');
    doc.replace(0, 7, "UNIRAST");
    putBe32(doc, 8, 1);
    doc[12] = 24;
    doc[13] = 1;
    putBe32(doc, 24, quint32(width));
    putBe32(doc, 28, quint32(height));
    putBe32(doc, 32, 300);
    const size_t rowBytes = size_t(width) * 3;
    int y = 0;
    while (y < height) {
        const uchar *row = rgb.data() + size_t(y) * rowBytes;
        int repeat = 0;
        while (y + repeat + 1 < height && repeat < 255
               && std::memcmp(row, rgb.data() + size_t(y + repeat + 1) * rowBytes, rowBytes) == 0)
            ++repeat;
        doc.append(char(repeat));
        int x = 0;
        auto same = [&](int a, int b) { return std::memcmp(row + a * 3, row + b * 3, 3) == 0; };
        while (x < width) {
            int run = 1;
            while (x + run < width && run < 128 && same(x, x + run))
                ++run;
            if (run >= 2 || x + 1 == width) {
                doc.append(char(run - 1));
                doc.append(reinterpret_cast<const char *>(row + x * 3), 3);
                x += run;
                continue;
            }
            int literal = 1;
            while (x + literal < width && literal < 128 && !(x + literal + 1 < width && same(x + literal, x + literal + 1)))
                ++literal;
            if (literal == 1) {
                doc.append(char(0));
                doc.append(reinterpret_cast<const char *>(row + x * 3), 3);
            } else {
                doc.append(char(257 - literal));
                doc.append(reinterpret_cast<const char *>(row + x * 3), literal * 3);
            }
            x += literal;
        }
        y += repeat + 1;
    }
    return doc;
}

// A photo: smooth gradients with sensor noise, so almost every pixel differs from the last.
QByteArray photoPage(int width, int height)
{
    std::vector<uchar> rgb(size_t(width) * height * 3);
    std::mt19937 random(7);
    std::uniform_int_distribution<int> noise(-6, 6);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uchar *p = rgb.data() + (size_t(y) * width + x) * 3;
            p[0] = uchar(std::clamp(x * 255 / width + noise(random), 0, 254));
            p[1] = uchar(std::clamp(y * 255 / height + noise(random), 0, 254));
            p[2] = uchar(std::clamp(128 + noise(random), 0, 254));
        }
    return encodeUrf(rgb, width, height);
}

// Flat areas (a document or a graphic): long runs and repeated rows.
QByteArray flatPage(int width, int height)
{
    std::vector<uchar> rgb(size_t(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uchar *p = rgb.data() + (size_t(y) * width + x) * 3;
            const bool band = (y / 200) % 2 == 0;
            p[0] = band ? 200 : 20;
            p[1] = x < width / 2 ? 40 : 160;
            p[2] = 90;
        }
    return encodeUrf(rgb, width, height);
}

void decode(benchmark::State &state, QByteArray (*make)(int, int))
{
    const int width = int(state.range(0));
    const int height = int(state.range(1));
    const QByteArray doc = make(width, height);
    for (auto _ : state) {
        QImage image = UrfDecoder::decode(doc);
        benchmark::DoNotOptimize(image.constBits());
    }
    const double pixels = double(width) * height;
    // Shown as pixels per second ("pixels=2.6G/s"); the target is 100M/s.
    state.counters["pixels"] = benchmark::Counter(pixels, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["bytes/px"] = double(doc.size()) / pixels;
}

void BM_UrfDecodePhoto(benchmark::State &state) { decode(state, photoPage); }
void BM_UrfDecodeFlat(benchmark::State &state) { decode(state, flatPage); }

void BM_UrfDecodeToJpeg(benchmark::State &state)
{
    const QByteArray doc = photoPage(int(state.range(0)), int(state.range(1)));
    for (auto _ : state) {
        auto jpeg = UrfDecoder::decodeToJpeg(doc);
        benchmark::DoNotOptimize(jpeg);
    }
    state.counters["pixels"] = benchmark::Counter(double(state.range(0)) * double(state.range(1)),
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_UrfDecodePhoto)->Args({1200, 1800})->Args({2550, 3300})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UrfDecodeFlat)->Args({1200, 1800})->Args({2550, 3300})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UrfDecodeToJpeg)->Args({1200, 1800})->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
