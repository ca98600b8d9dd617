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
