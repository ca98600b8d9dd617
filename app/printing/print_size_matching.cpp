#include "printing/print_size_matching.h"

#include <cmath>

namespace halvex {

namespace {

int toPixels(double mm, double dpi)
{
    const double pixels = std::round(mm / 25.4 * dpi);
    // Nonsense sizes must not overflow; they simply never match.
    if (!std::isfinite(pixels) || pixels < 0 || pixels > 1e9)
        return 0;
    return int(pixels);
}

} // namespace

MatchSize pixelSizeOf(const PrintSize &size, const DpiPair &dpi)
{
    return MatchSize{toPixels(size.width, dpi.x), toPixels(size.height, dpi.y)};
}

const QList<int> &photoResolutions()
{
    static const QList<int> resolutions = {300, 600, 1200, 254, 203};
    return resolutions;
}

bool hasPageScale(const MatchSize &pixels, double widthInches, double heightInches, const DpiPair &dpi)
{
    const double expectedW = std::round(widthInches * dpi.x);
    const double expectedH = std::round(heightInches * dpi.y);
    return std::abs(pixels.width - expectedW) < expectedW * pageScaleTolerance
           && std::abs(pixels.height - expectedH) < expectedH * pageScaleTolerance;
}

std::optional<PrintSizeMatch> findPrintSizeMatch(const QList<MatchSize> &candidates, const QList<PrintSizePtr> &sizes,
                                             const DpiPair &printerDpi)
{
    // Sizes whose pixel size at the printer's resolution has no side take no part, as before.
    QList<PrintSizePtr> usable;
    for (const PrintSizePtr &size : sizes) {
        const MatchSize px = pixelSizeOf(*size, printerDpi);
        if (px.width >= 1 && px.height >= 1)
            usable.append(size);
    }
    const auto inches = [](const PrintSizePtr &size) { return std::pair{size->width / 25.4, size->height / 25.4}; };
    if (auto scaled = findScaledMatch(candidates, usable, inches, printerDpi))
        return PrintSizeMatch{scaled->match, scaled->dpi, true};

    std::optional<PrintSizeMatch> best;
    double bestDiff = std::numeric_limits<double>::infinity();
    for (const MatchSize &candidate : candidates) {
        if (candidate.width <= 0 || candidate.height <= 0)
            continue;
        const double ratio = double(candidate.width) / candidate.height;
        for (const PrintSizePtr &size : std::as_const(usable)) {
            const double diff = std::abs(ratio - size->width / size->height);
            if (diff < bestDiff) {
                bestDiff = diff;
                const MatchSize px = pixelSizeOf(*size, printerDpi);
                const qint64 dx = qint64(px.width) - candidate.width;
                const qint64 dy = qint64(px.height) - candidate.height;
                best = PrintSizeMatch{MatchResult<PrintSizePtr>{candidate, size, dx * dx + dy * dy}, printerDpi, false};
            }
        }
    }
    return best;
}

bool isLandscapePhoto(int width, int height)
{
    return height == 0 || double(width) / double(height) > 1.0;
}

bool isLandscapeSize(double width, double height)
{
    return height == 0 || std::isnan(width / height) || width / height >= 1.0;
}

QList<MatchSize> normalCandidates(int width, int height)
{
    return {MatchSize{width, height}, MatchSize{height, width}};
}

MatchSize doubledCandidate(int width, int height)
{
    return isLandscapePhoto(width, height) ? MatchSize{width, 2 * height} : MatchSize{2 * width, height};
}

MatchSize turnedDoubledCandidate(int width, int height)
{
    const MatchSize doubled = doubledCandidate(width, height);
    return MatchSize{doubled.height, doubled.width};
}

QList<MatchSize> stripCandidates(int width, int height)
{
    return {MatchSize{width, height}, doubledCandidate(width, height), MatchSize{height, width},
            turnedDoubledCandidate(width, height)};
}

} // namespace halvex
