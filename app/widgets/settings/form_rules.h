#pragma once

// Small rules of the settings and login views: field checks of the login form, the web
// PIN's input rules, the update notice and the hidden debug-mode taps.

#include <QString>

#include <optional>

namespace halvex {

// Whether the text (compared in lower case) has the form of an e-mail address.
[[nodiscard]] bool isEmailAddress(const QString &text);

// The login form's text under a field, or nothing when it passes.
[[nodiscard]] std::optional<QString> loginFieldError(const QString &text, bool isEmailField);

// The PIN dialog's error line for what has been typed so far, or nothing.
[[nodiscard]] std::optional<QString> pinInputError(const QString &text);
// What "Save" closes the dialog with: the empty text, or 4 to 6 digits; nothing keeps it open.
[[nodiscard]] std::optional<QString> pinToSave(const QString &text);

// The update notice's label when the published version text differs from ours.
[[nodiscard]] std::optional<QString> updateNoticeLabel(const std::optional<QString> &published,
                                                       const QString &currentVersionText);

// Five taps on the version text, each at most 2000 ms after the last, switch debug mode.
class VersionTapCounter
{
public:
    enum class Kind { nothing, countdown, toggle };
    struct Outcome {
        Kind kind = Kind::nothing;
        QString message;  // the snack bar's text
        int durationMs = 0;
    };

    // One tap at nowMs (milliseconds), while debug mode is debugOn.
    Outcome tap(qint64 nowMs, bool debugOn);

private:
    std::optional<qint64> m_lastTap;
    int m_count = 0;
};

} // namespace halvex
