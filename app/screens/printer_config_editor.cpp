/*
 * Keeps an editable buffer of one printer's settings (option records per size and mode, disabled
 * sizes, two rotate switches) beside a copy of what is stored, and derives unsaved changes by
 * comparing the two. loadData fills both from the printer and the database, edits touch the buffer
 * alone, save writes the differences in one transaction and then moves the stored copy forward,
 * and discardChanges copies it back. The printer name and the database must be set before loading.
 * Export, import and reset go through the printing back-end; their void wrappers start a detached
 * coroutine and report by signal if the editor still exists. PrinterOptionsResource separately
 * fetches the driver's options and sorts them for display.
 */
#include "screens/printer_config_editor.h"

#include "printing/print_controller.h"
#include "widgets/common/database_handle.h"
#include "models/number_format.h"
#include "platform/async.h"
#include "platform/log.h"
#include "printing/printer_config.h"
#include "printing/printers.h"
#include "services/remote_config.h"
#include "widgets/printer_setup/print_preview_geometry.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <cmath>

namespace halvex {

namespace printer_setup {

// Driver options whose keyword equals one of these go to the quick list in
// PrinterOptionsResource::load; the remaining shown ones go to the settings list.
const QStringList &quickOptionKeywords()
{
    static const QStringList keywords{QStringLiteral("Cutter"), QStringLiteral("DNPMediaType"),
                                      QStringLiteral("MediaType")};
    return keywords;
}

// PrinterOptionsResource::load leaves these out of both of its lists. They are matched by the
// whole keyword, not by a part of it.
const QStringList &hiddenOptionKeywords()
{
    static const QStringList keywords{QStringLiteral("PageSize"), QStringLiteral("PageRegion"),
                                      QStringLiteral("Resolution")};
    return keywords;
}

// A null pointer means that there is no record. Two missing records are equal, but a missing
// record and an empty object are not, which is why loadData puts an empty object in place of each
// missing one.
bool optionMapsEqual(const db::Json *a, const db::Json *b)
{
    if (!a || !b)
        return !a && !b;
    if (!a->is_object() || !b->is_object())
        return *a == *b;
    if (a->size() != b->size())
        return false;
    // The sizes are equal at this point, so finding every member of a in b with the same value is
    // enough; b can't hold an extra one.
    for (auto it = a->begin(); it != a->end(); ++it) {
        const auto other = b->find(it.key());
        if (other == b->end() || !(*other == it.value()))
            return false;
    }
    return true;
}

namespace {

// The text form of an option value as the driver options and the margin keys read it.
std::optional<QString> _textOf(const db::Json &value)
{
    // A null has no text, so shownChoice treats it like a missing option and goes on to the
    // default.
    if (value.is_null())
        return std::nullopt;
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    // Tested before the floating-point case, so a stored 2 reads "2" whatever formatDouble does
    // with whole numbers.
    if (value.is_number_integer())
        return QString::number(value.get<qint64>());
    if (value.is_number_float())
        return formatDouble(value.get<double>());
    // What is left, such as a boolean or a list, is given as its JSON text, for example "true".
    return QString::fromStdString(value.dump());
}

} // namespace

// The stored value is shown just when the driver offers it, then the default under the same
// condition, else an empty text. With "Matte" and "Luster" on offer and "Matte" as default, a
// stored "Glossy" shows as "Matte", while the stored value itself stays unchanged.
QString shownChoice(const db::Json &options, const PrinterOption &option)
{
    if (options.is_object()) {
        const auto it = options.find(option.property.toStdString());
        if (it != options.end()) {
            const auto text = _textOf(*it);
            if (text && option.values.contains(*text))
                return *text;
        }
    }
    return option.values.contains(option.defaultValue) ? option.defaultValue : QString();
}

// Returns a changed copy. An empty value removes the keyword instead of storing an empty text, so
// adding an option and clearing it again gives a map equal to the original.
db::Json withOption(const db::Json &options, const QString &keyword, const QString &value)
{
    db::Json copy = options.is_object() ? options : db::Json::object();
    if (value.isEmpty())
        copy.erase(keyword.toStdString());
    else
        copy[keyword.toStdString()] = value.toStdString();
    return copy;
}

// Anything but an object is read as an empty set of options. The conversion may throw on values it
// can't read; marginsFor catches that.
MarginConfig marginsOf(const db::Json &options)
{
    return MarginConfig::fromUnixOptionsMap(options.is_object() ? options : db::Json::object());
}

// Lays the margins over the existing options, so driver choices under other keys survive.
db::Json withMargins(const db::Json &options, const MarginConfig &result)
{
    db::Json copy = options.is_object() ? options : db::Json::object();
    for (const auto &[key, text] : result.toUnixOptionsMap())
        copy[key.toStdString()] = text.toStdString();
    // A page margin or bleed of (nearly) nothing is no entry at all.
    const std::pair<const char *, std::optional<double>> removable[] = {
        {"page-top", result.topMm},
        {"page-bottom", result.bottomMm},
        {"page-left", result.leftMm},
        {"page-right", result.rightMm},
        {"bleed-horizontal", result.bleedHorizontalMm},
        {"bleed-vertical", result.bleedVerticalMm},
    };
    // Must run after the loop that writes the texts, since it takes out entries that loop may have
    // put in or that the old options already held. An unset value or one within 0.05 mm of zero is
    // erased: 0.04 goes, 0.1 stays, and so does -0.2 because the absolute value is compared.
    for (const auto &[key, value] : removable) {
        if (!value || std::abs(*value) < 0.05)
            copy.erase(key);
    }
    return copy;
}

// The key of a size and mode in the disabled list. It leaves out the printer, because that list is
// stored under the printer's name; the option records use recordKeyOf instead.
QString sizeModeKey(const QString &pageSize, PrintMode mode)
{
    return pageSize + QLatin1Char('/') + nameOf(mode);
}

} // namespace printer_setup

using namespace printer_setup;

namespace {

QString _errorText(const std::exception &e)
{
    return QString::fromUtf8(e.what());
}

QVariantMap _sizeVariant(const PrintSize &size)
{
    return {{QStringLiteral("displayName"), size.displayName},
            {QStringLiteral("pageSize"), size.pageSize},
            {QStringLiteral("width"), size.width},
            {QStringLiteral("height"), size.height}};
}

// An unknown mode name counts as normal.
PrintMode _mode(const QString &name)
{
    return printModeFromName(name).value_or(PrintMode::normal);
}

// Compares without regard to order, so disabling a size again after enabling it, which moves its
// key to the end, is no change. Comparing sizes and then one direction works because the lists
// hold no duplicates: loadData and toggleSize both keep them out.
bool _sameSet(const QStringList &a, const QStringList &b)
{
    if (a.size() != b.size())
        return false;
    for (const QString &k : a) {
        if (!b.contains(k))
            return false;
    }
    return true;
}

// Goes through JSON text to get from one JSON library to the other. A value that is no object
// comes out as an empty map.
QVariant _toVariant(const db::Json &json)
{
    return QVariant::fromValue(QJsonDocument::fromJson(QByteArray::fromStdString(json.dump())).object().toVariantMap());
}

} // namespace

PrinterConfigEditor::PrinterConfigEditor(QObject *parent)
    : QObject(parent)
{
}

PrinterConfigEditor::~PrinterConfigEditor() = default;

// Sets the name without reading anything. The buffer still holds records keyed by the earlier name
// until load() has run for the new one.
void PrinterConfigEditor::setPrinterName(const QString &name)
{
    if (m_printerName == name)
        return;
    m_printerName = name;
    Q_EMIT printerNameChanged();
}

QObject *PrinterConfigEditor::printController() const
{
    return m_printController.data();
}

// An object of another type becomes null here, and save() then skips starting the controller's
// size lookup.
void PrinterConfigEditor::setPrintController(QObject *controller)
{
    m_printController = qobject_cast<PrintController *>(controller);
    Q_EMIT dependenciesChanged();
}

QObject *PrinterConfigEditor::databaseObject() const
{
    return m_databaseObject.data();
}

// The database is taken out of the handle once, at this point. A null or an object of another type
// clears it, after which database() throws.
void PrinterConfigEditor::setDatabaseObject(QObject *database)
{
    m_databaseObject = database;
    auto *handle = qobject_cast<DatabaseHandle *>(database);
    m_db = handle ? handle->database() : nullptr;
    Q_EMIT dependenciesChanged();
}

QObject *PrinterConfigEditor::remoteConfigObject() const
{
    return m_remoteConfig.data();
}

// This object stays owned by the caller. Ownership that setRemoteConfig took of an earlier one is
// given up.
void PrinterConfigEditor::setRemoteConfigObject(QObject *remoteConfig)
{
    m_remoteConfig = qobject_cast<RemoteConfig *>(remoteConfig);
    m_ownedRemoteConfig.reset();
    Q_EMIT dependenciesChanged();
}

// Unlike the setter for a plain object, this one shares ownership, so the configuration lives at
// least as long as the editor holds it.
void PrinterConfigEditor::setRemoteConfig(std::shared_ptr<RemoteConfig> remoteConfig)
{
    m_ownedRemoteConfig = std::move(remoteConfig);
    m_remoteConfig = m_ownedRemoteConfig.get();
    Q_EMIT dependenciesChanged();
}

// Throws rather than returning null, so that a missing database reaches the user through the same
// error handling as a failed read or write.
std::shared_ptr<db::Database> PrinterConfigEditor::database() const
{
    if (m_db)
        return m_db;
    throw db::DatabaseError("no database");
}

QVariantList PrinterConfigEditor::sizesVariant() const
{
    QVariantList list;
    for (const PrintSizePtr &size : m_sizes)
        list.append(_sizeVariant(*size));
    return list;
}

// The pointer is borrowed from m_sizes; don't keep it across a load, which replaces that list.
// Null when no size has this name.
const PrintSize *PrinterConfigEditor::findSize(const QString &pageSize) const
{
    for (const PrintSizePtr &size : m_sizes) {
        if (size->pageSize == pageSize)
            return size.get();
    }
    return nullptr;
}

QVariantMap PrinterConfigEditor::selectedSizeVariant() const
{
    const PrintSize *size = findSize(m_selectedPageSize);
    return size ? _sizeVariant(*size) : QVariantMap();
}

// Changes the buffer alone; the stored counterpart moves on load or save, and the difference
// between the two is what counts as unsaved.
void PrinterConfigEditor::setRotateLandscape(bool value)
{
    m_rotateLandscape = value;
    Q_EMIT bufferChanged();
}

void PrinterConfigEditor::setRotatePortrait(bool value)
{
    m_rotatePortrait = value;
    Q_EMIT bufferChanged();
}

// Must give the same key as the one loadData builds from the full size. Here just the printer
// name, the page size and the mode are filled in, so recordKey must not come to depend on other
// fields.
QString PrinterConfigEditor::recordKeyOf(const QString &pageSize, PrintMode mode) const
{
    return recordKey(Printer{.name = m_printerName}, PrintSize{.pageSize = pageSize}, mode);
}

bool PrinterConfigEditor::hasUnsavedChanges() const
{
    if (m_rotateLandscape != m_storedRotateLandscape || m_rotatePortrait != m_storedRotatePortrait)
        return true;
    if (!_sameSet(m_disabledKeys, m_storedDisabledKeys))
        return true;
    // Walking the buffer is enough to find changed records, because editing replaces or adds
    // records and doesn't remove them; a cleared record stays as an empty object.
    for (auto it = m_options.begin(); it != m_options.end(); ++it) {
        const auto stored = m_storedOptions.find(it.key());
        if (!optionMapsEqual(&it.value(), stored == m_storedOptions.end() ? nullptr : &*stored))
            return true;
    }
    return false;
}

// A moved rotate switch is a change too, so the footer never counts 0 beside unsaved edits.
int PrinterConfigEditor::changeCount() const
{
    return int(modifiedSizeKeys().size()) + (m_rotateLandscape != m_storedRotateLandscape ? 1 : 0)
           + (m_rotatePortrait != m_storedRotatePortrait ? 1 : 0);
}

// The list mixes two kinds of key: changed options appear under recordKeyOf, changed disabling
// under sizeModeKey. isModified looks for both.
QStringList PrinterConfigEditor::modifiedSizeKeys() const
{
    QStringList keys;
    for (auto it = m_options.begin(); it != m_options.end(); ++it) {
        const auto stored = m_storedOptions.find(it.key());
        if (!optionMapsEqual(&it.value(), stored == m_storedOptions.end() ? nullptr : &*stored))
            keys.append(QString::fromStdString(it.key()));
    }
    // The two loops together give the sizes whose state was switched: first those newly disabled,
    // then those enabled again.
    for (const QString &k : m_disabledKeys) {
        if (!m_storedDisabledKeys.contains(k))
            keys.append(k);
    }
    for (const QString &k : m_storedDisabledKeys) {
        if (!m_disabledKeys.contains(k))
            keys.append(k);
    }
    return keys;
}

QString PrinterConfigEditor::exportFileName() const
{
    return m_printerName + QLatin1Char('-') + printerConfigPlatform + printerConfigFileExtension;
}

// Gives a copy, so changing it has no effect until it is passed to setOptions. A size without a
// record reads as an empty object.
db::Json PrinterConfigEditor::options(const QString &pageSize, PrintMode mode) const
{
    const auto it = m_options.find(recordKeyOf(pageSize, mode).toStdString());
    return it == m_options.end() ? db::Json::object() : *it;
}

// setOption and applyMargins both end here, which makes this the place where an option edit enters
// the buffer and is announced.
void PrinterConfigEditor::setOptions(const QString &pageSize, PrintMode mode, db::Json options)
{
    m_options[recordKeyOf(pageSize, mode).toStdString()] = std::move(options);
    Q_EMIT bufferChanged();
}

void PrinterConfigEditor::setLoading(bool loading)
{
    m_isLoading = loading;
    // Rises when a load ends, whether it succeeded or not, and not when one starts, so a new value
    // tells that a load has finished.
    if (!loading)
        ++m_loadGeneration;
    Q_EMIT loadingChanged();
}

void PrinterConfigEditor::load()
{
    startDetached(loadData(), QStringLiteral("[PrinterConfigScreen] load: "));
}

// Reads the sizes from the printer and the settings from the database, then replaces the buffer
// and the stored copy together. Failures end in m_errorMessage rather than in an exception to the
// caller.
QCoro::Task<void> PrinterConfigEditor::loadData()
{
    // Becomes null if the editor is destroyed while a co_await is pending; results are put into
    // the members after a test of it.
    QPointer<PrinterConfigEditor> self(this);
    m_errorMessage.reset();
    setLoading(true);
    std::optional<QString> failure;
    try {
        auto &printers = Printers::instance();
        const Printer printer{.name = m_printerName};
        std::vector<PrintSizePtr> sizes = co_await printers.supportedSizes(printer);
        if (!self)
            co_return;
        m_sizes = std::move(sizes);
        // Without sizes there are no records to look up, so this ends as a failure with the
        // earlier buffer left in place.
        if (m_sizes.empty()) {
            failure = QStringLiteral("No print sizes available for this printer.");
        } else {
            const std::shared_ptr<db::Database> db = database();
            const db::Value disabled = co_await db->get(printerDisabledSizesStore, m_printerName);
            QStringList disabledKeys;
            // Anything but a list counts as nothing disabled. Entries that are no text are taken
            // as their JSON text, and duplicates are dropped because _sameSet relies on lists
            // without them.
            if (disabled && disabled->is_array()) {
                for (const db::Json &k : *disabled) {
                    const QString key = k.is_string() ? QString::fromStdString(k.get<std::string>())
                                                      : QString::fromStdString(k.dump());
                    if (!disabledKeys.contains(key))
                        disabledKeys.append(key);
                }
            }
            // Builds a record for each size in both modes, with an empty object where nothing is
            // stored. With that, setting an option and clearing it again compares equal to the
            // stored side; against a missing record it would count as a change.
            db::Json options = db::Json::object();
            for (const PrintSizePtr &size : m_sizes) {
                for (PrintMode mode : {PrintMode::normal, PrintMode::strip}) {
                    const QString key = recordKey(printer, *size, mode);
                    const db::Value record = co_await db->get(printerOptionsStore, key);
                    options[key.toStdString()] = record && record->is_object() ? *record : db::Json::object();
                }
            }
            const db::Value landscape = co_await db->get(printerRotateLandscapeStore, m_printerName);
            const db::Value portrait = co_await db->get(printerRotatePortraitStore, m_printerName);
            if (!self)
                co_return;
            // Buffer and stored copy are set one after the other with no wait between them, so
            // right after a load nothing counts as unsaved.
            m_disabledKeys = disabledKeys;
            m_storedDisabledKeys = disabledKeys;
            m_storedOptions = options;
            // The move must follow the copy into m_storedOptions, since it leaves the local object
            // empty.
            m_options = std::move(options);
            // A load selects the first size in normal mode, whatever was selected before; this
            // includes the load at the end of a reset.
            m_selectedPageSize = m_sizes.front()->pageSize;
            m_selectedMode = PrintMode::normal;
            // A missing record or one that is no boolean means off.
            m_rotateLandscape = m_storedRotateLandscape = landscape && landscape->is_boolean() && landscape->get<bool>();
            m_rotatePortrait = m_storedRotatePortrait = portrait && portrait->is_boolean() && portrait->get<bool>();
        }
    } catch (const std::exception &e) {
        failure = QStringLiteral("Failed to load printer configuration: ") + _errorText(e);
    }
    if (!self)
        co_return;
    m_errorMessage = failure;
    Q_EMIT bufferChanged();
    Q_EMIT selectionChanged();
    // Comes last, so that whoever reacts to the end of loading finds the buffer, the selection and
    // the error text already in place.
    setLoading(false);
}

// The size isn't checked against the list; for an unknown one selectedSizeVariant gives an empty
// map.
void PrinterConfigEditor::selectSize(const QString &pageSize, const QString &mode)
{
    m_selectedPageSize = pageSize;
    m_selectedMode = _mode(mode);
    Q_EMIT selectionChanged();
}

// Disabling adds the key once however often it is called, and enabling removes it. The stored list
// is untouched until save().
void PrinterConfigEditor::toggleSize(const QString &pageSize, const QString &mode, bool enabled)
{
    const QString key = sizeModeKey(pageSize, _mode(mode));
    QStringList copy = m_disabledKeys;
    if (enabled)
        copy.removeAll(key);
    else if (!copy.contains(key))
        copy.append(key);
    m_disabledKeys = copy;
    Q_EMIT bufferChanged();
}

bool PrinterConfigEditor::isDisabled(const QString &pageSize, const QString &mode) const
{
    return m_disabledKeys.contains(sizeModeKey(pageSize, _mode(mode)));
}

bool PrinterConfigEditor::isModified(const QString &pageSize, const QString &mode) const
{
    const QStringList keys = modifiedSizeKeys();
    return keys.contains(sizeModeKey(pageSize, _mode(mode))) || keys.contains(recordKeyOf(pageSize, _mode(mode)));
}

// Counts over the sizes the printer has now rather than subtracting the number of disabled keys,
// because a stored key may belong to a size no longer offered. Three sizes with one of their keys
// disabled give 3 * 2 - 1 = 5.
int PrinterConfigEditor::enabledCount() const
{
    int count = 0;
    for (const PrintSizePtr &size : m_sizes) {
        for (PrintMode mode : {PrintMode::normal, PrintMode::strip}) {
            if (!m_disabledKeys.contains(sizeModeKey(size->pageSize, mode)))
                ++count;
        }
    }
    return count;
}

QVariantMap PrinterConfigEditor::optionsFor(const QString &pageSize, const QString &mode) const
{
    return _toVariant(options(pageSize, _mode(mode))).toMap();
}

QString PrinterConfigEditor::shownChoice(const QString &pageSize, const QString &mode, const QString &keyword,
                                         const QStringList &values, const QString &defaultValue) const
{
    // The view passes the option's values and default back in, so this call needs no new query to
    // the driver. The free function must be named with its namespace, or this method would hide
    // it.
    const PrinterOption option{.property = keyword, .defaultValue = defaultValue, .values = values};
    return printer_setup::shownChoice(options(pageSize, _mode(mode)), option);
}

void PrinterConfigEditor::setOption(const QString &pageSize, const QString &mode, const QString &keyword,
                                    const QString &value)
{
    // Reads the current record, changes one keyword and puts the whole record back, so the other
    // options are kept. An empty value removes the keyword.
    setOptions(pageSize, _mode(mode), withOption(options(pageSize, _mode(mode)), keyword, value));
}

// Margins that can't be read give an empty variant and a log entry, so the view can tell them from
// margins of zero.
QVariant PrinterConfigEditor::marginsFor(const QString &pageSize, const QString &mode) const
{
    try {
        return preview::toVariant(marginsOf(options(pageSize, _mode(mode))));
    } catch (const std::exception &e) {
        log::error(QStringLiteral("[PrinterConfigScreen] margins unreadable: ") + _errorText(e));
        return {};
    }
}

// Replaces the margin entries of the record and keeps its driver options; margins near zero are
// dropped by withMargins.
void PrinterConfigEditor::applyMargins(const QString &pageSize, const QString &mode, const QVariantMap &result)
{
    setOptions(pageSize, _mode(mode), withMargins(options(pageSize, _mode(mode)), preview::marginsFromVariant(result)));
}

// Goes back to the state of the last load or save without reading the database. The selection
// stays where it is.
void PrinterConfigEditor::discardChanges()
{
    m_options = m_storedOptions;
    m_disabledKeys = m_storedDisabledKeys;
    m_rotateLandscape = m_storedRotateLandscape;
    m_rotatePortrait = m_storedRotatePortrait;
    Q_EMIT bufferChanged();
}

void PrinterConfigEditor::saveChanges()
{
    // The editor is passed as a parameter and not captured: parameters are kept in the coroutine's
    // own frame, while captures live in the lambda object, which is gone once this method returns
    // and the coroutine may still be waiting. The other wrappers below do the same.
    auto run = [](QPointer<PrinterConfigEditor> self) -> QCoro::Task<void> {
        try {
            co_await self->save();
        } catch (const std::exception &e) {
            // The buffer stays dirty; nothing was written.
            log::error(QStringLiteral("[PrinterConfigScreen] save failed: ") + _errorText(e));
            co_return;
        }
        if (self)
            Q_EMIT self->saved();
    };
    startDetached(run(QPointer(this)));
}

// Writes just the parts that differ from the stored copy. Throws when there is no database or the
// transaction fails, and in that case the stored copy is not moved forward, so the changes still
// count as unsaved.
QCoro::Task<void> PrinterConfigEditor::save()
{
    QPointer<PrinterConfigEditor> self(this);
    // What is written is what the buffer holds now; edits made while the transaction waits
    // stay unsaved changes.
    const QString printer = m_printerName;
    const db::Json options = m_options;
    const db::Json storedOptions = m_storedOptions;
    const QStringList disabled = m_disabledKeys;
    const bool disabledChanged = !_sameSet(disabled, m_storedDisabledKeys);
    const bool landscape = m_rotateLandscape;
    const bool landscapeChanged = landscape != m_storedRotateLandscape;
    const bool portrait = m_rotatePortrait;
    const bool portraitChanged = portrait != m_storedRotatePortrait;
    const std::shared_ptr<db::Database> db = database();

    // One transaction holds all the parts, so they are stored together or not at all. The lambda
    // may refer to the locals above because this coroutine's frame stays alive while it waits for
    // the transaction.
    co_await db->transaction([&](db::Transaction &txn) {
        // A record that was emptied is written as an empty object rather than removed; loadData
        // reads both the same way.
        for (auto it = options.begin(); it != options.end(); ++it) {
            const auto stored = storedOptions.find(it.key());
            if (!optionMapsEqual(&it.value(), stored == storedOptions.end() ? nullptr : &*stored))
                txn.put(printerOptionsStore, QString::fromStdString(it.key()), it.value());
        }
        // The list is replaced as a whole, and is written empty when the last disabled size was
        // enabled again.
        if (disabledChanged) {
            db::Json list = db::Json::array();
            for (const QString &k : disabled)
                list.push_back(k.toStdString());
            txn.put(printerDisabledSizesStore, printer, list);
        }
        if (landscapeChanged)
            txn.put(printerRotateLandscapeStore, printer, landscape);
        if (portraitChanged)
            txn.put(printerRotatePortraitStore, printer, portrait);
        // Written on each save, even one without other differences. resetToDefaults is what
        // removes this mark.
        txn.put(printerOptionsModifiedStore, printer, true);
    });
    if (!self)
        co_return;
    // Takes over the values that were written, not the present buffer. If an option went from A to
    // B, was saved, and was set to C during the wait, the stored side is now B, the buffer C, and
    // the change to C still counts as unsaved.
    m_storedOptions = options;
    m_storedDisabledKeys = disabled;
    m_storedRotateLandscape = landscape;
    m_storedRotatePortrait = portrait;
    Q_EMIT bufferChanged();
    // Started after the transaction has ended, so whatever it reads from the database already
    // includes this save.
    if (m_printController)
        m_printController->printSizes.start();
}

// The configuration comes from the printing back-end and the buffer isn't passed to it, so edits
// that were not saved are not handed over for export. Throws when the file can't be opened or
// written.
QCoro::Task<void> PrinterConfigEditor::exportTo(QString path)
{
    PrintersPlatform &printers = Printers::instance();
    const Printer printer{.name = m_printerName};
    const db::Json config = co_await printers.exportConfig(printer);
    // QSaveFile writes to a temporary file and puts it in place on commit, so a failure on the way
    // leaves an existing file at this path as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw std::runtime_error(file.errorString().toStdString());
    file.write(encodePrinterConfig(config));
    // An error in the write above also shows up here, because commit fails after a failed write.
    if (!file.commit())
        throw std::runtime_error(file.errorString().toStdString());
}

// Reports the outcome with exportFinished in both cases; the text is either the confirmation or
// the reason of the failure.
void PrinterConfigEditor::exportConfig(const QString &path)
{
    auto run = [](QPointer<PrinterConfigEditor> self, QString path) -> QCoro::Task<void> {
        QString failure;
        bool ok = true;
        try {
            co_await self->exportTo(path);
        } catch (const std::exception &e) {
            ok = false;
            failure = QStringLiteral("Failed to export configuration: ") + _errorText(e);
        }
        if (self)
            Q_EMIT self->exportFinished(ok, ok ? QStringLiteral("Configuration exported") : failure);
    };
    startDetached(run(QPointer(this), path));
}

// Turns failures into a title and a message for the user instead of throwing, which is why
// importFile has no try block. The buffer isn't changed here: after a successful import it shows
// the earlier settings until load() runs.
QCoro::Task<PrinterConfigEditor::ImportOutcome> PrinterConfigEditor::importConfig(QString path)
{
    try {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error(file.errorString().toStdString());
        const QString text = QString::fromUtf8(file.readAll());
        if (text.trimmed().isEmpty())
            co_return ImportOutcome{QStringLiteral("Invalid File"), QStringLiteral("The file is empty.")};
        db::Json config;
        // Parse errors are caught separately, so that a damaged file is named as such rather than
        // as a failure to read.
        try {
            config = db::Json::parse(text.toStdString());
        } catch (const db::Json::parse_error &e) {
            co_return ImportOutcome{QStringLiteral("Invalid File"),
                                    QStringLiteral("The file is not valid JSON: ") + _errorText(e)};
        }
        // Valid JSON can still be a list or a number, such as [1, 2]; that is turned down before
        // it reaches the back-end.
        if (!config.is_object())
            throw PrinterConfigError("the file holds no JSON object");
        PrintersPlatform &printers = Printers::instance();
        const QString printerName = m_printerName;
        // An empty result means the configuration was accepted; otherwise it holds the reason,
        // which is shown as it is.
        const std::optional<QString> refusal = co_await printers.importConfig(printerName, config);
        if (refusal)
            co_return ImportOutcome{QStringLiteral("Error"), *refusal};
        co_return ImportOutcome{QStringLiteral("Success"), QStringLiteral("Printer configuration successfully imported!"),
                                true};
    } catch (const std::exception &e) {
        co_return ImportOutcome{QStringLiteral("Error"), QStringLiteral("Failed to read file: ") + _errorText(e)};
    }
}

void PrinterConfigEditor::importFile(const QString &path)
{
    auto run = [](QPointer<PrinterConfigEditor> self, QString path) -> QCoro::Task<void> {
        const ImportOutcome outcome = co_await self->importConfig(path);
        // The path goes back with the outcome, so the receiver can tell which file it belongs to.
        if (self)
            Q_EMIT self->importFinished(path, outcome.title, outcome.message, outcome.applied);
    };
    startDetached(run(QPointer(this), path));
}

// Works in a fixed order: find a remote configuration for this printer, delete the stored
// settings, import what was found, reload the buffer. Unsaved edits are lost in the reload. The
// returned text says whether a remote configuration was found.
QCoro::Task<QString> PrinterConfigEditor::resetToDefaults()
{
    QPointer<PrinterConfigEditor> self(this);
    const QString printer = m_printerName;
    const std::shared_ptr<db::Database> db = database();

    // The remote file is found before anything is deleted, so that a fetch that fails
    // leaves the printer's configuration as it was.
    std::optional<db::Json> found;
    if (m_remoteConfig) {
        // The value maps a platform name to a list of file names. No entry for this platform is
        // the same as an empty list, while an entry that is no list throws, still before anything
        // is deleted.
        const db::Json configs = m_remoteConfig->get(QStringLiteral("printerConfigs")).value_or(db::Json::object());
        const std::string platform = printerConfigPlatform.toStdString();
        const db::Json files = configs.is_object() && configs.contains(platform) ? configs.at(platform)
                                                                                 : db::Json::array();
        if (!files.is_array())
            throw std::invalid_argument("\"printerConfigs\" for " + platform + " must be a list");
        // Watches the object across the waits below, since it may be destroyed while a file is
        // being fetched; the loop tests it before each fetch.
        const QPointer<RemoteConfig> remote = m_remoteConfig;
        for (const db::Json &entry : files) {
            if (!entry.is_string())
                continue;
            if (!remote)
                throw std::runtime_error("the remote configuration is gone");
            const QString fileName = QString::fromStdString(entry.get<std::string>());
            const std::optional<QString> text = co_await remote->loader(fileName);
            if (!text)
                continue;
            const db::Json config = decodePrinterConfig(text->toUtf8());
            const auto member = config.find("printer");
            // The first file whose "printer" member equals this printer's name is taken and the
            // remaining ones aren't fetched, so the order of the list decides between two files
            // for one printer.
            if (member != config.end() && member->is_string() &&
                QString::fromStdString(member->get<std::string>()) == printer) {
                found = config;
                break;
            }
        }
    }

    // The slash belongs to the prefix: without it, resetting a printer "Lab" would also delete the
    // records of a printer "Lab2".
    const QString prefix = printer + QLatin1Char('/');
    // Clears the stores that save() writes to. Option records are matched by key prefix rather
    // than by the known sizes, so records of sizes the printer no longer offers go too.
    co_await db->transaction([&](db::Transaction &txn) {
        txn.remove(printerOptionsModifiedStore, printer);
        txn.remove(printerDisabledSizesStore, printer);
        txn.remove(printerRotateLandscapeStore, printer);
        txn.remove(printerRotatePortraitStore, printer);
        txn.remove(printerOptionsStore, db::Finder{.filter = db::Filter::test([&](const QString &key, const db::Json &) {
                                                       return key.startsWith(prefix);
                                                   })});
    });
    // Follows the deletion, which would otherwise remove the imported records as well.
    if (found) {
        PrintersPlatform &printers = Printers::instance();
        co_await printers.importConfig(printer, *found);
    }
    // If the editor was destroyed meanwhile, the reset itself is already done; what is left out is
    // the reload.
    if (!self)
        co_return QString();
    // loadData keeps its own failure in m_errorMessage and doesn't throw it, so the text returned
    // below speaks of the reset alone.
    co_await loadData();
    co_return found ? QStringLiteral("Settings reset and loaded from CDN.")
                    : QStringLiteral("Settings reset. No CDN config found for this printer.");
}

void PrinterConfigEditor::resetToCdnDefaults()
{
    auto run = [](QPointer<PrinterConfigEditor> self) -> QCoro::Task<void> {
        bool ok = true;
        QString message;
        try {
            message = co_await self->resetToDefaults();
        } catch (const std::exception &e) {
            ok = false;
            message = QStringLiteral("Failed to reset settings: ") + _errorText(e);
        }
        if (self)
            Q_EMIT self->resetFinished(ok, message);
    };
    startDetached(run(QPointer(this)));
}

// Fetches the printer's driver options and sorts them into the quick and the settings list. The
// state goes from "loading" to "ready" or "failed", and changed() is emitted at both steps.
void PrinterOptionsResource::load()
{
    auto run = [](QPointer<PrinterOptionsResource> self, QString printerName) -> QCoro::Task<void> {
        QVariantList quick;
        QVariantList settings;
        bool ok = true;
        try {
            PrintersPlatform &printers = Printers::instance();
            const Printer printer{.name = printerName};
            const std::vector<PrinterOption> options = co_await printers.supportedOptions(printer);
            for (const PrinterOption &o : options) {
                // An option without values offers nothing to choose from. Hidden keywords are
                // tested before the sorting below, so they would be left out even if they were
                // also quick ones.
                if (o.values.isEmpty() || hiddenOptionKeywords().contains(o.property))
                    continue;
                const QVariantMap entry{{QStringLiteral("property"), o.property},
                                        {QStringLiteral("label"), o.label},
                                        {QStringLiteral("defaultValue"), o.defaultValue},
                                        {QStringLiteral("values"), o.values}};
                (quickOptionKeywords().contains(o.property) ? quick : settings).append(entry);
            }
        } catch (const std::exception &e) {
            log::error(QStringLiteral("[PrinterConfigScreen] driver options: ") + _errorText(e));
            ok = false;
        }
        if (!self)
            co_return;
        // Replaces the lists of an earlier load in any case; when the query itself failed, both
        // become empty.
        self->m_quick = quick;
        self->m_settings = settings;
        self->m_state = ok ? QStringLiteral("ready") : QStringLiteral("failed");
        Q_EMIT self->changed();
    };
    // Set before the coroutine starts, because it runs at once up to its first wait and could
    // already finish; setting this afterwards would overwrite "ready" or "failed".
    m_state = QStringLiteral("loading");
    Q_EMIT changed();
    startDetached(run(QPointer(this), m_printerName));
}

} // namespace halvex
