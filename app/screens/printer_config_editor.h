#pragma once

// The edit buffer of the printer configuration screen: one printer's driver sizes, which
// size-mode pairs are switched off, the option map of every size and mode and the two
// auto-rotate flags, each beside the state last loaded from or saved to the printer stores.
// Only saveChanges writes the stores, in one transaction. Also the screen's file and
// reset operations: export, import and the reset to the remote configuration's defaults.
//
// Size-mode key: "<page size>/<mode>"; printer record key: "<printer>/<page size>/<mode>".

#include "db/database.h"
#include "models/margin_config.h"
#include "models/print_types.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <vector>

namespace halvex {

class PrintController;
class RemoteConfig;

namespace printer_setup {

// Option keywords of the quick settings box, and those never shown.
[[nodiscard]] const QStringList &quickOptionKeywords();
[[nodiscard]] const QStringList &hiddenOptionKeywords();

// Both absent, or the same number of entries with equal values under every key (the order
// of the entries does not matter).
[[nodiscard]] bool optionMapsEqual(const db::Json *a, const db::Json *b);

// The choice a dropdown shows: the map's entry (as text) when it is one of the choices, else
// the default when that is one, else none (empty).
[[nodiscard]] QString shownChoice(const db::Json &options, const PrinterOption &option);
// A copy with the keyword set to the value, or removed for an empty value.
[[nodiscard]] db::Json withOption(const db::Json &options, const QString &keyword, const QString &value);
// The configuration the margin editor opens with. Throws MarginConfigFormatError when a
// millimetre entry is no number.
[[nodiscard]] MarginConfig marginsOf(const db::Json &options);
// A copy with the editor's result written in: every set field as its option text; the page
// margins and bleeds removed when unset or below 0.05 mm; the scale and offsets kept when unset.
[[nodiscard]] db::Json withMargins(const db::Json &options, const MarginConfig &result);

// "<page size>/<mode>"
[[nodiscard]] QString sizeModeKey(const QString &pageSize, PrintMode mode);

} // namespace printer_setup

class PrinterConfigEditor : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    /// The printer being configured (its name keys every record).
    Q_PROPERTY(QString printerName READ printerName WRITE setPrinterName NOTIFY printerNameChanged)
    /// The print controller whose print sizes follow a save.
    Q_PROPERTY(QObject *printController READ printController WRITE setPrintController NOTIFY dependenciesChanged)
    /// The open database (the provider "database") that loads read and saves write.
    Q_PROPERTY(QObject *database READ databaseObject WRITE setDatabaseObject NOTIFY dependenciesChanged)
    /// The remote configuration that the reset reads.
    Q_PROPERTY(QObject *remoteConfig READ remoteConfigObject WRITE setRemoteConfigObject NOTIFY dependenciesChanged)

    /// The driver's sizes in driver order: {displayName, pageSize, width, height}.
    Q_PROPERTY(QVariantList sizes READ sizesVariant NOTIFY bufferChanged)
    /// The page-size keyword of the size shown in the configuration panel; empty for none.
    Q_PROPERTY(QString selectedPageSize READ selectedPageSize NOTIFY selectionChanged)
    /// That size as {displayName, pageSize, width, height}, or an empty map.
    Q_PROPERTY(QVariantMap selectedSize READ selectedSizeVariant NOTIFY selectionChanged)
    /// "normal" or "strip".
    Q_PROPERTY(QString selectedMode READ selectedModeName NOTIFY selectionChanged)
    /// The size-mode keys switched off, in the order they were switched off.
    Q_PROPERTY(QStringList disabledKeys READ disabledKeys NOTIFY bufferChanged)
    Q_PROPERTY(bool rotateLandscape READ rotateLandscape WRITE setRotateLandscape NOTIFY bufferChanged)
    Q_PROPERTY(bool rotatePortrait READ rotatePortrait WRITE setRotatePortrait NOTIFY bufferChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY loadingChanged)
    /// Why the last load failed; empty when it did not.
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY loadingChanged)
    /// Counts the loads that ended; views keyed to a load rebuild when it changes.
    Q_PROPERTY(int loadGeneration READ loadGeneration NOTIFY loadingChanged)
    Q_PROPERTY(bool hasUnsavedChanges READ hasUnsavedChanges NOTIFY bufferChanged)
    /// Record keys of changed option maps, then size-mode keys switched off, then switched on.
    Q_PROPERTY(QStringList modifiedSizeKeys READ modifiedSizeKeys NOTIFY bufferChanged)
    /// The unsaved changes the footer counts: the modified size keys and each moved rotate switch.
    Q_PROPERTY(int changeCount READ changeCount NOTIFY bufferChanged)
    /// The proposed export file name: "<printer>-<platform>.pcfg".
    Q_PROPERTY(QString exportFileName READ exportFileName NOTIFY printerNameChanged)
public:
    explicit PrinterConfigEditor(QObject *parent = nullptr);
    ~PrinterConfigEditor() override;

    // For C++ users: the database and remote configuration directly.
    void setDatabase(std::shared_ptr<db::Database> database) { m_db = std::move(database); }
    void setRemoteConfig(std::shared_ptr<RemoteConfig> remoteConfig);

    [[nodiscard]] QString printerName() const { return m_printerName; }
    void setPrinterName(const QString &name);
    [[nodiscard]] QObject *printController() const;
    void setPrintController(QObject *controller);
    [[nodiscard]] QObject *databaseObject() const;
    void setDatabaseObject(QObject *database);
    [[nodiscard]] QObject *remoteConfigObject() const;
    void setRemoteConfigObject(QObject *remoteConfig);

    [[nodiscard]] QVariantList sizesVariant() const;
    [[nodiscard]] QString selectedPageSize() const { return m_selectedPageSize; }
    [[nodiscard]] QVariantMap selectedSizeVariant() const;
    [[nodiscard]] PrintMode selectedMode() const { return m_selectedMode; }
    [[nodiscard]] QString selectedModeName() const { return nameOf(m_selectedMode); }
    [[nodiscard]] QStringList disabledKeys() const { return m_disabledKeys; }
    [[nodiscard]] bool rotateLandscape() const { return m_rotateLandscape; }
    [[nodiscard]] bool rotatePortrait() const { return m_rotatePortrait; }
    void setRotateLandscape(bool value);
    void setRotatePortrait(bool value);
    [[nodiscard]] bool isLoading() const { return m_isLoading; }
    [[nodiscard]] QString errorMessage() const { return m_errorMessage.value_or(QString()); }
    [[nodiscard]] int loadGeneration() const { return m_loadGeneration; }
    [[nodiscard]] bool hasUnsavedChanges() const;
    [[nodiscard]] QStringList modifiedSizeKeys() const;
    [[nodiscard]] int changeCount() const;
    [[nodiscard]] QString exportFileName() const;

    // The option map of a size and mode as the buffer holds it (an empty object when none).
    [[nodiscard]] db::Json options(const QString &pageSize, PrintMode mode) const;
    void setOptions(const QString &pageSize, PrintMode mode, db::Json options);

    // --- what the screen and its panels call --------------------------------------------

    // Reads the sizes and the stores into the buffer (unsaved edits are lost).
    Q_INVOKABLE void load();
    QCoro::Task<void> loadData();

    Q_INVOKABLE void selectSize(const QString &pageSize, const QString &mode);
    // Switches the size and mode on (enabled) or off.
    Q_INVOKABLE void toggleSize(const QString &pageSize, const QString &mode, bool enabled);
    Q_INVOKABLE bool isDisabled(const QString &pageSize, const QString &mode) const;
    // Whether the pair's options or its enabled state differ from the stores.
    Q_INVOKABLE bool isModified(const QString &pageSize, const QString &mode) const;
    // The number of pairs not switched off (pairs of keys the driver does not list don't count).
    Q_INVOKABLE int enabledCount() const;

    // The pair's option map for QML (values as the buffer holds them).
    Q_INVOKABLE QVariantMap optionsFor(const QString &pageSize, const QString &mode) const;
    // What the dropdown of a driver option shows for the pair.
    Q_INVOKABLE QString shownChoice(const QString &pageSize, const QString &mode, const QString &keyword,
                                    const QStringList &values, const QString &defaultValue) const;
    // A dropdown choice: the keyword set to the value (removed when empty).
    Q_INVOKABLE void setOption(const QString &pageSize, const QString &mode, const QString &keyword,
                               const QString &value);
    // The configuration the margin editor opens with (QML form), or undefined when an entry
    // is unreadable (the editor then does not open).
    Q_INVOKABLE QVariant marginsFor(const QString &pageSize, const QString &mode) const;
    // Writes the margin editor's result into the pair's option map.
    Q_INVOKABLE void applyMargins(const QString &pageSize, const QString &mode, const QVariantMap &result);

    Q_INVOKABLE void discardChanges();
    // Writes what changed, in one transaction; emits saved() afterwards.
    Q_INVOKABLE void saveChanges();
    QCoro::Task<void> save();

    // Writes the stored configuration (not the buffer) to the file; emits exportFinished.
    Q_INVOKABLE void exportConfig(const QString &path);
    // Applies one ".pcfg" file to this printer; emits importFinished.
    Q_INVOKABLE void importFile(const QString &path);
    // Clears the printer's stores and applies the remote configuration's file for it;
    // emits resetFinished.
    Q_INVOKABLE void resetToCdnDefaults();

    // The outcome of an import: the alert's title and text, and whether it was applied.
    struct ImportOutcome {
        QString title;
        QString message;
        bool applied = false;
    };
    QCoro::Task<ImportOutcome> importConfig(QString path);
    // Answers the snack-bar text; throws on failure.
    QCoro::Task<QString> resetToDefaults();
    // Throws on failure.
    QCoro::Task<void> exportTo(QString path);

Q_SIGNALS:
    void printerNameChanged();
    void dependenciesChanged();
    void bufferChanged();
    void selectionChanged();
    void loadingChanged();
    void saved();
    // ok false: message is the alert text.
    void exportFinished(bool ok, const QString &message);
    void importFinished(const QString &path, const QString &title, const QString &message, bool applied);
    // ok: message is the snack-bar text; else the alert text.
    void resetFinished(bool ok, const QString &message);

private:
    [[nodiscard]] QString recordKeyOf(const QString &pageSize, PrintMode mode) const;
    [[nodiscard]] std::shared_ptr<db::Database> database() const;
    [[nodiscard]] const PrintSize *findSize(const QString &pageSize) const;
    void setLoading(bool loading);

    QString m_printerName;
    QPointer<PrintController> m_printController;
    std::shared_ptr<db::Database> m_db;
    QPointer<QObject> m_databaseObject;
    // The provider scope owns the views' remote configuration; C++ users may hand one over.
    QPointer<RemoteConfig> m_remoteConfig;
    std::shared_ptr<RemoteConfig> m_ownedRemoteConfig;

    std::vector<PrintSizePtr> m_sizes;
    QString m_selectedPageSize;
    PrintMode m_selectedMode = PrintMode::normal;
    QStringList m_disabledKeys;
    QStringList m_storedDisabledKeys;
    db::Json m_options = db::Json::object();        // record key -> option map, in load order
    db::Json m_storedOptions = db::Json::object();
    bool m_rotateLandscape = false;
    bool m_storedRotateLandscape = false;
    bool m_rotatePortrait = false;
    bool m_storedRotatePortrait = false;
    bool m_isLoading = true;
    std::optional<QString> m_errorMessage;
    int m_loadGeneration = 0;
};

// The driver options of a printer for the size configuration panel, read once.
class PrinterOptionsResource : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString printerName MEMBER m_printerName NOTIFY printerNameChanged)
    /// "loading", "ready" or "failed".
    Q_PROPERTY(QString state READ state NOTIFY changed)
    /// The quick options ("Cutter", "DNPMediaType", "MediaType") in driver order, each
    /// {property, label, defaultValue, values}; options without choices are left out.
    Q_PROPERTY(QVariantList quickOptions READ quickOptions NOTIFY changed)
    /// Every other option that is not hidden ("PageSize", "PageRegion", "Resolution").
    Q_PROPERTY(QVariantList printSettings READ printSettings NOTIFY changed)
public:
    using QObject::QObject;

    [[nodiscard]] QString state() const { return m_state; }
    [[nodiscard]] QVariantList quickOptions() const { return m_quick; }
    [[nodiscard]] QVariantList printSettings() const { return m_settings; }

    // Reads the printer's driver options (once per call).
    Q_INVOKABLE void load();

Q_SIGNALS:
    void printerNameChanged();
    void changed();

private:
    QString m_printerName;
    QString m_state = QStringLiteral("loading");
    QVariantList m_quick;
    QVariantList m_settings;
};

} // namespace halvex
