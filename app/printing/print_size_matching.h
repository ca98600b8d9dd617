#pragma once

// Bringing a photo's pixel size and a printer's page sizes together: the pixel size of a
// page size at a resolution, the candidate pixel sizes of a photo (turned, and doubled for
// strips) and the nearest-size matcher.

#include "models/print_types.h"

#include <QHash>
#include <QList>
#include <QString>

#include <functional>
#include <limits>
#include <optional>

namespace halvex {

// A pixel size, width then height.
struct MatchSize {
    int width = 0;
    int height = 0;

    [[nodiscard]] bool operator==(const MatchSize &other) const = default;
    // "1200x1800"
    [[nodiscard]] QString toString() const
    {
        return QString::number(width) + QLatin1Char('x') + QString::number(height);
    }
};

[[nodiscard]] inline size_t qHash(const MatchSize &size, size_t seed = 0) noexcept
{
    return qHashMulti(seed, size.width, size.height);
}

// The outcome of a match: the candidate that matched, the matched item and the score (0 for
// an exact match, else the squared pixel distance).
template<typename T>
struct MatchResult {
    MatchSize candidate;
    T item;
    qint64 score = 0;

    // "Match(candidate: 1200x1800, item: <item>, score: 0)"
    [[nodiscard]] QString toString(const std::function<QString(const T &)> &itemText) const
    {
        return QStringLiteral("Match(candidate: %1, item: %2, score: %3)")
            .arg(candidate.toString(), itemText(item))
            .arg(score);
    }
};

// The nearest item to any candidate. Candidates form the outer loop and items the inner
// one; the first exact pair ends the search, and among equal scores the first pair wins.
// Candidates with a side not above 0 and items whose pixel size has a side below 1 are
// never matched.
template<typename T, typename ToPixels>
[[nodiscard]] std::optional<MatchResult<T>> findBestPixelMatch(const QList<MatchSize> &candidates,
                                                              const QList<T> &items, ToPixels toPixels)
{
    if (candidates.isEmpty() || items.isEmpty())
        return std::nullopt;
    std::optional<MatchResult<T>> best;
    qint64 bestScore = std::numeric_limits<qint64>::max();
    for (const MatchSize &candidate : candidates) {
        if (candidate.width <= 0 || candidate.height <= 0)
            continue;
        for (const T &item : items) {
            const MatchSize pixels = toPixels(item);
            if (pixels.width < 1 || pixels.height < 1)
                continue;
            if (pixels == candidate)
                return MatchResult<T>{candidate, item, 0};
            const qint64 dx = qint64(pixels.width) - candidate.width;
            const qint64 dy = qint64(pixels.height) - candidate.height;
            const qint64 score = dx * dx + dy * dy;
            if (score < bestScore) {
                bestScore = score;
                best = MatchResult<T>{candidate, item, score};
            }
        }
    }
    return best;
}

// A resolution in dots per inch, horizontal and vertical.
struct DpiPair {
    double x = 300;
    double y = 300;
};

// The pixel size of a page size at a resolution: round(mm / 25.4 * dpi) per axis, halves
// away from zero.
[[nodiscard]] MatchSize pixelSizeOf(const PrintSize &size, const DpiPair &dpi);

// Landscape when width / height is above 1, infinite or undefined (a square photo is portrait).
[[nodiscard]] bool isLandscapePhoto(int width, int height);
// Landscape when width / height is at least 1, infinite or undefined (a square size is landscape).
[[nodiscard]] bool isLandscapeSize(double width, double height);

// (w, h), (h, w).
[[nodiscard]] QList<MatchSize> normalCandidates(int width, int height);
// The strip candidates, in order: (w, h), doubled, (h, w), turned doubled. Doubling puts
// two copies side by side for a portrait size and one above the other for a landscape one.
[[nodiscard]] QList<MatchSize> stripCandidates(int width, int height);
[[nodiscard]] MatchSize doubledCandidate(int width, int height);
[[nodiscard]] MatchSize turnedDoubledCandidate(int width, int height);

} // namespace halvex
