/*
 * Holds a margin configuration together with the text shown in each input field, and turns typing,
 * stepping, presets and resets into new configurations. Most edits end in commit(), which stores
 * the configuration, rewrites the texts and emits the signals; typing in a margin field goes
 * around it to leave the texts alone. Readouts in points and pixels are derived from the
 * configuration and the resolution that resolveDpi() finds. That lookup and the calibration print
 * are detached coroutines, which check after waiting whether the editor still exists.
 */
#include "widgets/printer_setup/margin_adjust_editor.h"

#include "printing/pages/calibration_print.h"
#include "models/number_format.h"
#include "platform/async.h"
#include "printing/printers.h"
#include "printing/printers_unix.h"
#include "widgets/printer_setup/print_preview_geometry.h"

#include <QFile>
#include <QPointer>

#include <algorithm>
#include <cmath>

namespace halvex {

namespace {

// The kind settles which characters a field takes, its range and how it is applied.
enum class FieldKind { pixels, margin, bleed, offset, unknown };

struct FieldInfo {
    const char *name;
    FieldKind kind;
    // Set for the pixels kind only; the other kinds use mm. The unused pointer is null, so the
    // kind must be checked before either is followed.
    std::optional<int> MarginConfig::*pixels;
    std::optional<double> MarginConfig::*mm;
    const char *partner;  // the linked side or axis
};

// A partner must name another entry of this table, because the code that writes to a linked
// partner does not check the lookup for null.
constexpr FieldInfo _fields[] = {
    {"scalePixels", FieldKind::pixels, &MarginConfig::scalePixels, nullptr, nullptr},
    {"offsetXPixels", FieldKind::pixels, &MarginConfig::offsetXPixels, nullptr, nullptr},
    {"offsetYPixels", FieldKind::pixels, &MarginConfig::offsetYPixels, nullptr, nullptr},
    {"topMm", FieldKind::margin, nullptr, &MarginConfig::topMm, "bottomMm"},
    {"bottomMm", FieldKind::margin, nullptr, &MarginConfig::bottomMm, "topMm"},
    {"leftMm", FieldKind::margin, nullptr, &MarginConfig::leftMm, "rightMm"},
    {"rightMm", FieldKind::margin, nullptr, &MarginConfig::rightMm, "leftMm"},
    {"bleedHorizontalMm", FieldKind::bleed, nullptr, &MarginConfig::bleedHorizontalMm, "bleedVerticalMm"},
    {"bleedVerticalMm", FieldKind::bleed, nullptr, &MarginConfig::bleedVerticalMm, "bleedHorizontalMm"},
    {"offsetXMm", FieldKind::offset, nullptr, &MarginConfig::offsetXMm, nullptr},
    {"offsetYMm", FieldKind::offset, nullptr, &MarginConfig::offsetYMm, nullptr},
};

// Limits in millimetres. Margins run from 0 to 50, bleed from -10 to 10.
constexpr double marginMax = 50;
constexpr double bleedMax = 10;

const FieldInfo *_field(const QString &name)
{
    for (const FieldInfo &f : _fields) {
        if (name == QLatin1String(f.name))
            return &f;
    }
    return nullptr;
}

// The characters a field's text may hold: pixels "-" and digits, margins digits and ".",
// bleed and offsets "-", digits and ".".
bool _acceptsCharacters(FieldKind kind, const QString &text)
{
    for (const QChar c : text) {
        // isDigit() also accepts the digits of other scripts, so the code point is limited to
        // ASCII.
        if (c.isDigit() && c.unicode() < 128)
            continue;
        if (c == QLatin1Char('.') && kind != FieldKind::pixels)
            continue;
        if (c == QLatin1Char('-') && kind != FieldKind::margin)
            continue;
        return false;
    }
    // Only the characters are judged here: an empty text or "1-2" passes for an offset, and it is
    // up to the parser to make sense of it.
    return true;
}

std::optional<double> _parseMm(FieldKind kind, const QString &text)
{
    if (!_acceptsCharacters(kind, text))
        return std::nullopt;
    return parseDecimalDouble(text);
}

std::optional<int> _parsePixels(const QString &text)
{
    if (!_acceptsCharacters(FieldKind::pixels, text))
        return std::nullopt;
    return parseDecimalInt(text);
}

// An unset value counts as 0. Not for pixel fields, whose mm pointer is null.
double _mmValue(const MarginConfig &config, const FieldInfo &f)
{
    return (config.*(f.mm)).value_or(0.0);
}

} // namespace

MarginAdjustEditor::MarginAdjustEditor(QObject *parent)
    : QObject(parent)
{
    m_statusTimer.setSingleShot(true);
    // Takes the calibration result off the screen once it has been shown for a while.
    connect(&m_statusTimer, &QTimer::timeout, this, [this] {
        m_calibrationStatus.reset();
        Q_EMIT calibrationChanged();
    });
    // Fills m_texts, so that each field has its text from the start.
    setConfig({});
}

MarginAdjustEditor::~MarginAdjustEditor() = default;

QVariantMap MarginAdjustEditor::margins() const
{
    return preview::toVariant(m_config);
}

void MarginAdjustEditor::setMargins(const QVariantMap &margins)
{
    setConfig(preview::marginsFromVariant(margins));
}

// Loads a configuration as the unedited starting point. commit() marks it as edited, so the flag
// is taken back afterwards, and marginsChanged() goes out again because the first one was sent
// while the flag was still true.
void MarginAdjustEditor::setConfig(const MarginConfig &config)
{
    commit(config);
    m_edited = false;
    Q_EMIT marginsChanged();
}

void MarginAdjustEditor::setDpiX(double value)
{
    m_dpiX = value;
    Q_EMIT dpiChanged();
}

void MarginAdjustEditor::setDpiY(double value)
{
    m_dpiY = value;
    Q_EMIT dpiChanged();
}

void MarginAdjustEditor::setLinks(bool leftRight, bool topBottom, bool bleed)
{
    m_linkLeftRight = leftRight;
    m_linkTopBottom = topBottom;
    m_linkBleed = bleed;
    Q_EMIT linksChanged();
}

// An unset pixel value shows as "0", an unset millimetre value as an empty text; 2 mm shows as
// "2.0".
QString MarginAdjustEditor::formatField(const QString &field, const MarginConfig &config)
{
    const FieldInfo *f = _field(field);
    if (!f)
        return {};
    if (f->kind == FieldKind::pixels)
        return QString::number((config.*(f->pixels)).value_or(0));
    const auto &value = config.*(f->mm);
    return value ? formatFixed(*value, 1) : QString();
}

void MarginAdjustEditor::commit(const MarginConfig &config)
{
    // Configuration, flag and texts are all in place before the first signal, so a handler that
    // reads any of them sees the new state.
    m_config = config;
    m_edited = true;
    m_texts.clear();
    for (const FieldInfo &f : _fields)
        m_texts.insert(QString::fromLatin1(f.name), formatField(QString::fromLatin1(f.name), config));
    Q_EMIT marginsChanged();
    Q_EMIT textsChanged();
}

// Unlike setMargins(), this counts as an edit.
void MarginAdjustEditor::updateMargins(const QVariantMap &margins)
{
    commit(preview::marginsFromVariant(margins));
}

double MarginAdjustEditor::maxOffset() const
{
    const double h = std::abs(m_config.bleedHorizontalMm.value_or(0.0));
    const double v = std::abs(m_config.bleedVerticalMm.value_or(0.0));
    if (h == 0)
        return v;
    if (v == 0)
        return h;
    return std::min(h, v);
}

bool MarginAdjustEditor::showPositionOffset() const
{
    auto counts = [](const std::optional<double> &v) { return v && *v != 0.0; };
    return counts(m_config.bleedHorizontalMm) || counts(m_config.bleedVerticalMm);
}

// Sets a margin, and its opposite side when the two are linked. The field must be one of the four
// margins and the value already within range, as neither is checked here.
void MarginAdjustEditor::applyMargin(const QString &field, double value)
{
    const FieldInfo *f = _field(field);
    MarginConfig next = m_config;
    next.*(f->mm) = value;
    const bool linked = (field == QLatin1String("topMm") || field == QLatin1String("bottomMm")) ? m_linkTopBottom
                                                                                               : m_linkLeftRight;
    if (linked)
        next.*(_field(QString::fromLatin1(f->partner))->mm) = value;
    commit(next);
}

// Expects a bleed field and a value the caller has brought into range.
void MarginAdjustEditor::applyBleed(const QString &field, double value)
{
    const FieldInfo *f = _field(field);
    MarginConfig next = m_config;
    next.*(f->mm) = value;
    if (m_linkBleed)
        next.*(_field(QString::fromLatin1(f->partner))->mm) = value;
    commit(next);
}

void MarginAdjustEditor::applyOffset(const QString &field, double value)
{
    const double m = maxOffset();
    MarginConfig next = m_config;
    // With bleeds of 2.0 and 1.7 an offset of 3 becomes 1.7 and one of -3 becomes -1.7. Without
    // bleed any value becomes 0.
    next.*(_field(field)->mm) = std::clamp(value, -m, m);
    commit(next);
}

void MarginAdjustEditor::textEdited(const QString &field, const QString &text)
{
    const FieldInfo *f = _field(field);
    if (!f)
        return;
    // Keep the shown text, so that a later rewrite of the texts does not undo typing.
    m_texts.insert(field, text);
    switch (f->kind) {
    case FieldKind::pixels:
        // Text that does not parse leaves the configuration as it was, while m_texts keeps what
        // was typed.
        if (const auto v = _parsePixels(text)) {
            MarginConfig next = m_config;
            next.*(f->pixels) = *v;
            commit(next);
        }
        break;
    case FieldKind::margin: {
        const auto v = _parseMm(f->kind, text);
        // A value out of range is ignored while typing, not clamped. Typing "60" first stores 6,
        // then the full text changes nothing; submitting it makes the margin 50.
        if (!v || *v < 0 || *v > marginMax)
            break;
        // Typing leaves the other fields alone; a linked partner shows the typed text.
        MarginConfig next = m_config;
        next.*(f->mm) = *v;
        const bool vertical = field == QLatin1String("topMm") || field == QLatin1String("bottomMm");
        if (vertical ? m_linkTopBottom : m_linkLeftRight) {
            const QString partner = QString::fromLatin1(f->partner);
            next.*(_field(partner)->mm) = *v;
            m_texts.insert(partner, text);
        }
        // commit() is avoided here, because it would rewrite a typed "1" as "1.0" under the
        // cursor.
        m_config = next;
        m_edited = true;
        Q_EMIT marginsChanged();
        Q_EMIT textsChanged();
        break;
    }
    case FieldKind::bleed:
        // A bleed in range goes through commit(), so the texts are rewritten with one decimal at
        // once.
        if (const auto v = _parseMm(f->kind, text); v && *v >= -bleedMax && *v <= bleedMax)
            applyBleed(field, *v);
        break;
    case FieldKind::offset:
        // There is no range check, since applyOffset() clamps the value.
        if (const auto v = _parseMm(f->kind, text))
            applyOffset(field, *v);
        break;
    case FieldKind::unknown:
        break;
    }
}

void MarginAdjustEditor::textSubmitted(const QString &field, const QString &text)
{
    const FieldInfo *f = _field(field);
    if (!f)
        return;
    switch (f->kind) {
    case FieldKind::pixels:
    case FieldKind::offset:
        // Pixels have no range and offsets are clamped while typing, so submitting does nothing
        // further.
        textEdited(field, text);
        break;
    case FieldKind::margin:
        // On submission a value out of range is pulled to the nearest limit, and commit() brings
        // the text into its usual form. Text that does not parse changes nothing.
        if (const auto v = _parseMm(f->kind, text))
            applyMargin(field, std::clamp(*v, 0.0, marginMax));
        break;
    case FieldKind::bleed:
        if (const auto v = _parseMm(f->kind, text))
            applyBleed(field, std::clamp(*v, -bleedMax, bleedMax));
        break;
    case FieldKind::unknown:
        break;
    }
}

// An offset has no room to move while there is no bleed.
bool MarginAdjustEditor::canStep(const QString &field) const
{
    const FieldInfo *f = _field(field);
    return f && (f->kind != FieldKind::offset || maxOffset() != 0);
}

void MarginAdjustEditor::step(const QString &field, int direction)
{
    const FieldInfo *f = _field(field);
    if (!f || direction == 0)
        return;
    // Only the direction's sign matters: 5 is still a single step up.
    const int sign = direction > 0 ? 1 : -1;
    switch (f->kind) {
    case FieldKind::pixels: {
        MarginConfig next = m_config;
        next.*(f->pixels) = (m_config.*(f->pixels)).value_or(0) + sign;
        commit(next);
        break;
    }
    case FieldKind::margin:
        // Steps are 0.1 mm and stop at the limits. Adding 0.1 to 0.2 gives slightly more than 0.3
        // in binary, which the text hides by showing one decimal.
        applyMargin(field, std::clamp(_mmValue(m_config, *f) + sign * 0.1, 0.0, marginMax));
        break;
    case FieldKind::bleed:
        applyBleed(field, std::clamp(_mmValue(m_config, *f) + sign * 0.1, -bleedMax, bleedMax));
        break;
    case FieldKind::offset:
        // Without bleed the step is dropped here, so nothing is committed or marked as edited.
        if (maxOffset() != 0)
            applyOffset(field, _mmValue(m_config, *f) + sign * 0.1);
        break;
    case FieldKind::unknown:
        break;
    }
}

int MarginAdjustEditor::pixelReadout(const QString &field) const
{
    const FieldInfo *f = _field(field);
    if (!f || f->kind == FieldKind::pixels)
        return 0;
    const auto &value = m_config.*(f->mm);
    // An unset margin reads as 0 pixels, just like an unknown field.
    if (!value)
        return 0;
    // Top and bottom are measured down the page, so they use the vertical resolution.
    const bool vertical = field == QLatin1String("topMm") || field == QLatin1String("bottomMm");
    try {
        // The margin as it will print: CUPS gets it in whole points.
        return MarginConfig::mmToPixels(PrintersUnix::printedMarginMm(*value), vertical ? m_dpiY : m_dpiX);
    } catch (const std::exception &) {
        // A conversion that throws shows as 0 instead of letting the exception out to the caller.
        return 0;
    }
}

// Joins points and pixels into one text; an unset value gives "0pt 0px".
QString MarginAdjustEditor::printedReadout(const QString &field) const
{
    const FieldInfo *f = _field(field);
    if (!f || f->kind == FieldKind::pixels)
        return {};
    const auto &value = m_config.*(f->mm);
    const double points = value ? PrintersUnix::printedMarginPoints(*value) : 0;
    return QString::number(points, 'f', 0) + QStringLiteral("pt ") + QString::number(pixelReadout(field))
           + QStringLiteral("px");
}

void MarginAdjustEditor::center()
{
    // Only the pixel offsets are named; offsetXMm and offsetYMm are not set to 0 here.
    commit(m_config.copyWith({.offsetXPixels = 0, .offsetYPixels = 0}));
}

void MarginAdjustEditor::bleedPreset(const QString &preset)
{
    // A name that matches neither preset changes nothing and does not mark the margins as edited.
    if (preset == QLatin1String("DNP"))
        commit(m_config.copyWith({.bleedHorizontalMm = 2.0, .bleedVerticalMm = 1.7}));
    else if (preset == QLatin1String("Off"))
        commit(m_config.copyWith({.bleedHorizontalMm = 0.0, .bleedVerticalMm = 0.0}));
}

void MarginAdjustEditor::resetAll()
{
    // Explicit zeros rather than unset values, so the millimetre fields show "0.0" instead of
    // going blank.
    commit(MarginConfig{.scalePixels = 0,
                        .offsetXPixels = 0,
                        .offsetYPixels = 0,
                        .topMm = 0.0,
                        .bottomMm = 0.0,
                        .leftMm = 0.0,
                        .rightMm = 0.0,
                        .bleedHorizontalMm = 0.0,
                        .bleedVerticalMm = 0.0,
                        .offsetXMm = 0.0,
                        .offsetYMm = 0.0});
}

void MarginAdjustEditor::resolveDpi()
{
    // The lambda captures nothing and takes its data as parameters. Those are copied into the
    // coroutine frame, whereas captures would vanish with the lambda object while the coroutine
    // still waits.
    auto run = [](QPointer<MarginAdjustEditor> self, QString printerName) -> QCoro::Task<void> {
        // These values stand when no printer is chosen or the printers are not initialized.
        std::pair<int, int> dpi{300, 300};
        if (!printerName.isEmpty() && Printers::isInitialized()) {
            try {
                // The back-end is looked up outside the awaited expression: an exception
                // thrown among a co_await's temporaries is not safe with this compiler.
                PrintersPlatform &printers = Printers::instance();
                const Printer printer{.name = printerName};
                dpi = co_await printers.getDpi(printer);
            } catch (const std::exception &) {
                // No back-end or no readable resolution: the usual photo-printer resolution.
                dpi = {300, 300};
            }
        }
        // The editor may have been destroyed during the wait, which empties the QPointer.
        if (!self)
            co_return;
        self->m_dpiX = dpi.first;
        self->m_dpiY = dpi.second;
        Q_EMIT self->dpiChanged();
        // Always on a later turn than the call, so a handler connected after it still hears it.
        QMetaObject::invokeMethod(self.data(), &MarginAdjustEditor::dpiResolved, Qt::QueuedConnection);
    };
    startDetached(run(QPointer(this), m_printerName));
}

void MarginAdjustEditor::printCalibration(int width, int height)
{
    // One calibration at a time: a QCoro task starts running at once, so m_printing is already set
    // when this method returns.
    if (m_printing || m_printerName.isEmpty())
        return;
    startDetached(runCalibration(width, height), QStringLiteral("[CalibrationPrint] "));
}

QCoro::Task<void> MarginAdjustEditor::runCalibration(int width, int height)
{
    QPointer<MarginAdjustEditor> self(this);
    m_printing = true;
    // A timer still running for an earlier result would otherwise wipe out the new status.
    m_statusTimer.stop();
    m_calibrationStatus = QStringLiteral("Printing %1x%2...").arg(width).arg(height);
    Q_EMIT calibrationChanged();

    // Everything the print needs is taken now: the dialog may close while it runs.
    const Printer printer{.name = m_printerName};
    const PrintSize size{.displayName = m_printSize.value(QStringLiteral("displayName")).toString(),
                         .pageSize = m_printSize.value(QStringLiteral("pageSize")).toString(),
                         .width = m_printSize.value(QStringLiteral("width")).toDouble(),
                         .height = m_printSize.value(QStringLiteral("height")).toDouble()};
    // A mode name that is not known prints in normal mode.
    const PrintMode mode = printModeFromName(m_mode).value_or(PrintMode::normal);
    const MarginConfig margins = m_config;

    // Declared outside the try block, so the file can be removed whether printing succeeded or
    // threw.
    std::optional<QString> file;
    QString status;
    try {
        file = co_await CalibrationPrint::generate(width, height);
        if (!file) {
            status = QStringLiteral("Image generation failed");
        } else {
            PrintersPlatform &printers = Printers::instance();
            const std::optional<PrintOrientation> noOrientation;
            co_await printers.print(1, *file, mode, noOrientation, size, printer, margins);
            status = QStringLiteral("Sent to printer");
        }
    } catch (const std::exception &e) {
        status = QStringLiteral("Print failed: ") + QString::fromUtf8(e.what());
    }
    // Comes before the check on self, so the image is deleted even if the dialog was closed
    // meanwhile.
    if (file)
        QFile::remove(*file);
    if (!self)
        co_return;
    self->m_printing = false;
    self->m_calibrationStatus = status;
    // The result stays visible for statusClearMs, then the timer's handler clears it.
    self->m_statusTimer.start(self->statusClearMs);
    Q_EMIT self->calibrationChanged();
}

} // namespace halvex
