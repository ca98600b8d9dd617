#pragma once

// The rules of the settings and login views, for QML: each answers from the C++ rule of
// the same name (form_rules.h, manual_device_rules.h, diagnostics_report.h).

#include "widgets/settings/form_rules.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace halvex {

class ViewRules : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;

    /// The login form's error under a field, or "" when it passes.
    Q_INVOKABLE QString loginFieldError(const QString &text, bool isEmailField) const;
    /// The PIN dialog's error line, or "".
    Q_INVOKABLE QString pinInputError(const QString &text) const;
    /// Whether "Save" may close the PIN dialog with the text.
    Q_INVOKABLE bool pinCanBeSaved(const QString &text) const;
    /// The update notice's label, or "" when there is none (published: "" or undefined when absent).
    Q_INVOKABLE QString updateNoticeLabel(const QVariant &published, const QString &currentVersionText) const;

    /// The manual device dialog's error for an address, or "".
    Q_INVOKABLE QString deviceAddressError(const QString &text) const;
    /// { host, port } of a validated address.
    Q_INVOKABLE QVariantMap parseDeviceAddress(const QString &text) const;
    /// The device "Add Device" answers: { id, name, host, port, autoRemove, connection, isLinkLocal }.
    Q_INVOKABLE QVariantMap manualDevice(const QString &text) const;
    /// Addresses suggested for the link-local interfaces of the list.
    Q_INVOKABLE QStringList linkLocalSuggestions(const QVariant &interfaces) const;

    /// "USB", "Ethernet" or "Wi-Fi" for a device.
    Q_INVOKABLE QString connectionLabel(const QVariant &device) const;
    /// "yyyy-MM-dd HH:mm:ss" in local time, or "" for no time.
    Q_INVOKABLE QString formatTime(const QVariant &time) const;
    /// The diagnostics report from the devices controller's values at this moment.
    Q_INVOKABLE QString diagnosticsReport(const QVariant &lastSuccessfulDiscovery, int mdnsAttempts,
                                          int consecutiveFailures, const QVariant &lastError,
                                          const QVariant &interfaces, const QVariant &devices) const;
};

// The hidden debug-mode switch of the version text, one per settings page.
class VersionTaps : public QObject
{
    Q_OBJECT
    QML_ELEMENT
public:
    using QObject::QObject;

    /// One tap now: { kind: "nothing" | "countdown" | "toggle", message, duration }.
    Q_INVOKABLE QVariantMap tap(bool debugOn);
    /// One tap at a given time in milliseconds (tests drive the clock).
    Q_INVOKABLE QVariantMap tapAt(double nowMs, bool debugOn);

private:
    VersionTapCounter m_counter;
};

} // namespace halvex
