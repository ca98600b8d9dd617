/*
 * Gives QML access to the C++ rules by converting arguments to C++ types, calling the rule and
 * converting its answer back. Absence is translated in both directions: undefined or null becomes
 * std::nullopt on the way in, and a std::nullopt text becomes "" on the way out. ViewRules keeps
 * no state, while VersionTaps holds a counter, so its answers depend on the taps before.
 */
#include "widgets/settings/view_rules.h"

#include "widgets/settings/diagnostics_report.h"
#include "widgets/settings/manual_device_rules.h"
#include "widgets/common/view_value_members.h"

#include <QDateTime>
#include <QJSValue>

namespace halvex {

namespace {
// This makes an absent text and an empty one look alike, so it suits only rules where the two mean
// the same to the view.
QString orEmpty(const std::optional<QString> &text)
{
    return text.value_or(QString());
}

// An optional text from QML: undefined, null and "" count as absent.
std::optional<QString> optionalText(const QVariant &value)
{
    // A QML value can arrive wrapped in a QJSValue. It is unwrapped first, so that the checks
    // below see undefined or null and not the wrapper around it.
    QVariant v = value;
    if (v.metaType() == QMetaType::fromType<QJSValue>())
        v = v.value<QJSValue>().toVariant();
    if (!v.isValid() || v.isNull())
        return std::nullopt;
    const QString text = v.toString();
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

// Unwraps as optionalText() does. A value that does not convert to a valid date and time counts as
// absent, so it is shown as no time at all.
std::optional<QDateTime> optionalTime(const QVariant &value)
{
    QVariant v = value;
    if (v.metaType() == QMetaType::fromType<QJSValue>())
        v = v.value<QJSValue>().toVariant();
    if (!v.isValid() || v.isNull())
        return std::nullopt;
    const QDateTime t = v.toDateTime();
    return t.isValid() ? std::optional<QDateTime>(t) : std::nullopt;
}
} // namespace

// The halvex:: prefix is needed in the members that share a rule's name: without it the call would
// find the member itself and not the free function.
QString ViewRules::loginFieldError(const QString &text, bool isEmailField) const
{
    return orEmpty(halvex::loginFieldError(text, isEmailField));
}

QString ViewRules::pinInputError(const QString &text) const
{
    return orEmpty(halvex::pinInputError(text));
}

bool ViewRules::pinCanBeSaved(const QString &text) const
{
    // Asks for a value, not for text, because the empty PIN may be saved and orEmpty() would make
    // it look like a refusal.
    return halvex::pinToSave(text).has_value();
}

QString ViewRules::updateNoticeLabel(const QVariant &published, const QString &currentVersionText) const
{
    return orEmpty(halvex::updateNoticeLabel(optionalText(published), currentVersionText));
}

QString ViewRules::deviceAddressError(const QString &text) const
{
    return orEmpty(validateDeviceAddress(text));
}

QVariantMap ViewRules::parseDeviceAddress(const QString &text) const
{
    const auto [host, port] = halvex::parseDeviceAddress(text);
    return {{QStringLiteral("host"), host}, {QStringLiteral("port"), port}};
}

QVariantMap ViewRules::manualDevice(const QString &text) const
{
    // Nothing is validated here, so the text should have passed deviceAddressError() before.
    const auto [host, port] = halvex::parseDeviceAddress(text);
    const Device d = halvex::manualDevice(host, port);
    // QML looks these keys up by name at run time, so renaming one breaks its readers without a
    // compile error.
    return {{QStringLiteral("id"), d.id},           {QStringLiteral("name"), d.name},
            {QStringLiteral("host"), d.host},       {QStringLiteral("port"), d.port},
            {QStringLiteral("autoRemove"), d.autoRemove}, {QStringLiteral("connection"), nameOf(d.connection)},
            {QStringLiteral("isLinkLocal"), d.isLinkLocal}};
}

QStringList ViewRules::linkLocalSuggestions(const QVariant &interfaces) const
{
    QList<NetworkInterfaceInfo> list;
    // Order is kept, and the suggestions follow it.
    for (const QVariant &v : listFromQml(interfaces))
        list << interfaceFromQml(v);
    return halvex::linkLocalSuggestions(list);
}

QString ViewRules::connectionLabel(const QVariant &device) const
{
    return deviceConnectionLabel(deviceFromQml(device));
}

QString ViewRules::formatTime(const QVariant &time) const
{
    const auto t = optionalTime(time);
    return t ? formatDiagnosticsTime(*t) : QString();
}

QString ViewRules::diagnosticsReport(const QVariant &lastSuccessfulDiscovery, int mdnsAttempts,
                                     int consecutiveFailures, const QVariant &lastError, const QVariant &interfaces,
                                     const QVariant &devices) const
{
    // The snapshot is built afresh from the arguments on each call. The clock and the platform are
    // read here, which leaves buildDiagnosticsReport() without hidden inputs.
    DiscoveryDiagnostics state;
    state.lastSuccessfulDiscovery = optionalTime(lastSuccessfulDiscovery);
    state.mdnsAttempts = mdnsAttempts;
    state.consecutiveFailures = consecutiveFailures;
    // An empty text becomes absent, so the report leaves out its "Last Error: " line instead of
    // printing it blank.
    state.lastError = optionalText(lastError);
    for (const QVariant &v : listFromQml(interfaces))
        state.interfaces << interfaceFromQml(v);
    for (const QVariant &v : listFromQml(devices))
        state.devices << deviceFromQml(v);
    return buildDiagnosticsReport(state, QDateTime::currentDateTime(), diagnosticsPlatform());
}

QVariantMap VersionTaps::tap(bool debugOn)
{
    // Milliseconds since the epoch are far below 2^53, so passing them as a double loses nothing.
    return tapAt(double(QDateTime::currentMSecsSinceEpoch()), debugOn);
}

QVariantMap VersionTaps::tapAt(double nowMs, bool debugOn)
{
    // tap() ends up here too, so both share one count and their times must come from the same
    // clock.
    const auto outcome = m_counter.tap(qint64(nowMs), debugOn);
    // The kind goes to QML as text. With debugOn false, a second tap 500 ms after the first gives
    // "countdown", "3 more taps to enable debug mode" and 800.
    const QString kind = outcome.kind == VersionTapCounter::Kind::toggle      ? QStringLiteral("toggle")
                         : outcome.kind == VersionTapCounter::Kind::countdown ? QStringLiteral("countdown")
                                                                              : QStringLiteral("nothing");
    return {{QStringLiteral("kind"), kind},
            {QStringLiteral("message"), outcome.message},
            {QStringLiteral("duration"), outcome.durationMs}};
}

} // namespace halvex
