/*
 * Decides what the login form, the PIN dialog, the update notice and the version text say. The
 * checks keep no state and answer std::nullopt when there is nothing to show or accept.
 * VersionTapCounter is different: it remembers the last tap's time and a count, so its answer
 * depends on earlier calls.
 */
#include "widgets/settings/form_rules.h"

#include <QRegularExpression>

namespace halvex {

namespace {

// Letters beyond ASCII that an address may hold.
constexpr auto wide = R"([\x{00A0}-\x{D7FF}\x{F900}-\x{FDCF}\x{FDF0}-\x{FFEF}])";

const QRegularExpression &emailPattern()
{
    // The pattern is built on the first call and shared by later ones.
    static const QRegularExpression pattern = [] {
        const QString w = QString::fromLatin1(wide);
        const QString atomChar = QStringLiteral("(?:[a-z0-9!#$%&'*+\\-/=?^_`{|}~]|%1)").arg(w);
        // Dots may only stand singly between atom characters: "a.b" fits, "a..b" and ".a" do not.
        const QString local = QStringLiteral("(?:%1+(?:\\.%1+)*)").arg(atomChar);
        const QString quoted = QStringLiteral("(?:\"(?:[\\x{20}\\x{21}\\x{23}-\\x{5b}\\x{5d}-\\x{7e}]|%1|\\\\[\\x{01}-\\x{7f}])*\")").arg(w);
        const QString alnum = QStringLiteral("(?:[a-z0-9]|%1)").arg(w);
        const QString alpha = QStringLiteral("(?:[a-z]|%1)").arg(w);
        const QString inner = QStringLiteral("(?:[a-z0-9\\-._~]|%1)").arg(w);
        const QString label = QStringLiteral("(?:%1|%1%2*%1)").arg(alnum, inner);
        // Unlike the other labels, the last one must begin and end with a letter, so a domain
        // ending in a digit fails.
        const QString last = QStringLiteral("(?:%1|%1%2*%1)").arg(alpha, inner);
        return QRegularExpression(QStringLiteral("^(?:%1|%2)@(?:%3\\.)+%4$").arg(local, quoted, label, last));
    }();
    return pattern;
}

} // namespace

bool isEmailAddress(const QString &text)
{
    return emailPattern().match(text.toLower()).hasMatch();
}

std::optional<QString> loginFieldError(const QString &text, bool isEmailField)
{
    if (text.trimmed().isEmpty())
        return QStringLiteral("This field cannot be empty.");
    // The untrimmed text is checked, so a space before or after the address fails.
    if (isEmailField && !isEmailAddress(text))
        return QStringLiteral("This field requires a valid email address.");
    return std::nullopt;
}

namespace {
bool onlyDigits(const QString &text)
{
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    return digits.match(text).hasMatch();
}
} // namespace

std::optional<QString> pinInputError(const QString &text)
{
    // Digits are checked before length, so "12a" reports the letter and "123" the length.
    if (!text.isEmpty() && !onlyDigits(text))
        return QStringLiteral("PIN must contain only numbers");
    if (!text.isEmpty() && text.size() < 4)
        return QStringLiteral("PIN must be at least 4 digits");
    return std::nullopt;
}

std::optional<QString> pinToSave(const QString &text)
{
    // The empty text is an accepted answer, so it comes back as a value and not as std::nullopt.
    if (text.isEmpty())
        return text;
    if (text.size() >= 4 && text.size() <= 6 && onlyDigits(text))
        return text;
    return std::nullopt;
}

std::optional<QString> updateNoticeLabel(const std::optional<QString> &published, const QString &currentVersionText)
{
    // Texts are compared for equality, not by version order.
    if (!published || *published == currentVersionText)
        return std::nullopt;
    return QStringLiteral("Update available (v") + *published + QLatin1Char(')');
}

VersionTapCounter::Outcome VersionTapCounter::tap(qint64 nowMs, bool debugOn)
{
    // A gap of exactly 2000 ms continues the run; at 2001 ms this tap counts as the first again.
    if (m_lastTap && nowMs - *m_lastTap > 2000)
        m_count = 0;
    m_lastTap = nowMs;
    ++m_count;
    if (m_count == 5) {
        m_count = 0;
        return {Kind::toggle, debugOn ? QStringLiteral("Debug mode disabled") : QStringLiteral("Debug mode enabled"),
                2000};
    }
    // The first tap stays silent; taps 2, 3 and 4 announce 3, 2 and 1 more.
    if (m_count >= 2) {
        return {Kind::countdown,
                QString::number(5 - m_count) + QStringLiteral(" more taps to ") +
                    (debugOn ? QStringLiteral("disable") : QStringLiteral("enable")) + QStringLiteral(" debug mode"),
                800};
    }
    return {};
}

} // namespace halvex
