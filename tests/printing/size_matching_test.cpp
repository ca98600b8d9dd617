// Size matching: pixel sizes of page sizes, candidate sets and the nearest-size matcher.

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
