#pragma once

// The rules behind the operator's event views: page arithmetic of the pagination bar, the
// relative age of an event's newest photo, the photo selection across pages, the answers
// of the copies and size-override dialogs, the external-source form check and the texts
// that follow from values. The views only show what these answer.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <vector>

namespace halvex {

namespace eventrules {

// The per-page choices of the pagination bar.
[[nodiscard]] const std::vector<int> &perPageChoices();
// ceil(total / perPage); 0 for no items (or a page size below 1).
[[nodiscard]] int pageCount(int total, int perPage);
// The page indexes to show; an empty optional is a gap ("…").
[[nodiscard]] std::vector<std::optional<int>> compactPages(int page, int pageCount);
// The page shown after switching to newPerPage: the current one, kept within the new count.
[[nodiscard]] int pageAfterPerPageChange(int total, int page, int newPerPage);

// "5 minutes ago" from the elapsed milliseconds between the newest photo and now.
[[nodiscard]] QString relativeAge(qint64 elapsedMs);

// "Today at 09:05", "Yesterday at 23:10" or "3/7/2025 at 14:00" for a time in microseconds.
[[nodiscard]] QString formatPrintTimestamp(qint64 micros, qint64 nowMicros);

// What the operator copies dialog does with "Print": copies > 0 prints; 0 stays open;
// nothing (empty or too long a number) closes as "Cancel".
struct CopiesAnswer {
    enum Kind { print, stay, cancel } kind = cancel;
    qint64 copies = 0;
};
[[nodiscard]] CopiesAnswer readCopies(const QString &digits);

// One target preset of the size-override picker.
struct SizePreset {
    QString label;
    QString dimensions;
    QString description;
};
[[nodiscard]] const std::vector<SizePreset> &sizePresets();
// The picker's answer: custom "WxH" (both trimmed texts given), else the preset's
// dimensions, each with ":r" when rotated; nothing otherwise.
[[nodiscard]] std::optional<QString> spoofResult(bool useCustom, std::optional<int> preset, const QString &width,
                                                 const QString &height, bool rotate);
// The subtitle of a listed size: "Spoofed to: 1200x1800 (rotated)" or "No override".
[[nodiscard]] QString overrideSubtitle(const std::optional<QString> &target);

// The external-source form's "Save".
struct ExternalSourceCheck {
    enum Action { remove, save, refuse } action = refuse;
    QString url;    // trimmed
    QString error;  // for refuse
};
[[nodiscard]] ExternalSourceCheck checkExternalSource(const QString &url, const QString &password);

// The text shown for a failed event search.
[[nodiscard]] QString searchErrorMessage(const QString &error);

// Selection across pages, by photo id, in selection order.
[[nodiscard]] QVariantList toggleSelected(const QVariantList &selected, const QVariantMap &photo);
[[nodiscard]] QVariantList deselectPhotos(const QVariantList &selected, const QVariantList &page);

} // namespace eventrules

// The rules above as the views call them.
class EventViewRules : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    /// [10, 25, 50, 75, 100]
    Q_PROPERTY(QVariantList perPageChoices READ perPageChoices CONSTANT)
    /// The size presets: [{label, dimensions, description}].
    Q_PROPERTY(QVariantList sizePresets READ sizePresets CONSTANT)
    /// The start-time choices of "Cloud Sync Options": [{value, title, subtitle, ageSeconds}]
    /// (ageSeconds -1 for "All Images").
    Q_PROPERTY(QVariantList syncLimits READ syncLimits CONSTANT)

public:
    using QObject::QObject;

    [[nodiscard]] QVariantList perPageChoices() const;
    [[nodiscard]] QVariantList sizePresets() const;
    [[nodiscard]] QVariantList syncLimits() const;

    Q_INVOKABLE int pageCount(int total, int perPage) const { return eventrules::pageCount(total, perPage); }
    // Page indexes, null for a gap.
    Q_INVOKABLE QVariantList compactPages(int page, int pageCount) const;
    Q_INVOKABLE int pageAfterPerPageChange(int total, int page, int newPerPage) const
    {
        return eventrules::pageAfterPerPageChange(total, page, newPerPage);
    }
    // The "Last Photo" text of a time in milliseconds since the epoch (now when nowMs is 0).
    Q_INVOKABLE QString lastPhotoText(double lastPhotoMs, double nowMs = 0) const;
    Q_INVOKABLE QString formatPrintTimestamp(double micros, double nowMicros = 0) const;
    // {kind: "print"|"stay"|"cancel", copies}
    Q_INVOKABLE QVariantMap readCopies(const QString &digits) const;
    // The picker's answer, or "" for none (preset -1 for none chosen).
    Q_INVOKABLE QString spoofResult(bool useCustom, int preset, const QString &width, const QString &height,
                                    bool rotate) const;
    Q_INVOKABLE QString overrideSubtitle(const QVariant &target) const;
    // {action: "remove"|"save"|"refuse", url, error}
    Q_INVOKABLE QVariantMap checkExternalSource(const QString &url, const QString &password) const;
    Q_INVOKABLE QString searchErrorMessage(const QString &error) const { return eventrules::searchErrorMessage(error); }
    // The start time of a sync choice as milliseconds since the epoch; null for "All Images".
    Q_INVOKABLE QVariant syncStartMs(const QString &value, double nowMs = 0) const;

    Q_INVOKABLE QVariantList toggleSelected(const QVariantList &selected, const QVariantMap &photo) const
    {
        return eventrules::toggleSelected(selected, photo);
    }
    Q_INVOKABLE QVariantList deselectPhotos(const QVariantList &selected, const QVariantList &page) const
    {
        return eventrules::deselectPhotos(selected, page);
    }
    Q_INVOKABLE bool isSelected(const QVariantList &selected, const QVariantMap &photo) const;
};

} // namespace halvex
