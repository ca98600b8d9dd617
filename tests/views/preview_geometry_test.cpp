/*
 * Checks the geometry behind the print preview, from millimetres on paper to screen pixels and
 * back. paperLayout() comes first: it fits the page into a box and yields the scale and paper
 * rectangle that the layers, handles, hit tests and drags take as input. A drag runs the other
 * way, turning a pixel movement into a new MarginConfig. Many tests use a box with exactly 3
 * pixels per millimetre, so expected values are millimetres times 3. The last two tests cover the
 * map form of the margins and the QObject that wraps these functions for QML.
 */
#include "widgets/printer_setup/print_preview_geometry.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace halvex;
using namespace halvex::preview;

namespace {

// A box in which a 152 x 102 mm page lies at exactly 3 pixels per millimetre.
const QSizeF scale3Box(152 * 3 + 80, 102 * 3 + 80);

// The default tolerance suits expected values written with two decimals. Callers that compute
// their expected values can pass a tighter one.
void expectRect(const QRectF &actual, double x, double y, double w, double h, double tolerance = 0.05)
{
    EXPECT_NEAR(actual.x(), x, tolerance);
    EXPECT_NEAR(actual.y(), y, tolerance);
    EXPECT_NEAR(actual.width(), w, tolerance);
    EXPECT_NEAR(actual.height(), h, tolerance);
}

TEST(PreviewGeometry, PaperFollowsTheScaleRule)
{
    // Page size in millimetres and box in pixels, then the expected validity, scale and paper
    // rectangle.
    struct Case {
        double w, h;
        QSizeF box;
        bool valid;
        double scale, x, y, pw, ph;
    };
    // The padding takes 40 pixels on each side, and the smaller ratio wins. For 152 x 102 in 600 x
    // 400 these are 520 / 152 = 3.42 and 320 / 102 = 3.14, so the height limits. The paper is then
    // 476.86 wide and centred: (600 - 476.86) / 2 = 61.57. An invalid layout has scale 1 and an
    // empty rectangle at the origin.
    const Case cases[] = {
        // Landscape 6x4 in a wide box: the height limits.
        {152, 102, {600, 400}, true, 320.0 / 102, 61.57, 40, 476.86, 320},
        // The same page portrait: still the height limits, the paper stands narrow.
        {102, 152, {600, 400}, true, 320.0 / 152, 192.63, 40, 214.74, 320},
        // A tall box: the width limits.
        {152, 102, {300, 800}, true, 220.0 / 152, 40, 326.18, 220, 147.63},
        // No room once the padding is taken, or no paper.
        {152, 102, {80, 400}, false, 1, 0, 0, 0, 0},
        {152, 102, {600, 80}, false, 1, 0, 0, 0, 0},
        {0, 102, {600, 400}, false, 1, 0, 0, 0, 0},
        {152, -1, {600, 400}, false, 1, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " in " << c.box.width() << "x" << c.box.height());
        const PaperLayout layout = paperLayout(c.w, c.h, c.box);
        EXPECT_EQ(layout.valid, c.valid);
        EXPECT_NEAR(layout.scale, c.scale, 1e-9);
        expectRect(layout.paper, c.x, c.y, c.pw, c.ph);
    }
}

TEST(PreviewGeometry, PrintableAreaInsideTheMargins)
{
    const PaperLayout layout = paperLayout(152, 102, scale3Box);
    // Everything below multiplies millimetres by 3, so the test stops here if the scale is not 3.
    ASSERT_NEAR(layout.scale, 3.0, 1e-12);
    const QRectF p = layout.paper;

    // Unset margins count 0: the printable area is the paper.
    EXPECT_EQ(printableRect(layout, {}), p);

    // Four different margins, so that swapped edges show: left 1 mm is 3 pixels and top 2 mm is 6.
    // The width loses (1 + 3) * 3 = 12 and the height (2 + 4) * 3 = 18.
    const QRectF r = printableRect(layout, {.topMm = 2.0, .bottomMm = 4.0, .leftMm = 1.0, .rightMm = 3.0});
    expectRect(r, p.left() + 3, p.top() + 6, p.width() - 12, p.height() - 18);
    EXPECT_TRUE(hasPrintableArea(r));
    // Guides on the four inner edges; bands of the safe zone between paper and area.
    EXPECT_EQ(marginGuides(p, r).size(), 4);
    // The order is top, bottom, left, right; code that indexes the list depends on it.
    const QList<QRectF> bands = safeZoneBands(p, r);
    ASSERT_EQ(bands.size(), 4);
    EXPECT_NEAR(bands[0].height(), 6, 1e-9);
    EXPECT_NEAR(bands[1].height(), 12, 1e-9);
    EXPECT_NEAR(bands[2].width(), 3, 1e-9);
    EXPECT_NEAR(bands[3].width(), 9, 1e-9);
    // Only the edges that moved inward get a guide.
    EXPECT_EQ(marginGuides(p, printableRect(layout, {.topMm = 2.0})).size(), 1);

    // 60 mm left and right of a 102 mm wide page leave nothing.
    const PaperLayout portrait = paperLayout(102, 152, {600, 400});
    EXPECT_FALSE(hasPrintableArea(printableRect(portrait, {.leftMm = 60.0, .rightMm = 60.0})));
    // Exactly the whole width is no area either.
    EXPECT_FALSE(hasPrintableArea(printableRect(portrait, {.leftMm = 51.0, .rightMm = 51.0})));
}

TEST(PreviewGeometry, StripCutRunsAlongTheLongerSide)
{
    // The cut halves the shorter side: for 300 x 100 it runs at y = 20 + 50 = 70 over the full
    // width, for 100 x 300 at x = 10 + 50 = 60 over the full height.
    const QLineF across = stripCutLine(QRectF(10, 20, 300, 100));
    EXPECT_EQ(across, QLineF(10, 70, 310, 70));
    const QLineF down = stripCutLine(QRectF(10, 20, 100, 300));
    EXPECT_EQ(down, QLineF(60, 20, 60, 320));
}

TEST(PreviewGeometry, BleedLayer)
{
    const PaperLayout layout = paperLayout(152, 102, scale3Box);
    const QRectF p = layout.paper;
    struct Case {
        const char *name;
        MarginConfig margins;
        bool shown;
        const char *label;
    };
    // A layer needs a positive bleed; zero and negative values show none. In the label a set axis
    // has one decimal, while an unset one reads "0mm".
    const Case cases[] = {
        {"none", {}, false, ""},
        {"zero", {.bleedHorizontalMm = 0.0, .bleedVerticalMm = 0.0}, false, ""},
        {"dnp", {.bleedHorizontalMm = 2.0, .bleedVerticalMm = 1.7}, true, "Bleed: H=2.0mm V=1.7mm"},
        {"one axis", {.bleedHorizontalMm = 3.0}, true, "Bleed: H=3.0mm V=0mm"},
        {"both negative", {.bleedHorizontalMm = -1.0, .bleedVerticalMm = -2.0}, false, ""},
        // The pixel adjustments replace the bleed, even a pixel field set to 0.
        {"pixel field 0", {.scalePixels = 0, .bleedHorizontalMm = 2.0}, false, ""},
        {"pixel offset", {.offsetYPixels = 4, .bleedVerticalMm = 2.0}, false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto bleed = bleedLayer(layout, c.margins);
        // Must be fatal on a mismatch, because the lines below dereference the optional.
        ASSERT_EQ(bleed.has_value(), c.shown);
        if (!bleed)
            continue;
        EXPECT_EQ(bleed->label, QString::fromLatin1(c.label));
        // The bleed lies outside the paper on both sides, so the rectangle moves out by one bleed
        // and grows by two: 2.0 mm is 6 pixels to the left and 12 in width.
        const double bh = c.margins.bleedHorizontalMm.value_or(0) * 3;
        const double bv = c.margins.bleedVerticalMm.value_or(0) * 3;
        expectRect(bleed->rect, p.left() - bh, p.top() - bv, p.width() + 2 * bh, p.height() + 2 * bv, 1e-9);
        // The first band is as high as the vertical bleed and the third as wide as the horizontal
        // one. With one axis unset there are still four bands, the first with no height.
        ASSERT_EQ(bleed->bands.size(), 4);
        EXPECT_NEAR(bleed->bands[0].height(), bv, 1e-9);
        EXPECT_NEAR(bleed->bands[2].width(), bh, 1e-9);
    }
}

TEST(PreviewGeometry, PhotoPlacedByThePixelAdjustments)
{
    const PaperLayout layout = paperLayout(152, 102, scale3Box);
    const QRectF p = layout.paper;
    // One device pixel is 25.4 / 300 mm, which makes 0.254 screen pixels at this scale.
    const double devicePixel = 3 * 25.4 / 300;  // screen pixels per device pixel at 300 dpi

    // With no pixel field set the photo covers the paper exactly, and there is no info text.
    const PhotoLayer plain = photoLayer(layout, 152, 102, 300, 300, {});
    expectRect(plain.rect, p.x(), p.y(), p.width(), p.height(), 1e-9);
    EXPECT_TRUE(plain.overhang.isEmpty());
    EXPECT_TRUE(plain.info.isEmpty());
    EXPECT_FALSE(plain.dashedPaperEdge);

    // 20 device pixels smaller on each side; the paper edge is drawn dashed.
    const PhotoLayer smaller = photoLayer(layout, 152, 102, 300, 300, {.scalePixels = -20});
    // The scale counts for each side, so the size changes by twice its value: 40 * 0.254 = 10.16
    // pixels. The centre stays because both sides give way equally.
    EXPECT_NEAR(smaller.rect.width(), p.width() - 40 * devicePixel, 1e-9);
    EXPECT_NEAR(smaller.rect.height(), p.height() - 40 * devicePixel, 1e-9);
    EXPECT_EQ(smaller.rect.center(), p.center());
    EXPECT_TRUE(smaller.dashedPaperEdge);
    EXPECT_TRUE(smaller.overhang.isEmpty());
    // One set pixel field is enough for the text, which then shows the unset ones as 0.
    EXPECT_EQ(smaller.info, QStringLiteral("Scale: -20  X: 0  Y: 0"));

    // Larger: it overhangs on all four sides.
    const PhotoLayer larger = photoLayer(layout, 152, 102, 300, 300, {.scalePixels = 20});
    EXPECT_EQ(larger.overhang.size(), 4);
    // The first overhang is the one at the top, 20 * 0.254 = 5.08 pixels high.
    EXPECT_NEAR(larger.overhang[0].height(), 20 * devicePixel, 1e-9);

    // A positive X offset moves the photo to the left; the overhang is on the left only.
    const PhotoLayer shifted = photoLayer(layout, 152, 102, 300, 300, {.offsetXPixels = 30});
    // The photo moves by 30 * 0.254 = 7.62 pixels without changing size; only the part beyond the
    // paper edge counts as overhang.
    EXPECT_NEAR(shifted.rect.left(), p.left() - 30 * devicePixel, 1e-9);
    ASSERT_EQ(shifted.overhang.size(), 1);
    EXPECT_NEAR(shifted.overhang[0].right(), p.left(), 1e-9);
    EXPECT_EQ(shifted.info, QStringLiteral("Scale: 0  X: 30  Y: 0"));

    // Different resolutions across and down.
    const PhotoLayer anisotropic = photoLayer(layout, 152, 102, 300, 600, {.scalePixels = 10});
    // The same 10 pixels a side add 5.08 screen pixels across but only 2.54 down, where device
    // pixels are half as large.
    EXPECT_NEAR(anisotropic.rect.width() - p.width(), 20 * 3 * 25.4 / 300, 1e-9);
    EXPECT_NEAR(anisotropic.rect.height() - p.height(), 20 * 3 * 25.4 / 600, 1e-9);
}

TEST(PreviewGeometry, RulerTicks)
{
    struct Case {
        double length;
        double step;
        std::vector<double> labelled;
        size_t count;
    };
    // Every fifth tick is labelled, and ticks stop at the last full step. A length of 152 with
    // step 20 gives 0 to 140, eight ticks, labelled at 0 and 100; the next label would be at 200.
    const Case cases[] = {
        {152, 20, {0, 100}, 8},
        {50, 5, {0, 25, 50}, 11},
        {100, 10, {0, 50, 100}, 11},
        {102, 20, {0, 100}, 6},
        {250, 50, {0, 250}, 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(rulerStep(c.length), c.step);
        const auto ticks = rulerTicks(c.length);
        EXPECT_EQ(ticks.size(), c.count);
        std::vector<double> labelled;
        for (const RulerTick &t : ticks) {
            if (t.major)
                labelled.push_back(t.mm);
        }
        EXPECT_EQ(labelled, c.labelled);
        EXPECT_LE(ticks.back().mm, c.length);
    }
}

TEST(PreviewGeometry, DashedLines)
{
    // Dash and gap have the same length, here 4, so dashes start every 8 pixels.
    const auto pieces = dashedLine({0, 0}, {20, 0}, 4);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0], QLineF(0, 0, 4, 0));
    EXPECT_EQ(pieces[1], QLineF(8, 0, 12, 0));
    EXPECT_EQ(pieces[2], QLineF(16, 0, 20, 0));
    // The last dash is cut at the end of the line.
    const auto cut = dashedLine({0, 0}, {0, 10}, 8);
    // The gap after 0 to 8 would run to 16, past the end at 10, so no second dash starts.
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0], QLineF(0, 0, 0, 8));
    // A line without length has no direction to follow and gives no dashes.
    EXPECT_TRUE(dashedLine({5, 5}, {5, 5}, 4).empty());
}

TEST(PreviewGeometry, HandlesSitOnTheMarginLines)
{
    const PaperLayout layout = paperLayout(152, 102, scale3Box);
    const QRectF p = layout.paper;
    const MarginConfig m{.topMm = 5.0, .bottomMm = 10.0, .leftMm = 2.0, .rightMm = 4.0};
    const QRectF r = printableRect(layout, m);
    // A handle is 12 pixels thick, centred on its margin line, and spans the whole paper and not
    // just the printable area. That is why handles cross near the corners.
    EXPECT_EQ(handleRect(MarginEdge::top, layout, m), QRectF(p.left(), r.top() - 6, p.width(), 12));
    EXPECT_EQ(handleRect(MarginEdge::bottom, layout, m), QRectF(p.left(), r.bottom() - 6, p.width(), 12));
    EXPECT_EQ(handleRect(MarginEdge::left, layout, m), QRectF(r.left() - 6, p.top(), 12, p.height()));
    EXPECT_EQ(handleRect(MarginEdge::right, layout, m), QRectF(r.right() - 6, p.top(), 12, p.height()));

    // 5 pixels off the line is still within the 6 on either side.
    EXPECT_EQ(hitTestEdge({p.center().x(), r.top() + 5}, layout, m), MarginEdge::top);
    EXPECT_EQ(hitTestEdge({p.center().x(), r.bottom() - 5}, layout, m), MarginEdge::bottom);
    EXPECT_EQ(hitTestEdge({r.right() + 3, p.center().y()}, layout, m), MarginEdge::right);
    // Between the handles: none.
    EXPECT_EQ(hitTestEdge(p.center(), layout, m), std::nullopt);
    // Where handles cross, the order top, bottom, left, right decides.
    EXPECT_EQ(hitTestEdge({r.left(), r.top()}, layout, m), MarginEdge::top);
    // Near a corner with all margins 0 the bottom handle comes before the left one.
    EXPECT_EQ(hitTestEdge(p.bottomLeft() + QPointF(1, -1), layout, {}), MarginEdge::bottom);
}

TEST(PreviewGeometry, DragSteps)
{
    const PaperLayout layout = paperLayout(152, 102, scale3Box);
    // The defaults link both pairs and snap to 0.1 mm.
    const DragRules linked{};
    const DragRules unlinked{.linkLeftRight = false, .linkTopBottom = false};
    // The movement is in screen pixels, the expected margins in millimetres.
    struct Case {
        const char *name;
        MarginConfig start;
        MarginEdge edge;
        QPointF delta;
        DragRules rules;
        double top, bottom, left, right;
    };
    // Pixels are divided by the scale of 3, and movement towards the middle of the page widens a
    // margin. 30 down adds 10 mm to the top. 90 down would give 20 + 30 = 50 and is held at 102 /
    // 4 = 25.5; 500 to the right is held at 152 / 4 = 38. Snapping covers all four margins, so
    // 2.34 becomes 2.3 when only the left edge is dragged.
    const Case cases[] = {
        {"top down, linked", {.topMm = 0.0, .bottomMm = 0.0}, MarginEdge::top, {0, 30}, linked, 10, 10, 0, 0},
        {"top held at a quarter of the height", {.topMm = 20.0, .bottomMm = 20.0}, MarginEdge::top, {0, 90}, linked,
         25.5, 25.5, 0, 0},
        {"top never below 0", {.topMm = 1.0}, MarginEdge::top, {0, -30}, linked, 0, 0, 0, 0},
        {"bottom up widens bottom", {}, MarginEdge::bottom, {0, -15}, unlinked, 0, 5, 0, 0},
        {"right to the left, unlinked", {}, MarginEdge::right, {-15, 0}, unlinked, 0, 0, 0, 5},
        {"left held at a quarter of the width", {}, MarginEdge::left, {500, 0}, linked, 0, 0, 38, 38},
        {"untouched margin snaps too", {.topMm = 2.34, .leftMm = 1.0}, MarginEdge::left, {3, 0}, unlinked, 2.3, 0, 2,
         0},
        {"sideways movement of top does nothing", {.topMm = 3.0, .bottomMm = 3.0}, MarginEdge::top, {40, 0}, linked, 3,
         3, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const MarginConfig out = dragMargins(c.start, c.edge, c.delta, layout, 152, 102, c.rules);
        // Dereferencing is allowed because a drag with a valid layout sets all four margins,
        // counting unset ones as 0.
        EXPECT_NEAR(*out.topMm, c.top, 1e-9);
        EXPECT_NEAR(*out.bottomMm, c.bottom, 1e-9);
        EXPECT_NEAR(*out.leftMm, c.left, 1e-9);
        EXPECT_NEAR(*out.rightMm, c.right, 1e-9);
    }
}

TEST(PreviewGeometry, EachDragStepSnapsOnItsOwn)
{
    const PaperLayout layout = paperLayout(152, 102, scale3Box);
    MarginConfig m;
    // One pixel is 0.333 mm. Each call snaps its result, so a step adds only 0.3, and 30 steps
    // give 9.0 instead of 10. The size of the steps a caller passes in therefore changes where a
    // drag ends.
    for (int i = 0; i < 30; ++i)
        m = dragMargins(m, MarginEdge::top, {0, 1}, layout, 152, 102, {});
    EXPECT_NEAR(*m.topMm, 9.0, 1e-9);
    EXPECT_NEAR(*m.bottomMm, 9.0, 1e-9);
    // No snapping: the fractions add up.
    MarginConfig free;
    for (int i = 0; i < 30; ++i)
        free = dragMargins(free, MarginEdge::top, {0, 1}, layout, 152, 102, {.snapIncrementMm = 0});
    EXPECT_NEAR(*free.topMm, 10.0, 1e-9);
}

TEST(PreviewGeometry, DragKeepsEveryOtherField)
{
    const PaperLayout layout = paperLayout(152, 102, scale3Box);
    const MarginConfig start{.scalePixels = 4,
                             .offsetXPixels = -2,
                             .bleedHorizontalMm = 2.0,
                             .bleedVerticalMm = 1.7,
                             .offsetXMm = 0.5};
    const MarginConfig out = dragMargins(start, MarginEdge::left, {6, 0}, layout, 152, 102, {});
    // copyWith() tells a field given as nullopt, which it clears, from one left out, which it
    // keeps. With the four margins cleared, the rest must equal the start.
    EXPECT_EQ(out.copyWith({.topMm = std::nullopt, .bottomMm = std::nullopt, .leftMm = std::nullopt,
                            .rightMm = std::nullopt}),
              start);
    // Unset margins come back as 0.0.
    EXPECT_EQ(out.topMm, 0.0);
    // 6 pixels are 2 mm, and the right margin follows through the default link.
    EXPECT_EQ(out.leftMm, 2.0);
    EXPECT_EQ(out.rightMm, 2.0);
    // Without a layout nothing changes.
    EXPECT_EQ(dragMargins(start, MarginEdge::left, {6, 0}, PaperLayout{.scale = 0}, 152, 102, {}), start);
}

TEST(PreviewGeometry, HandleDeltasRoundTripToTheSameMargins)
{
    // Dragging a handle from its line to a point puts the new line under that point.
    for (const QSizeF box : {scale3Box, QSizeF(600, 400), QSizeF(900, 700)}) {
        // A portrait page gets a different scale in each of the three boxes, so nothing here can
        // depend on a scale of 3.
        const PaperLayout layout = paperLayout(102, 152, box);
        SCOPED_TRACE(layout.scale);
        MarginConfig m{.topMm = 3.0, .bottomMm = 3.0, .leftMm = 4.0, .rightMm = 4.0};
        const QRectF before = handleRect(MarginEdge::right, layout, m);
        // Negative because the right edge moves inward by going left.
        const double moveBy = -7.5 * layout.scale;  // 7.5 mm inward
        m = dragMargins(m, MarginEdge::right, {moveBy, 0}, layout, 102, 152, {.linkLeftRight = false});
        const QRectF after = handleRect(MarginEdge::right, layout, m);
        EXPECT_NEAR(after.center().x() - before.center().x(), moveBy, 1e-6);
        // 4.0 + 7.5 = 11.5 is a multiple of 0.1 and below the limit of 102 / 4 = 25.5, so neither
        // snapping nor holding alters the movement.
        EXPECT_NEAR(*m.rightMm, 11.5, 1e-9);
        EXPECT_NEAR(*m.leftMm, 4.0, 1e-9);
        // Back again.
        m = dragMargins(m, MarginEdge::right, {-moveBy, 0}, layout, 102, 152, {.linkLeftRight = false});
        // An exact comparison: after going there and back the margin must be the very same value,
        // with no rounding error left over.
        EXPECT_EQ(handleRect(MarginEdge::right, layout, m).center().x(), before.center().x());
    }
}

TEST(PreviewGeometry, QmlFormRoundTrips)
{
    // All fields are set, some to zero or below: a zero must not come back as unset, and the
    // conversion must not hold values within bounds.
    const MarginConfig full{.scalePixels = 5,
                            .offsetXPixels = -3,
                            .offsetYPixels = 0,
                            .topMm = 1.5,
                            .bottomMm = 0.0,
                            .leftMm = 2.25,
                            .rightMm = -1.0,
                            .bleedHorizontalMm = 0.125,
                            .bleedVerticalMm = 1.7,
                            .offsetXMm = 10.0,
                            .offsetYMm = -0.5};
    EXPECT_EQ(marginsFromVariant(toVariant(full)), full);
    EXPECT_EQ(marginsFromVariant(toVariant({})), MarginConfig{});
    // Unset fields are left out of the map and not stored as nulls.
    EXPECT_TRUE(toVariant({}).isEmpty());
    // Nulls and unreadable members leave fields unset.
    const QVariantMap odd{{QStringLiteral("topMm"), QVariant()}, {QStringLiteral("leftMm"), QStringLiteral("x")},
                          {QStringLiteral("scalePixels"), 2.7}};
    // The whole number is cut, not rounded: 2.7 gives 2.
    EXPECT_EQ(marginsFromVariant(odd), (MarginConfig{.scalePixels = 2}));
}

TEST(PreviewGeometry, QmlTypeFollowsItsInputs)
{
    PrintPreviewGeometry geometry;
    int changes = 0;
    QObject::connect(&geometry, &PrintPreviewGeometry::changed, [&] { ++changes; });
    geometry.setPaperWidthMm(152);
    geometry.setPaperHeightMm(102);
    geometry.setBoxWidth(scale3Box.width());
    geometry.setBoxHeight(scale3Box.height());
    // Valid only now that both page sides and both box sides are set.
    EXPECT_TRUE(geometry.valid());
    EXPECT_NEAR(geometry.scale(), 3, 1e-12);
    geometry.setMargins(toVariant({.topMm = 5.0, .bottomMm = 5.0}));
    // Four sizes and the margins make five inputs, each of which has to signal. More signals are
    // accepted.
    EXPECT_GE(changes, 5);
    const QRectF top = geometry.topHandle();
    EXPECT_EQ(geometry.hitTestEdge(top.center().x(), top.center().y()), PrintPreviewGeometry::Top);
    // The origin lies in the padding: the paper starts at 40 and its left handle at 34. For QML,
    // -1 stands for no edge.
    EXPECT_EQ(geometry.hitTestEdge(0, 0), -1);
    // 15 pixels are 5 mm on top of the 5 already set; the two flags link the pairs, so the bottom
    // follows.
    const QVariantMap dragged = geometry.dragMargins(PrintPreviewGeometry::Top, 0, 15, true, true);
    EXPECT_NEAR(dragged.value(QStringLiteral("topMm")).toDouble(), 10.0, 1e-9);
    EXPECT_NEAR(dragged.value(QStringLiteral("bottomMm")).toDouble(), 10.0, 1e-9);
    // A number that is no edge gives back the current margins unchanged.
    EXPECT_EQ(geometry.dragMargins(7, 0, 15, true, true), geometry.margins());
}

} // namespace
