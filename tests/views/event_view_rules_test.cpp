// The rules behind the event views, as tables: page arithmetic, the age of the newest
// photo, the print-time text, the copies answer, the size-override picker and its texts,
// the external-source check, the search error texts and the selection across pages.

#include "screens/event_view_rules.h"

#include <QDateTime>
#include <gtest/gtest.h>

using namespace halvex;
using namespace halvex::eventrules;

namespace {

// "1 2 3 … 9": labels (index + 1), "…" for a gap.
QString labels(const std::vector<std::optional<int>> &pages)
{
    QStringList parts;
    for (const auto &p : pages)
        parts << (p ? QString::number(*p + 1) : QStringLiteral("…"));
    return parts.join(QLatin1Char(' '));
}

} // namespace

TEST(EventViewRules, PageCount)
{
    struct Case { int total, perPage, pages; };
    for (const Case &c : {Case{0, 10, 0}, Case{1, 10, 1}, Case{10, 10, 1}, Case{11, 10, 2}, Case{95, 10, 10},
                          Case{30, 25, 2}, Case{5, 0, 0}})
        EXPECT_EQ(pageCount(c.total, c.perPage), c.pages) << c.total << "/" << c.perPage;
}

TEST(EventViewRules, CompactPages)
{
    struct Case { int page, count; const char *shown; };
    const Case cases[] = {
        {0, 0, ""},
        {0, 1, "1"},
        {3, 7, "1 2 3 4 5 6 7"},
        {0, 8, "1 2 3 4 5 6 … 8"},
        {7, 8, "1 … 3 4 5 6 7 8"},
        {0, 10, "1 2 3 4 5 6 … 10"},
        {3, 10, "1 2 3 4 5 6 … 10"},
        {4, 10, "1 … 3 4 5 6 7 … 10"},
        {5, 10, "1 … 4 5 6 7 8 … 10"},
        {6, 10, "1 … 5 6 7 8 9 10"},
        {9, 10, "1 … 5 6 7 8 9 10"},
        {50, 100, "1 … 49 50 51 52 53 … 100"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(labels(compactPages(c.page, c.count)), QString::fromUtf8(c.shown)) << c.page << " of " << c.count;
}

TEST(EventViewRules, PageAfterPerPageChange)
{
    struct Case { int total, page, perPage, expected; };
    for (const Case &c : {Case{95, 9, 50, 1}, Case{95, 9, 100, 0}, Case{30, 1, 50, 0}, Case{30, 1, 25, 1},
                          Case{0, 0, 25, 0}, Case{200, 3, 25, 3}})
        EXPECT_EQ(pageAfterPerPageChange(c.total, c.page, c.perPage), c.expected)
            << c.total << " items, page " << c.page << ", " << c.perPage << " per page";
}

TEST(EventViewRules, RelativeAge)
{
    constexpr qint64 s = 1000, m = 60 * s, h = 60 * m, d = 24 * h;
    struct Case { qint64 elapsed; const char *text; };
    const Case cases[] = {
        {-5 * m, "a moment ago"},   {0, "a moment ago"},         {44 * s, "a moment ago"},
        {45 * s, "a minute ago"},   {89 * s, "a minute ago"},    {90 * s, "2 minutes ago"},
        {44 * m, "44 minutes ago"}, {45 * m, "about an hour ago"}, {89 * m, "about an hour ago"},
        {90 * m, "2 hours ago"},    {23 * h, "23 hours ago"},    {24 * h, "a day ago"},
        {47 * h, "a day ago"},      {48 * h, "2 days ago"},      {29 * d, "29 days ago"},
        {30 * d, "about a month ago"}, {59 * d, "about a month ago"}, {75 * d, "3 months ago"},
        {364 * d, "12 months ago"}, {365 * d, "about a year ago"}, {800 * d, "2 years ago"},
        {1000 * d, "3 years ago"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(relativeAge(c.elapsed), QString::fromLatin1(c.text)) << c.elapsed;
}

TEST(EventViewRules, PrintTimestamp)
{
    const QDateTime now = QDateTime(QDate(2025, 3, 12), QTime(10, 0));
    const qint64 nowMicros = now.toMSecsSinceEpoch() * 1000;
    const auto at = [](const QDateTime &t) { return t.toMSecsSinceEpoch() * 1000; };
    EXPECT_EQ(formatPrintTimestamp(at(now.addSecs(-3600)), nowMicros), QStringLiteral("Today at 09:00"));
    // 23 hours back is the previous calendar day, yet under one whole day.
    EXPECT_EQ(formatPrintTimestamp(at(now.addSecs(-23 * 3600)), nowMicros), QStringLiteral("Today at 11:00"));
    EXPECT_EQ(formatPrintTimestamp(at(now.addSecs(-25 * 3600)), nowMicros), QStringLiteral("Yesterday at 09:00"));
    EXPECT_EQ(formatPrintTimestamp(at(now.addDays(-3).addSecs(-5 * 60)), nowMicros), QStringLiteral("3/9/2025 at 09:55"));
}

TEST(EventViewRules, CopiesAnswer)
{
    struct Case { const char *typed; CopiesAnswer::Kind kind; qint64 copies; };
    const Case cases[] = {
        {"1", CopiesAnswer::print, 1},       {"250", CopiesAnswer::print, 250},
        {"007", CopiesAnswer::print, 7},     {"0", CopiesAnswer::stay, 0},
        {"000", CopiesAnswer::stay, 0},      {"", CopiesAnswer::cancel, 0},
        {"9223372036854775807", CopiesAnswer::print, 9223372036854775807LL},
        {"9223372036854775808", CopiesAnswer::cancel, 0},
    };
    for (const Case &c : cases) {
        const CopiesAnswer answer = readCopies(QString::fromLatin1(c.typed));
        EXPECT_EQ(answer.kind, c.kind) << c.typed;
        EXPECT_EQ(answer.copies, c.copies) << c.typed;
    }
}

TEST(EventViewRules, SpoofPickerResult)
{
    struct Case { bool custom; std::optional<int> preset; const char *w, *h; bool rotate; std::optional<QString> result; };
    const Case cases[] = {
        {false, std::nullopt, "", "", false, std::nullopt},
        {false, std::nullopt, "", "", true, std::nullopt},
        {false, 0, "", "", false, QStringLiteral("1800x1200")},
        {false, 1, "", "", true, QStringLiteral("1200x1800:r")},
        {false, 7, "", "", false, QStringLiteral("2400x1800")},
        {true, std::nullopt, " 1000 ", "800", false, QStringLiteral("1000x800")},
        {true, std::nullopt, "1000", "800", true, QStringLiteral("1000x800:r")},
        {true, std::nullopt, "1000", "  ", false, std::nullopt},
        {true, std::nullopt, "", "800", true, std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(spoofResult(c.custom, c.preset, QString::fromLatin1(c.w), QString::fromLatin1(c.h), c.rotate), c.result)
            << c.custom << " " << c.preset.value_or(-1);
    ASSERT_EQ(sizePresets().size(), 8u);
    EXPECT_EQ(sizePresets()[6].dimensions, sizePresets()[0].dimensions);
}

TEST(EventViewRules, OverrideSubtitle)
{
    EXPECT_EQ(overrideSubtitle(std::nullopt), QStringLiteral("No override"));
    EXPECT_EQ(overrideSubtitle(QStringLiteral("1200x1800:r")), QStringLiteral("Spoofed to: 1200x1800 (rotated)"));
    EXPECT_EQ(overrideSubtitle(QStringLiteral("2400x1800")), QStringLiteral("Spoofed to: 2400x1800"));
}

TEST(EventViewRules, ExternalSourceCheck)
{
    using A = ExternalSourceCheck;
    struct Case { const char *url, *password; A::Action action; const char *storedUrl, *error; };
    const Case cases[] = {
        {"", "", A::remove, "", ""},
        {"   ", "", A::remove, "", ""},
        {"  https://x.example/api/submissions/poll ", "pw", A::save, "https://x.example/api/submissions/poll", ""},
        {"http://x.example/poll", "pw", A::refuse, "", "URL must use HTTPS"},
        {"HTTPS://x.example/poll", "pw", A::refuse, "", "URL must use HTTPS"},
        {"https://x.example/poll", "", A::refuse, "", "Password is required"},
        {"", "pw", A::refuse, "", "URL must use HTTPS"},
        {"https://x.example/poll", "   ", A::save, "https://x.example/poll", ""},
    };
    for (const Case &c : cases) {
        const auto check = checkExternalSource(QString::fromLatin1(c.url), QString::fromLatin1(c.password));
        EXPECT_EQ(check.action, c.action) << c.url << " / " << c.password;
        EXPECT_EQ(check.error, QString::fromLatin1(c.error)) << c.url;
        if (c.action == A::save)
            EXPECT_EQ(check.url, QString::fromLatin1(c.storedUrl));
    }
}

TEST(EventViewRules, SearchErrorMessage)
{
    EXPECT_EQ(searchErrorMessage(QStringLiteral("No internet connection")),
              QStringLiteral("No internet connection. Please check your network."));
    EXPECT_EQ(searchErrorMessage(QStringLiteral("Session expired. Please log in again.")),
              QStringLiteral("Your session has expired. Please log in again."));
    EXPECT_EQ(searchErrorMessage(QStringLiteral("Server error (500)")), QStringLiteral("Server error. Please try again later."));
    EXPECT_EQ(searchErrorMessage(QStringLiteral("Invalid response from server")),
              QStringLiteral("Failed to load events. Please try again."));
}

TEST(EventViewRules, SelectionAcrossPages)
{
    const auto photo = [](const char *id) { return QVariantMap{{QStringLiteral("id"), QString::fromLatin1(id)}}; };
    const auto ids = [](const QVariantList &list) {
        QStringList out;
        for (const QVariant &v : list)
            out << v.toMap().value(QStringLiteral("id")).toString();
        return out.join(QLatin1Char(','));
    };
    QVariantList selected;
    selected = toggleSelected(selected, photo("a1"));
    selected = toggleSelected(selected, photo("a2"));
    selected = toggleSelected(selected, photo("b1"));  // another page
    EXPECT_EQ(ids(selected), QStringLiteral("a1,a2,b1"));
    selected = toggleSelected(selected, photo("a1"));
    EXPECT_EQ(ids(selected), QStringLiteral("a2,b1"));
    const QVariantList pageA{photo("a1"), photo("a2"), photo("a3")};
    EXPECT_EQ(ids(deselectPhotos(selected, pageA)), QStringLiteral("b1"));
}
