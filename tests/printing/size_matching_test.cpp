// Size matching: pixel sizes of page sizes, candidate sets and the nearest-size matcher.

#include "printing/print_pool_controller.h"
#include "printing/print_size_matching.h"

#include <gtest/gtest.h>

using namespace halvex;

namespace {

PrintSize mm(double w, double h, const char *name = "size")
{
    return PrintSize{QString::fromLatin1(name), QString::fromLatin1(name), w, h};
}

std::optional<MatchResult<PrintSize>> match(const QList<MatchSize> &candidates, const QList<PrintSize> &sizes,
                                            DpiPair dpi = {})
{
    return findBestPixelMatch(candidates, sizes, [&](const PrintSize &s) { return pixelSizeOf(s, dpi); });
}

} // namespace

TEST(PixelSize, RoundsHalfAwayFromZero)
{
    EXPECT_EQ(pixelSizeOf(mm(101.6, 152.4), {}), (MatchSize{1200, 1800}));
    EXPECT_EQ(pixelSizeOf(mm(89, 127), {}), (MatchSize{1051, 1500}));
    EXPECT_EQ(pixelSizeOf(mm(101.6, 152.4), {300, 600}), (MatchSize{1200, 3600}));
    // 0.0847 mm at 300 dpi is 1.0004 px; 0.08 mm is 0.94 px and rounds to 1; 0.04 mm rounds to 0.
    EXPECT_EQ(pixelSizeOf(mm(0.04, 0.08), {}), (MatchSize{0, 1}));
}

TEST(Orientation, SquarePhotoIsPortraitSquareSizeIsLandscape)
{
    EXPECT_FALSE(isLandscapePhoto(1200, 1200));
    EXPECT_TRUE(isLandscapePhoto(1800, 1200));
    EXPECT_TRUE(isLandscapePhoto(5, 0));
    EXPECT_TRUE(isLandscapePhoto(0, 0));
    EXPECT_TRUE(isLandscapeSize(100, 100));
    EXPECT_FALSE(isLandscapeSize(101.6, 152.4));
    EXPECT_TRUE(isLandscapeSize(10, 0));
    EXPECT_TRUE(isLandscapeSize(0, 0));
}

TEST(Candidates, NormalAndStripSets)
{
    EXPECT_EQ(normalCandidates(1200, 1800), (QList<MatchSize>{{1200, 1800}, {1800, 1200}}));
    // Portrait strip: doubled side by side, then the turned forms.
    EXPECT_EQ(stripCandidates(600, 1800), (QList<MatchSize>{{600, 1800}, {1200, 1800}, {1800, 600}, {1800, 1200}}));
    // Landscape strip: doubled one above the other.
    EXPECT_EQ(stripCandidates(1800, 600), (QList<MatchSize>{{1800, 600}, {1800, 1200}, {600, 1800}, {1200, 1800}}));
}

TEST(FindBestPixelMatch, Cases)
{
    const PrintSize portrait = mm(101.6, 152.4, "4x6");
    const PrintSize landscape = mm(152.4, 101.6, "6x4");

    // Exact through the first candidate.
    auto r = match(normalCandidates(1200, 1800), {portrait, landscape});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->item.displayName, QStringLiteral("4x6"));
    EXPECT_EQ(r->candidate, (MatchSize{1200, 1800}));
    EXPECT_EQ(r->score, 0);

    // 1800x1200 matches 6x4 through its first candidate, not 4x6 through its second.
    r = match(normalCandidates(1800, 1200), {portrait, landscape});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->item.displayName, QStringLiteral("6x4"));
    EXPECT_EQ(r->candidate, (MatchSize{1800, 1200}));

    // A strip of 600x1800 fills a 4x6 sheet through the doubled candidate.
    r = match(stripCandidates(600, 1800), {portrait});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->candidate, (MatchSize{1200, 1800}));
    EXPECT_EQ(r->score, 0);

    // Equal distances: the earlier size wins.
    const PrintSize a = mm(101.6 + 2.54 / 3, 152.4, "a");  // 1210 px wide
    const PrintSize b = mm(101.6 - 2.54 / 3, 152.4, "b");  // 1190 px wide
    r = match({{1200, 1800}}, {a, b});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->item.displayName, QStringLiteral("a"));
    EXPECT_EQ(r->score, 100);
    r = match({{1200, 1800}}, {b, a});
    EXPECT_EQ(r->item.displayName, QStringLiteral("b"));

    // An exact pair ends the search even when an earlier candidate came close.
    r = match({{1201, 1800}, {1800, 1200}}, {portrait, landscape});
    EXPECT_EQ(r->item.displayName, QStringLiteral("6x4"));
    EXPECT_EQ(r->score, 0);

    // Zero sides never match; empty inputs give nothing.
    EXPECT_FALSE(match({{0, 1800}, {1200, 0}}, {portrait}));
    EXPECT_FALSE(match({{1, 1}}, {mm(0.04, 50)}));
    EXPECT_FALSE(match({{1200, 1800}}, {}));
    EXPECT_FALSE(match({}, {portrait}));
}

TEST(MatchResult, TextForm)
{
    MatchResult<int> result{{1200, 1800}, 7, 25};
    EXPECT_EQ(result.toString([](const int &i) { return QString::number(i); }),
              QStringLiteral("Match(candidate: 1200x1800, item: 7, score: 25)"));
}

// --- the print size a photo was made for: one rule for the pipeline and pool routing -----

namespace {

PrintSizePtr sizeOf(const char *name, double w, double h)
{
    return std::make_shared<const PrintSize>(PrintSize{QString::fromLatin1(name), QString::fromLatin1(name), w, h});
}

} // namespace

TEST(PhotoSizeRule, PipelineAndPoolRoutingGiveTheSameSize)
{
    // The sizes of a dye-sub driver (all portrait) and the photos that reach a booth.
    const QList<PrintSizePtr> sizes = {sizeOf("4x6", 101.6, 152.4), sizeOf("5x7", 127, 177.8),
                                       sizeOf("6x8", 152.4, 203.2)};
    struct Case {
        int w, h;
        const char *printed;     // the pipeline's size
        const char *poolLabel;   // pool routing's label, nullptr: no size (default pool)
        int dpi;                 // the resolution both read it at
    };
    const Case cases[] = {
        {1200, 1800, "4x6", "4x6", 300},
        {1800, 1200, "4x6", "6x4", 300},
        {2400, 3600, "4x6", "4x6", 600},  // a 4x6 taken at 600 dpi: not the largest paper
        {3600, 2400, "4x6", "6x4", 600},
        {1254, 1800, "4x6", "4x6", 300},
        {1500, 2100, "5x7", "5x7", 300},
        {3024, 4032, "5x7", "5x7", 600},  // a 12 MP phone photo
        {4032, 3024, "5x7", "7x5", 600},
        {1800, 2400, "6x8", "6x8", 300},
        {4800, 3600, "6x8", "8x6", 600},
        // Of no size's scale: the pipeline goes by shape (3:2 is 4x6), routing to the default pool.
        {6000, 4000, "4x6", nullptr, 0},
    };
    for (const Case &c : cases) {
        const auto found = findPrintSizeMatch(normalCandidates(c.w, c.h), sizes, DpiPair{});
        ASSERT_TRUE(found) << c.w << "x" << c.h;
        EXPECT_EQ(found->match.item->displayName, QLatin1String(c.printed)) << c.w << "x" << c.h;
        const auto routed = PrintPoolController::recognizeSize(c.w, c.h);
        if (!c.poolLabel) {
            EXPECT_FALSE(routed) << c.w << "x" << c.h;
            EXPECT_FALSE(found->byScale) << c.w << "x" << c.h;
            continue;
        }
        ASSERT_TRUE(routed) << c.w << "x" << c.h;
        EXPECT_EQ(QLatin1String(routed->row->label), QLatin1String(c.poolLabel)) << c.w << "x" << c.h;
        EXPECT_EQ(routed->dpi, c.dpi) << c.w << "x" << c.h;
        EXPECT_TRUE(found->byScale) << c.w << "x" << c.h;
        EXPECT_EQ(found->dpi.x, c.dpi) << c.w << "x" << c.h;
        // Pool routing's label and the pipeline's size are one paper, turned or not.
        const PoolSizeLabel &row = *routed->row;
        const auto &size = *found->match.item;
        EXPECT_TRUE((qRound(size.width / 25.4) == row.widthInches && qRound(size.height / 25.4) == row.heightInches)
                    || (qRound(size.width / 25.4) == row.heightInches && qRound(size.height / 25.4) == row.widthInches))
            << c.w << "x" << c.h;
    }
}

TEST(PhotoSizeRule, StripShapes)
{
    const QList<PrintSizePtr> sheetOnly = {sizeOf("4x6", 101.6, 152.4)};
    const QList<PrintSizePtr> withStrip = {sizeOf("4x6", 101.6, 152.4), sizeOf("2x6", 50.8, 152.4)};
    struct Case {
        int w, h;
        QList<PrintSizePtr> sizes;
        const char *printed;
        MatchSize candidate;  // which of the strip candidates won
    };
    const Case cases[] = {
        {600, 1800, sheetOnly, "4x6", {1200, 1800}},   // doubled side by side
        {1800, 600, sheetOnly, "4x6", {1200, 1800}},   // doubled one above the other, turned
        {1200, 3600, sheetOnly, "4x6", {2400, 3600}},  // a strip at 600 dpi
        {600, 1800, withStrip, "2x6", {600, 1800}},    // a strip size of its own: not doubled
    };
    for (const Case &c : cases) {
        const auto found = findPrintSizeMatch(stripCandidates(c.w, c.h), c.sizes, DpiPair{});
        ASSERT_TRUE(found) << c.w << "x" << c.h;
        EXPECT_EQ(found->match.item->displayName, QLatin1String(c.printed)) << c.w << "x" << c.h;
        EXPECT_EQ(found->match.candidate, c.candidate) << c.w << "x" << c.h;
        EXPECT_TRUE(found->byScale);
        // Pool routing knows no strip shapes: such a strip goes to the default pool.
        if (c.w * 3 == c.h || c.h * 3 == c.w)
            EXPECT_FALSE(PrintPoolController::recognizeSize(c.w, c.h)) << c.w << "x" << c.h;
    }
}

TEST(PhotoSizeRule, ThePrintersOwnResolutionComesFirst)
{
    // A printer of 300x600 dpi: a photo made for it at its own resolution is its 4x6.
    const QList<PrintSizePtr> sizes = {sizeOf("4x6", 101.6, 152.4), sizeOf("6x8", 152.4, 203.2)};
    const auto found = findPrintSizeMatch(normalCandidates(1200, 3600), sizes, DpiPair{300, 600});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->match.item->displayName, QStringLiteral("4x6"));
    EXPECT_EQ(found->match.score, 0);
    // Sizes without pixels at the printer's resolution, and empty lists, never match.
    EXPECT_FALSE(findPrintSizeMatch(normalCandidates(1200, 1800), {sizeOf("none", 0, 0)}, DpiPair{}));
    EXPECT_FALSE(findPrintSizeMatch(normalCandidates(1200, 1800), {}, DpiPair{}));
}
