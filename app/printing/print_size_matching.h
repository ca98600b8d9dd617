#pragma once

// Bringing a photo's pixel size and a printer's page sizes together: the pixel size of a
// page size at a resolution, the candidate pixel sizes of a photo (turned, and doubled for
// strips) and the nearest-size matcher.

#include "models/print_types.h"

#include <QHash>
#include <QList>
#include <QString>

#include <cmath>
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

    [[nodiscard]] bool operator==(const DpiPair &other) const = default;
};

// --- telling the print size a photo was made for ---------------------------------------
// A camera or a booth makes a photo for a page at some resolution: its pixels are the page's
// inches times that resolution. The rule, shared by pool routing and the print pipeline: a
// pixel size is a page's when, at one of these resolutions (in this order), each side lies
// strictly within 5 % of the page's side in pixels (inches x resolution, rounded).
[[nodiscard]] const QList<int> &photoResolutions();
inline constexpr double pageScaleTolerance = 0.05;

[[nodiscard]] bool hasPageScale(const MatchSize &pixels, double widthInches, double heightInches, const DpiPair &dpi);

// A match by that rule: the candidate, the item, the squared pixel distance at the resolution
// it matched at, and that resolution.
template<typename T>
struct ScaledMatch {
    MatchResult<T> match;
    DpiPair dpi;
};

// The first resolution (the `first` one, when given, before the list) at which a candidate
// is an item's page; within it candidates go in order, and of the items within the tolerance
// of a candidate the nearest wins (the earlier on ties). toInches gives an item's width and
// height in inches; items with a side not above 0 never match.
template<typename T, typename ToInches>
[[nodiscard]] std::optional<ScaledMatch<T>> findScaledMatch(const QList<MatchSize> &candidates, const QList<T> &items,
                                                           ToInches toInches, std::optional<DpiPair> first = {})
{
    QList<DpiPair> resolutions;
    if (first)
        resolutions.append(*first);
    for (const int dpi : photoResolutions()) {
        const DpiPair pair{double(dpi), double(dpi)};
        if (!first || !(pair == *first))
            resolutions.append(pair);
    }
    for (const DpiPair &dpi : std::as_const(resolutions)) {
        for (const MatchSize &candidate : candidates) {
            if (candidate.width <= 0 || candidate.height <= 0)
                continue;
            std::optional<MatchResult<T>> best;
            for (const T &item : items) {
                const auto [widthInches, heightInches] = toInches(item);
                if (!(widthInches > 0) || !(heightInches > 0) || !hasPageScale(candidate, widthInches, heightInches, dpi))
                    continue;
                const qint64 dx = qint64(std::llround(widthInches * dpi.x)) - candidate.width;
                const qint64 dy = qint64(std::llround(heightInches * dpi.y)) - candidate.height;
                const qint64 score = dx * dx + dy * dy;
                if (!best || score < best->score)
                    best = MatchResult<T>{candidate, item, score};
            }
            if (best)
                return ScaledMatch<T>{*best, dpi};
        }
    }
    return std::nullopt;
}

// The print size a photo prints at, out of a printer's sizes: the one whose page one of the
// candidates is at a photo resolution (the printer's own first); when none is, the one
// nearest in shape (width / height) to a candidate, the earlier on ties. The score is the
// squared pixel distance at the resolution named (the printer's for a match by shape).
struct PrintSizeMatch {
    MatchResult<PrintSizePtr> match;
    DpiPair dpi;
    bool byScale = false;
};
[[nodiscard]] std::optional<PrintSizeMatch> findPrintSizeMatch(const QList<MatchSize> &candidates,
                                                           const QList<PrintSizePtr> &sizes, const DpiPair &printerDpi);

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
