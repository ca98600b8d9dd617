// The parts of the CUPS layer and the back-end that need no server: native strings,
// resolution units, printer status and the job options of a print.
#include "cups/cups_client.h"
#include "cups/cups_strings.h"
#include "cups/destination.h"
#include "platform/log.h"
#include "printing/printers.h"
#include "printing/printers_unix.h"

#include <cups/ipp.h>
#include <gtest/gtest.h>

#include <cstring>

using namespace halvex;
using namespace halvex::cups;

namespace {

// Lays the bytes into a fixed field the way a C struct member holds them. At most N bytes are
// copied, so a longer text is cut at the field's end.
template<size_t N>
void fill(char (&field)[N], const QByteArray &bytes)
{
    // The X bytes stand in for leftovers of an earlier use of the field. A reader that runs past
    // the terminator then returns extra X characters and the comparison fails.
    std::memset(field, 'X', N);
    std::memcpy(field, bytes.constData(), std::min<size_t>(N, size_t(bytes.size())));
    // A terminator is written only when there is room for one. Eight bytes in an eight-byte field
    // leave it without any NUL, which is the case FieldWithoutNulEndsAtItsSize needs.
    if (size_t(bytes.size()) < N)
        field[bytes.size()] = '\0';
}

// Joins the options in list order, so a comparison of the text checks their order and any repeated
// name as well as the values.
QString optionsText(const UnixOptionList &options)
{
    QStringList parts;
    for (const auto &[name, value] : options)
        parts.append(name + QLatin1Char('=') + value);
    return parts.join(QLatin1Char(' '));
}

} // namespace

TEST(CupsStrings, FieldReadsUtf8ElseLatin1)
{
    struct Case {
        QByteArray bytes;
        QString expected;
    };
    // The NUL case gives its length of 5 explicitly, because a QByteArray built from the bare
    // literal would already end at the NUL and the field would never hold the bytes behind it.
    const Case cases[] = {
        {"Glossy", QStringLiteral("Glossy")},
        {"Satin\xc3\xa9", QStringLiteral("Satiné")},  // UTF-8
        {"Satin\xe9", QStringLiteral("Satiné")},      // the same word as Latin-1 bytes
        {"Gl\xe4nzend \xb0", QStringLiteral("Glänzend °")},
        {"", QString()},
        {QByteArray("ab\0cd", 5), QStringLiteral("ab")},  // stops at the first NUL
    };
    for (const auto &c : cases) {
        char field[41];
        fill(field, c.bytes);
        // The bytes are printed as hex because some cases are not valid UTF-8 and one holds a NUL,
        // which would cut the message short.
        EXPECT_EQ(arrayToText(field), c.expected) << c.bytes.toHex().constData();
    }
}

TEST(CupsStrings, FieldWithoutNulEndsAtItsSize)
{
    char field[8];
    fill(field, "12345678");  // fills every byte, no terminator
    EXPECT_EQ(arrayToText(field), QStringLiteral("12345678"));
    // A UTF-8 sequence cut by the field's end is not valid UTF-8: read as Latin-1, no failure.
    fill(field, "1234567\xc3");
    // 0xc3 opens a two-byte UTF-8 sequence, but it is the eighth and last byte of the field. The
    // whole field is then read as Latin-1, which turns that byte into one character of its own and
    // keeps the seven digits.
    EXPECT_EQ(arrayToText(field), QString::fromLatin1("1234567\xc3"));
}

TEST(CupsStrings, NativeCopiesRoundTrip)
{
    HeapAllocated native = toNativeChar(QStringLiteral("Studio Printer – Ünïcode"));
    ASSERT_NE(native.pointer(), nullptr);
    EXPECT_EQ(toText(native.pointer()), QStringLiteral("Studio Printer – Ünïcode"));
    // The native length counts UTF-8 bytes, not characters. The text has 24 characters but takes
    // 28 bytes: the dash needs three, and the two letters with diaereses need two each.
    EXPECT_EQ(std::strlen(native.pointer()), size_t(QByteArray("Studio Printer – Ünïcode").size()));
    native.free();
    EXPECT_EQ(native.pointer(), nullptr);
    native.free();  // freeing twice is harmless

    // A null pointer and the text "none" must stay apart here, since the second is a real value
    // that CUPS reports. The plain toText has no way to say "absent" and gives an empty text
    // instead.
    EXPECT_EQ(toTextOrNull(nullptr), std::nullopt);
    EXPECT_EQ(toTextOrNull("none"), QStringLiteral("none"));
    EXPECT_EQ(toText(nullptr), QString());
}

TEST(CupsClient, ResolutionUnits)
{
    // One inch is 2.54 cm, so 118 dots per cm are 299.72 dpi and 236 are 599.44. Together the
    // expected 300 and 599 pin rounding to the nearest integer: cutting off would give 299, and
    // rounding up would give 600. Values per inch pass through unchanged.
    EXPECT_EQ(resolutionInDpi(118, 118, IPP_RES_PER_CM), std::make_pair(300, 300));  // 299.72
    EXPECT_EQ(resolutionInDpi(118, 236, IPP_RES_PER_CM), std::make_pair(300, 599));
    EXPECT_EQ(resolutionInDpi(300, 600, IPP_RES_PER_INCH), std::make_pair(300, 600));
}

TEST(CupsDestination, EqualByNameAndJsonOrder)
{
    // The two share only their name. Default flag, state, instance and the last value all differ,
    // and they still compare equal, so code that compares destinations can't tell a queue from its
    // instances.
    const Destination queue{QStringLiteral("q"), true, std::nullopt, 3, QStringLiteral("none")};
    const Destination instance{QStringLiteral("q"), false, QStringLiteral("draft"), 5, std::nullopt};
    EXPECT_EQ(queue, instance);
    // The dump is compared as text, so the order of the members counts too. A missing instance is
    // written as null rather than left out, and the last constructor value does not appear at all.
    EXPECT_EQ(queue.toJson().dump(), R"({"name":"q","isDefault":true,"state":3,"instance":null})");
    EXPECT_EQ(instance.toJson().dump(), R"({"name":"q","isDefault":false,"state":5,"instance":"draft"})");

    // The numbers are points, 72 to the inch: 4 by 6 inches are 288 by 432. Top is 432 and bottom
    // 0, so the edges are measured upwards from the lower left corner.
    const DestinationMediaSize size{QStringLiteral("4x6"), QStringLiteral("w288h432"), QStringLiteral("w288h432"),
                                    288, 432, 432, 0, 0, 288};
    // Whole numbers appear as 288.0 because these members are floating-point values, unlike the
    // integer state of a destination.
    EXPECT_EQ(size.toJson().dump(),
              R"({"displayName":"4x6","ppdName":"w288h432","mediaName":"w288h432","width":288.0,"height":432.0,)"
              R"("top":432.0,"bottom":0.0,"left":0.0,"right":288.0})");
}

TEST(PrinterStatusFromCups, Table)
{
    struct Case {
        int state;
        std::optional<QString> reasons;
        PrinterStatus expected;
    };
    // The reasons are looked at before the state: a printer in state 4 counts as disconnected once
    // "offline" occurs anywhere in the list, even as part of "offline-report". Without it, the IPP
    // states 3, 4 and 5 (idle, processing, stopped) give connected, printing and error, and other
    // numbers give disconnected.
    const Case cases[] = {
        {3, QStringLiteral("none"), PrinterStatus::connected},
        {3, std::nullopt, PrinterStatus::connected},
        {4, QStringLiteral("none"), PrinterStatus::printing},
        {5, QStringLiteral("paused"), PrinterStatus::error},
        {4, QStringLiteral("media-low-warning,offline-report"), PrinterStatus::disconnected},
        {3, QStringLiteral("offline"), PrinterStatus::disconnected},
        {3, QStringLiteral("Offline"), PrinterStatus::connected},  // case-sensitive
        {6, QStringLiteral("none"), PrinterStatus::disconnected},
        {INT_MIN, std::nullopt, PrinterStatus::disconnected},  // no printer-state at all
    };
    for (const auto &c : cases)
        EXPECT_EQ(PrintersUnix::getPrinterStatus(c.state, c.reasons), c.expected) << c.state;
}

TEST(PrintJobOptions, OrderAndMargins)
{
    // The millimetres match the media name: 101.6 mm are 4 inches or 288 points, and 152.4 mm are
    // 6 inches or 432 points.
    const PrintSize size{QStringLiteral("4x6"), QStringLiteral("w288h432"), 101.6, 152.4};
    struct Case {
        const char *name;
        int copies;
        std::optional<PrintOrientation> orientation;
        // Options saved for the printer earlier. They may hold names that the job sets itself, and
        // then the job's own value has to win.
        UnixOptionList stored;
        // No value means that no margins apply, while a config with some members unset sends an
        // option only for the members that are set.
        std::optional<MarginConfig> margins;
        QString expected;
    };
    // Margins go from millimetres to whole points and are then printed with two decimals: 3 mm are
    // 8.50 points and become 9.00, 5 mm are 14.17 and become 14.00, 25.4 mm are exactly 72.00. A
    // margin of 0 is still sent, as page-bottom=0.00 shows, but an unset one is not.
    const Case cases[] = {
        {"portrait, top and bottom margins", 2, PrintOrientation::portrait, {}, MarginConfig{.topMm = 3.0, .bottomMm = 3.0},
         QStringLiteral("copies=2 PageSize=w288h432 orientation-requested=3 page-top=9.00 page-bottom=9.00")},
        {"landscape, no margins", 1, PrintOrientation::landscape, {}, std::nullopt,
         QStringLiteral("copies=1 PageSize=w288h432 orientation-requested=4")},
        {"no orientation, all four margins", 1, std::nullopt, {},
         MarginConfig{.topMm = 5.0, .bottomMm = 0.0, .leftMm = 1.0, .rightMm = 25.4},
         QStringLiteral("copies=1 PageSize=w288h432 page-top=14.00 page-bottom=0.00 page-left=3.00 page-right=72.00")},
        {"zero bleed still adds margins", 1, std::nullopt, {},
         MarginConfig{.leftMm = 2.0, .bleedHorizontalMm = 0.0, .bleedVerticalMm = 0.0},
         QStringLiteral("copies=1 PageSize=w288h432 page-left=6.00")},
        {"bleed skips margins", 1, std::nullopt, {}, MarginConfig{.topMm = 3.0, .bleedHorizontalMm = 1.5},
         QStringLiteral("copies=1 PageSize=w288h432")},
        {"vertical bleed skips margins", 1, std::nullopt, {}, MarginConfig{.topMm = 3.0, .bleedVerticalMm = 0.5},
         QStringLiteral("copies=1 PageSize=w288h432")},
        {"stored options follow, the job's own PageSize wins, stored margins never sent", 3, PrintOrientation::portrait,
         {{QStringLiteral("Finish"), QStringLiteral("Matte")},
          {QStringLiteral("page-left"), QStringLiteral("4.00")},
          {QStringLiteral("PageSize"), QStringLiteral("5x7")},
          {QStringLiteral("scale"), QStringLiteral("4")},
          {QStringLiteral("bleed-horizontal"), QStringLiteral("0.00")}},
         MarginConfig{.leftMm = 1.0},
         QStringLiteral("copies=3 PageSize=w288h432 orientation-requested=3 Finish=Matte scale=4 bleed-horizontal=0.00 "
                        "page-left=3.00")},
        {"stored page margins without effective margins are dropped", 1, std::nullopt,
         {{QStringLiteral("page-top"), QStringLiteral("3.00")}, {QStringLiteral("Cutter"), QStringLiteral("Cut2Inch")}},
         std::nullopt, QStringLiteral("copies=1 PageSize=w288h432 Cutter=Cut2Inch")},
    };
    for (const auto &c : cases) {
        // A new capture for each case keeps the message of one bleed case from being counted in
        // the next.
        log::ScopedLogCapture capture;
        const auto options = PrintersUnix::jobOptions(c.copies, c.orientation, size, c.stored, c.margins);
        EXPECT_EQ(optionsText(options).toStdString(), c.expected.toStdString()) << c.name;
        // An unset bleed and a bleed of 0 both mean none, and a value in either direction is
        // enough. The message has to appear in exactly the cases where the margins are left out.
        const bool bleed = c.margins && ((c.margins->bleedHorizontalMm.value_or(0) != 0)
                                         || (c.margins->bleedVerticalMm.value_or(0) != 0));
        EXPECT_EQ(capture.contains(QStringLiteral("Bleed enabled - skipping margins to allow edge-to-edge printing")),
                  bleed)
            << c.name;
        // The job sent ahead of a print builds the same options without saying it again.
        log::ScopedLogCapture ahead;
        EXPECT_EQ(optionsText(PrintersUnix::jobOptions(c.copies, c.orientation, size, c.stored, c.margins, false)),
                  optionsText(options))
            << c.name;
        EXPECT_FALSE(ahead.contains(QStringLiteral("Bleed enabled"))) << c.name;
    }
}

TEST(Printers, InstanceBeforeInitializeFails)
{
    // The instance is shared by the whole process, so whatever an earlier test set up is dropped
    // first.
    Printers::reset();
    EXPECT_FALSE(Printers::isInitialized());
    try {
        (void)Printers::instance();
        // Reached only if instance() returns. The try block is used instead of EXPECT_THROW
        // because the message is checked as well as the type.
        FAIL() << "no error";
    } catch (const PrintersNotInitialized &e) {
        EXPECT_STREQ(e.what(), "Printers not initialized");
    }
}
