/*
 * Works out what the event views show, in two layers. The free functions in eventrules compute
 * plain answers from their arguments alone, and the EventViewRules methods below turn those
 * answers into the variant types that QML reads. No state is kept between calls: the shared data
 * are constant tables, and the system clock is read just where the caller gives no time of its
 * own. Some tables are tied to other code by position or by text, namely the size presets, the
 * sync limits and the two lists of enum names.
 */
#include "screens/event_view_rules.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>
#include <limits>

namespace halvex {

namespace eventrules {

const std::vector<int> &perPageChoices()
{
    static const std::vector<int> choices{10, 25, 50, 75, 100};
    return choices;
}

// Adding perPage - 1 before the integer division rounds up: 101 items at 25 a page give (101 + 24)
// / 25 = 5.
int pageCount(int total, int perPage)
{
    if (total <= 0 || perPage <= 0)
        return 0;
    return (total + perPage - 1) / perPage;
}

// Up to 7 pages are listed in full. Above that the result is the first page, a window of five
// around the current one and the last page, with a gap where pages are left out. Page 10 of 20
// gives 0, gap, 8 to 12, gap, 19.
std::vector<std::optional<int>> compactPages(int page, int n)
{
    std::vector<std::optional<int>> result;
    if (n <= 7) {
        for (int i = 0; i < n; ++i)
            result.emplace_back(i);
        return result;
    }
    // The window starts two before the current page but is held between 1 and n - 6, so it
    // overlaps neither the first nor the last page. With n = 20, page 0 gives start 1 and page 19
    // gives start 14, whose end 18 touches the last index 19.
    const int start = std::max(1, std::min(page - 2, std::max(n - 6, 1)));
    const int end = start + 4;
    result.emplace_back(0);
    if (start > 1)
        result.emplace_back(std::nullopt);
    for (int i = start; i <= end; ++i)
        result.emplace_back(i);
    if (end < n - 2)
        result.emplace_back(std::nullopt);
    result.emplace_back(n - 1);
    return result;
}

// With 120 items, page 11 at 10 per page becomes page 2 at 50 per page, since there are 3 pages.
// No items make the count 0 and the inner result -1, which the outer max lifts to page 0.
int pageAfterPerPageChange(int total, int page, int newPerPage)
{
    return std::max(0, std::min(page, pageCount(total, newPerPage) - 1));
}

// The limits are tested from small to large, so each branch relies on the earlier ones having
// failed. A negative age, from a photo time ahead of the clock, falls into the first branch and
// reads "a moment ago".
QString relativeAge(qint64 elapsedMs)
{
    const double s = static_cast<double>(elapsedMs) / 1000.0;
    const double m = s / 60.0;
    const double h = m / 60.0;
    const double d = h / 24.0;
    const double y = d / 365.0;
    // Rounds to the nearest whole number, halves up for these positive values. The 90 second limit
    // therefore starts at "2 minutes" (1.5 rounded), and 44.6 minutes reads "45 minutes".
    const auto whole = [](double v) { return QString::number(static_cast<qint64>(std::round(v))); };
    QString phrase;
    if (s < 45)
        phrase = QStringLiteral("a moment");
    else if (s < 90)
        phrase = QStringLiteral("a minute");
    else if (m < 45)
        phrase = whole(m) + QStringLiteral(" minutes");
    else if (m < 90)
        phrase = QStringLiteral("about an hour");
    else if (h < 24)
        phrase = whole(h) + QStringLiteral(" hours");
    else if (h < 48)
        phrase = QStringLiteral("a day");
    else if (d < 30)
        phrase = whole(d) + QStringLiteral(" days");
    else if (d < 60)
        phrase = QStringLiteral("about a month");
    else if (d < 365)
        phrase = whole(d / 30.0) + QStringLiteral(" months");
    else if (y < 2)
        phrase = QStringLiteral("about a year");
    else
        phrase = whole(y) + QStringLiteral(" years");
    return phrase + QStringLiteral(" ago");
}

QString formatPrintTimestamp(qint64 micros, qint64 nowMicros)
{
    constexpr qint64 day = 86'400'000'000LL;
    // Counts full 24-hour spans between the two times, not calendar dates: 23 hours give 0 and 25
    // hours give 1.
    const qint64 days = (nowMicros - micros) / day;
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(micros / 1000).toLocalTime();
    const QString clock = time.toString(QStringLiteral("HH:mm"));
    if (days == 0)
        return QStringLiteral("Today at ") + clock;
    if (days == 1)
        return QStringLiteral("Yesterday at ") + clock;
    const QDate date = time.date();
    return QStringLiteral("%1/%2/%3 at %4").arg(date.month()).arg(date.day()).arg(date.year()).arg(clock);
}

// An empty text and one too large for 64 bits both fail the conversion and cancel. Any spelling of
// zero, such as "000", keeps the dialog open.
CopiesAnswer readCopies(const QString &digits)
{
    bool ok = false;
    const qint64 value = digits.toLongLong(&ok, 10);
    if (digits.isEmpty() || !ok)
        return {CopiesAnswer::cancel, 0};
    if (value == 0)
        return {CopiesAnswer::stay, 0};
    return {CopiesAnswer::print, value};
}

// The position in this list is the preset number that spoofResult takes, so reordering changes
// what a number means. Dimensions are width x height in pixels: 6 inches at 300 dpi are 1800 and 4
// inches are 1200, hence "1800x1200" for landscape.
const std::vector<SizePreset> &sizePresets()
{
    static const std::vector<SizePreset> presets{
        {QStringLiteral("4x6 @ 300dpi"), QStringLiteral("1800x1200"), QStringLiteral("Standard 4x6 landscape")},
        {QStringLiteral("4x6 Portrait"), QStringLiteral("1200x1800"), QStringLiteral("Standard 4x6 portrait")},
        {QStringLiteral("6x8 @ 300dpi"), QStringLiteral("2400x1800"), QStringLiteral("6x8 landscape")},
        {QStringLiteral("6x8 Portrait"), QStringLiteral("1800x2400"), QStringLiteral("6x8 portrait")},
        {QStringLiteral("5x7 @ 300dpi"), QStringLiteral("2100x1500"), QStringLiteral("5x7 landscape")},
        {QStringLiteral("5x7 Portrait"), QStringLiteral("1500x2100"), QStringLiteral("5x7 portrait")},
        {QStringLiteral("6x4 @ 300dpi"), QStringLiteral("1800x1200"), QStringLiteral("Same as 4x6 landscape")},
        {QStringLiteral("8x6 @ 300dpi"), QStringLiteral("2400x1800"), QStringLiteral("Same as 6x8 landscape")},
    };
    return presets;
}

// Custom input takes precedence: when it is on and a text is missing, the answer is nothing, with
// no fall back to the preset. For example " 1200 " and "1800" with rotation give "1200x1800:r".
std::optional<QString> spoofResult(bool useCustom, std::optional<int> preset, const QString &width,
                                   const QString &height, bool rotate)
{
    const QString turn = rotate ? QStringLiteral(":r") : QString();
    if (useCustom) {
        const QString w = width.trimmed();
        const QString h = height.trimmed();
        if (w.isEmpty() || h.isEmpty())
            return std::nullopt;
        return w + QStringLiteral("x") + h + turn;
    }
    // A preset number outside the list counts as no choice, so it can't index past the end.
    if (preset && *preset >= 0 && *preset < static_cast<int>(sizePresets().size()))
        return sizePresets()[static_cast<size_t>(*preset)].dimensions + turn;
    return std::nullopt;
}

// Reads back the form that spoofResult writes: the two characters ":r" are cut off and shown as
// "(rotated)" instead.
QString overrideSubtitle(const std::optional<QString> &target)
{
    if (!target)
        return QStringLiteral("No override");
    QString shown = *target;
    const bool rotated = shown.endsWith(QStringLiteral(":r"));
    if (rotated)
        shown.chop(2);
    return QStringLiteral("Spoofed to: ") + shown + (rotated ? QStringLiteral(" (rotated)") : QString());
}

// Both fields empty means the source is to be removed. Otherwise the URL is checked before the
// password, so a form wrong in both shows the HTTPS message. The prefix test is case-sensitive,
// and the password is not trimmed, so spaces count as a password.
ExternalSourceCheck checkExternalSource(const QString &url, const QString &password)
{
    const QString trimmed = url.trimmed();
    if (trimmed.isEmpty() && password.isEmpty())
        return {ExternalSourceCheck::remove, trimmed, {}};
    if (!trimmed.startsWith(QStringLiteral("https://"), Qt::CaseSensitive))
        return {ExternalSourceCheck::refuse, trimmed, QStringLiteral("URL must use HTTPS")};
    if (password.isEmpty())
        return {ExternalSourceCheck::refuse, trimmed, QStringLiteral("Password is required")};
    return {ExternalSourceCheck::save, trimmed, {}};
}

// Matches on fragments of the error text, case-sensitive, and the first match wins. Rewording an
// error where it is raised drops it to the general message at the end.
QString searchErrorMessage(const QString &error)
{
    if (error.contains(QStringLiteral("No internet connection")))
        return QStringLiteral("No internet connection. Please check your network.");
    if (error.contains(QStringLiteral("Session expired")))
        return QStringLiteral("Your session has expired. Please log in again.");
    if (error.contains(QStringLiteral("Server error")))
        return QStringLiteral("Server error. Please try again later.");
    return QStringLiteral("Failed to load events. Please try again.");
}

namespace {

// An entry that is no map, or has no id, gives an empty text, so such entries compare equal to one
// another.
QString idOf(const QVariant &photo)
{
    return photo.toMap().value(QStringLiteral("id")).toString();
}

} // namespace

// Compares by id rather than by the whole map, so a photo whose other fields differ is still
// found. Every entry with that id is taken out; the photo is appended just when none was. The
// given list stays as it is and the new one is returned.
QVariantList toggleSelected(const QVariantList &selected, const QVariantMap &photo)
{
    const QString id = photo.value(QStringLiteral("id")).toString();
    QVariantList result;
    bool removed = false;
    for (const QVariant &entry : selected) {
        if (idOf(entry) == id)
            removed = true;
        else
            result.append(entry);
    }
    if (!removed)
        result.append(photo);
    return result;
}

// Removes the photos of one page and keeps those selected on other pages, in their order. Page
// photos that were not selected have no effect.
QVariantList deselectPhotos(const QVariantList &selected, const QVariantList &page)
{
    QStringList ids;
    for (const QVariant &entry : page)
        ids.append(idOf(entry));
    QVariantList result;
    for (const QVariant &entry : selected)
        if (!ids.contains(idOf(entry)))
            result.append(entry);
    return result;
}

} // namespace eventrules

namespace {

// Zero or a negative time stands for the system clock, in milliseconds.
qint64 nowOr(double given)
{
    return given > 0 ? static_cast<qint64>(given) : QDateTime::currentMSecsSinceEpoch();
}

// One start-time choice. The texts are read as Latin-1, so they must stay within that character
// set.
struct SyncLimit {
    const char *value;
    const char *title;
    const char *subtitle;
    qint64 ageSeconds;  // -1: no start time
};

// The value column is the key that syncStartMs looks up, and syncLimits hands the rows out in this
// order. The ages are seconds: 3 hours are 3 * 3600 = 10800.
const SyncLimit syncLimitTable[] = {
    {"now", "Only New", "Start syncing from now, no backfill", 0},
    {"oneHour", "Last Hour", "Download photos from the past hour", 3600},
    {"threeHours", "Last 3 Hours", "Download photos from the past 3 hours", 10800},
    {"sixHours", "Last 6 Hours", "Download photos from the past 6 hours", 21600},
    {"oneDay", "Last 24 Hours", "Download photos from the past day", 86400},
    {"twoDays", "Last 48 Hours", "Download photos from the past 2 days", 172800},
    {"all", "All Images", "Download entire event history (may be slow)", -1},
};

} // namespace

QVariantList EventViewRules::perPageChoices() const
{
    QVariantList list;
    // The namespace is needed here: inside the class the bare name means this method, which would
    // call itself.
    for (int choice : eventrules::perPageChoices())
        list.append(choice);
    return list;
}

QVariantList EventViewRules::sizePresets() const
{
    QVariantList list;
    for (const auto &preset : eventrules::sizePresets())
        list.append(QVariantMap{{QStringLiteral("label"), preset.label},
                                {QStringLiteral("dimensions"), preset.dimensions},
                                {QStringLiteral("description"), preset.description}});
    return list;
}

QVariantList EventViewRules::syncLimits() const
{
    QVariantList list;
    for (const SyncLimit &limit : syncLimitTable)
        list.append(QVariantMap{{QStringLiteral("value"), QString::fromLatin1(limit.value)},
                                {QStringLiteral("title"), QString::fromLatin1(limit.title)},
                                {QStringLiteral("subtitle"), QString::fromLatin1(limit.subtitle)},
                                {QStringLiteral("ageSeconds"), limit.ageSeconds}});
    return list;
}

QVariantList EventViewRules::compactPages(int page, int pageCount) const
{
    QVariantList list;
    // The test asks whether an index is present, not whether it is non-zero, so page 0 isn't taken
    // for a gap. A gap becomes an empty variant and keeps its place in the list.
    for (const auto &entry : eventrules::compactPages(page, pageCount))
        list.append(entry ? QVariant(*entry) : QVariant());
    return list;
}

// A photo 300000 ms before now is 300 s or 5 minutes old and reads "5 minutes ago".
QString EventViewRules::lastPhotoText(double lastPhotoMs, double nowMs) const
{
    return eventrules::relativeAge(nowOr(nowMs) - static_cast<qint64>(lastPhotoMs));
}

QString EventViewRules::formatPrintTimestamp(double micros, double nowMicros) const
{
    // The clock gives milliseconds, so it is multiplied by 1000 to match the microseconds of the
    // argument. Present-day microsecond times, about 1.7e15, lie below 2^53, so a double carries
    // them exactly.
    const qint64 now = nowMicros > 0 ? static_cast<qint64>(nowMicros) : QDateTime::currentMSecsSinceEpoch() * 1000;
    return eventrules::formatPrintTimestamp(static_cast<qint64>(micros), now);
}

QVariantMap EventViewRules::readCopies(const QString &digits) const
{
    const auto answer = eventrules::readCopies(digits);
    // Indexed by CopiesAnswer::Kind, so the order must follow that enum.
    static const char *kinds[] = {"print", "stay", "cancel"};
    return {{QStringLiteral("kind"), QString::fromLatin1(kinds[answer.kind])},
            {QStringLiteral("copies"), answer.copies}};
}

// An empty text can stand for "no answer" because a real answer is never empty: the custom form
// holds at least an "x" and the presets all have dimensions.
QString EventViewRules::spoofResult(bool useCustom, int preset, const QString &width, const QString &height,
                                    bool rotate) const
{
    return eventrules::spoofResult(useCustom, preset >= 0 ? std::optional<int>(preset) : std::nullopt, width, height,
                                   rotate)
        .value_or(QString());
}

QString EventViewRules::overrideSubtitle(const QVariant &target) const
{
    // Undefined, null and empty text from QML all mean that there is no override.
    if (!target.isValid() || target.isNull() || target.toString().isEmpty())
        return eventrules::overrideSubtitle(std::nullopt);
    return eventrules::overrideSubtitle(target.toString());
}

QVariantMap EventViewRules::checkExternalSource(const QString &url, const QString &password) const
{
    const auto check = eventrules::checkExternalSource(url, password);
    // Indexed by ExternalSourceCheck::Action, so the order must follow that enum.
    static const char *actions[] = {"remove", "save", "refuse"};
    return {{QStringLiteral("action"), QString::fromLatin1(actions[check.action])},
            {QStringLiteral("url"), check.url},
            {QStringLiteral("error"), check.error}};
}

// "threeHours" gives now minus 10800 * 1000 ms, and "now" gives the current time itself. An
// unknown value gives the same empty variant as "all", so a caller can't tell the two apart.
QVariant EventViewRules::syncStartMs(const QString &value, double nowMs) const
{
    for (const SyncLimit &limit : syncLimitTable) {
        if (value == QLatin1String(limit.value)) {
            if (limit.ageSeconds < 0)
                return {};
            return static_cast<double>(nowOr(nowMs) - limit.ageSeconds * 1000);
        }
    }
    return {};
}

// Uses the same comparison by id as toggleSelected, so the mark shown agrees with what a toggle
// would do.
bool EventViewRules::isSelected(const QVariantList &selected, const QVariantMap &photo) const
{
    const QString id = photo.value(QStringLiteral("id")).toString();
    return std::any_of(selected.begin(), selected.end(),
                       [&](const QVariant &entry) { return entry.toMap().value(QStringLiteral("id")).toString() == id; });
}

} // namespace halvex
