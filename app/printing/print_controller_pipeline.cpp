// The print pipeline: from a received photo to a CUPS job on the target printer.

#include "services/analytics.h"
#include "printing/print_controller.h"
#include "printing/image/pixel_buffer_pool.h"
#include "printing/image/print_image_codec.h"
#include "printing/image/print_image_steps.h"
#include "printing/print_pool_controller.h"
#include "printing/print_work_gate.h"
#include "models/number_format.h"
#include "platform/file_work.h"
#include "platform/log.h"
#include "platform/worker_pool.h"
#include "printing/printers.h"
#include "cups/cups_errors.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <qcoro/qcorotimer.h>

#include <algorithm>

namespace halvex {

namespace {

const QString printOrigin = QStringLiteral("print_controller@print");
// How often a photo is handed to CUPS when CUPS keeps losing its job.
constexpr int kMostHandOvers = 3;
constexpr int minCopies = 1;
constexpr int maxCopies = 999;

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

template<typename T>
QString orNull(const std::optional<T> &value)
{
    if (!value)
        return QStringLiteral("null");
    if constexpr (std::is_floating_point_v<T>)
        return formatDouble(*value);
    else
        return QString::number(*value);
}

QString sizeText(int w, int h)
{
    return QString::number(w) + QLatin1Char('x') + QString::number(h);
}

QString errorText(const std::exception &e)
{
    return QString::fromUtf8(e.what());
}

// The image a photo is being prepared as. The photo's file is decoded at the first step
// that needs pixels; the steps then work on the decoded image, and one PNG file is written
// at the end (its name carries every step's prefix, as each step would have named it).
// Every pixel operation runs on the thread pool; this object itself stays on the event loop.
// Each step is handed the image (take()), so the step's input is let go on the pool once its
// result exists, and the large buffers freed meanwhile are kept for the next image. A JPEG
// whose page nothing else needs the pixels of is decoded where its PNG is made, the page's
// bands starting while it is decoded (loadForPage()).
// From the decode (or the page's admission) until the file is written the photo holds a place
// in the work gate.
class WorkingImage
{
public:
    WorkingImage(const QString &photoPath, std::shared_ptr<PrintWorkGate> gate, int costFactor, PoolPriority priority,
                 std::optional<RetryLimits> writeRetry)
        : m_photoPath(photoPath)
        , m_gate(std::move(gate))
        , m_costFactor(costFactor)
        , m_priority(priority)
        , m_writeRetry(writeRetry)
    {
        const QFileInfo info(photoPath);
        m_folder = info.absolutePath();
        m_stem = info.completeBaseName();
        m_suffix = info.suffix().toLower();
    }

    // Decodes the photo unless it is already; `message` names the step when it cannot be. A
    // JPEG is decoded at 1/reduction of its size (see imaging::decodeImage), and the quarter
    // turns asked for before it was decoded are made then, on the smaller picture.
    QCoro::Task<void> load(const char *message, int reduction = 1)
    {
        co_await settleDecode();
        if (m_image) {
            co_await settleFill();
            co_return;
        }
        co_await admit(reduction);
        // Read and decoded in one piece of work: the photo waits for one turn on the pool.
        QCoro::Task<QImage> decoding = printsteps::decodeFileOrThrowAsync(
            m_photoPath, m_pendingTurns ? m_turnMessage : message, m_priority, reduction);
        m_image = co_await std::move(decoding);
        for (; m_pendingTurns > 0; --m_pendingTurns)
            m_image = co_await printsteps::rotate90Async(take(), m_priority);
    }

    // load() for the page's fill (fill() next); answers the pixel size the picture is decoded
    // at. A JPEG with no turn waiting is only admitted here: its decode waits for the page's
    // PNG (write()), which it then makes band by band while it decodes, unless a step wants
    // the pixels before that (load(), turn()).
    QCoro::Task<QSize> loadForPage(const char *message, int reduction)
    {
        const bool jpeg = co_await headerIsJpeg();
        if (m_image || m_pendingDecode || m_pendingTurns > 0 || !jpeg) {
            co_await load(message, reduction);
            co_return m_image->size();
        }
        co_await admit(reduction);
        // The size libjpeg decodes at: each side divided, rounded up.
        const QSize stored = co_await headerSize();
        const QSize decoded((stored.width() + reduction - 1) / reduction, (stored.height() + reduction - 1) / reduction);
        m_pendingDecode = PendingDecode{message, reduction, decoded};
        co_return decoded;
    }

    // Turns the image a quarter clockwise. Before the photo is decoded the turn is only
    // noted: it is made once the picture is decoded, at the size its page needs.
    QCoro::Task<void> turn(const QString &prefix, const char *message)
    {
        co_await settleDecode();
        if (m_image) {
            co_await settleFill();
            stepped(prefix, co_await printsteps::rotate90Async(take(), m_priority));
            co_return;
        }
        if (m_pendingTurns == 0)
            m_turnMessage = message;
        m_pendingTurns = (m_pendingTurns + 1) % 4;
        m_prefixes = prefix + m_prefixes;
    }

    // The pixel size of the picture in hand: the decoded image's, else the file's header's
    // (a peer's stated size may not be the file's), turned as asked.
    QCoro::Task<QSize> currentSize(QSize stated)
    {
        if (m_pendingFill)
            co_return *m_pendingFill;
        if (m_image)
            co_return m_image->size();
        if (m_pendingDecode)
            co_return m_pendingDecode->size;
        QSize size = co_await headerSize();
        if (!size.isValid())
            co_return stated;
        if (m_pendingTurns % 2)
            size.transpose();
        co_return size;
    }

    // Where this photo's pixel work waits in the pool's queue.
    [[nodiscard]] PoolPriority priority() const { return m_priority; }

    // The decoded image (load() first); it stays here until a step replaces it.
    [[nodiscard]] QImage image() const { return m_image ? *m_image : QImage(); }
    // Hands the decoded image to a step, so that no second reference keeps it alive.
    QImage take()
    {
        QImage image = std::move(*m_image);
        m_image.reset();
        return image;
    }

    // Records a step that changed the image.
    void stepped(const QString &prefix, QImage image)
    {
        m_image = std::move(image);
        m_prefixes = prefix + m_prefixes;
    }

    // Fills the page with the decoded image (printsteps::fillPage; load() or loadForPage()
    // first). A 24-bit picture is filled where its PNG is deflated, each band resizing its own
    // rows, so the page is never held whole and its resize spreads over the pool's free
    // threads; a step that wants the pixels before that gets them filled first.
    QCoro::Task<void> fill(const QString &prefix, int width, int height)
    {
        m_prefixes = prefix + m_prefixes;
        if (m_pendingDecode) {
            m_pendingFill = QSize(width, height);
            co_return;
        }
        co_await fillDecoded(QSize(width, height));
    }

    [[nodiscard]] bool changed() const { return !m_prefixes.isEmpty(); }
    [[nodiscard]] bool isJpegFile() const { return m_suffix == QLatin1String("jpg") || m_suffix == QLatin1String("jpeg"); }
    // Whether the photo's file holds PNG data, whatever its name says.
    [[nodiscard]] bool isPngFile() const
    {
        QFile file(m_photoPath);
        static const QByteArray signature("\x89PNG\r\n\x1a\n", 8);
        return file.open(QIODevice::ReadOnly) && file.read(signature.size()) == signature;
    }

    // Encodes the image and writes it as a new file beside the photo; answers its path. The
    // pixels are let go, and so is the place in the work gate. A write that fails is tried
    // again within the write limits, when the print has them (a full disk frees up).
    QCoro::Task<QString> write(QString prefix)
    {
        // The PNG is deflated in bands whatever else runs: the pool takes an earlier photo's
        // bands first, and a later photo's go to the threads the earlier ones leave, so the
        // last photos of a burst do not each run on one thread while the others idle.
        std::optional<imaging::EncodedPng> made;
        if (m_pendingDecode && m_pendingFill) {
            QCoro::Task<std::optional<imaging::EncodedPng>> making = printsteps::filledPagePngOfJpegFileAsync(
                m_photoPath, m_pendingFill->width(), m_pendingFill->height(), m_priority, m_pendingDecode->reduction);
            made = co_await std::move(making);
            if (made) {
                m_pendingDecode.reset();
                m_pendingFill.reset();
            } else {
                // Not a colour JPEG that decoder reads whole: decoded as any other picture.
                co_await settleDecode();
            }
        }
        imaging::EncodedPng png;
        if (made) {
            png = std::move(*made);
        } else if (m_pendingFill) {
            const printsteps::PageFill fill =
                printsteps::pageFillOf(m_image->size(), m_pendingFill->width(), m_pendingFill->height());
            m_pendingFill.reset();
            png = co_await imaging::encodeResizedPngPiecesAsync(take(), fill.resized.width(), fill.resized.height(),
                                                                fill.window, m_priority);
        } else {
            co_await load("Failed to decode source image for PNG conversion");
            png = co_await imaging::encodePngPiecesAsync(take(), m_priority);
        }
        QString path;
        const QString name = prefix + m_prefixes;
        // The PNG stays here while it is written (once, or again after a failure).
        const std::function<QCoro::Task<void>()> writing = [this, &png, &path, &name]() -> QCoro::Task<void> {
            auto store = [folder = m_folder, name, stem = m_stem, png = &png] {
                return printsteps::writeNewImageFile(folder, name, stem, *png);
            };
            path = co_await onWorkerPool(std::move(store), m_priority);
        };
        if (m_writeRetry) {
            const std::function<void(const QString &)> sayRetry = [this](const QString &error) {
                log::error(QStringLiteral("[print] Print file of %1 not written yet, trying again in %2 s: %3")
                               .arg(QFileInfo(m_photoPath).fileName())
                               .arg(m_writeRetry->interval.count() / 1000.0)
                               .arg(error),
                           printOrigin);
            };
            QCoro::Task<void> retrying = retryWhileFailing(writing, *m_writeRetry, sayRetry);
            co_await std::move(retrying);
        } else {
            QCoro::Task<void> once = writing();
            co_await std::move(once);
        }
        m_admission.release();
        co_return path;
    }

private:
    // A decode that waits for the page's PNG (see loadForPage()).
    struct PendingDecode {
        const char *message = nullptr;
        int reduction = 1;
        QSize size;  // what the decoder makes of the header's size
    };

    // A place in the work gate for the pixels the decode at this reduction will take; the
    // header tells how much before anything is decoded.
    QCoro::Task<void> admit(int reduction)
    {
        const QSize size = co_await headerSize();
        const qint64 pixels = size.isValid() ? qint64(size.width()) * size.height() : 0;
        m_admission = co_await m_gate->admit(pixels * 4 * m_costFactor / (qint64(reduction) * reduction));
    }

    // Makes a decode that waits for the PNG now, for a step that wants the pixels, and the
    // page's fill after it as fill() makes it.
    QCoro::Task<void> settleDecode()
    {
        if (!m_pendingDecode)
            co_return;
        const PendingDecode decode = *m_pendingDecode;
        m_pendingDecode.reset();
        const std::optional<QSize> page = m_pendingFill;
        m_pendingFill.reset();
        QCoro::Task<QImage> decoding =
            printsteps::decodeFileOrThrowAsync(m_photoPath, decode.message, m_priority, decode.reduction);
        m_image = co_await std::move(decoding);
        if (page)
            co_await fillDecoded(*page);
    }

    // The fill of the decoded image: waiting for the PNG, when it can.
    QCoro::Task<void> fillDecoded(QSize page)
    {
        if (m_image->format() == QImage::Format_RGB888 && m_image->size() != page) {
            m_pendingFill = page;
            co_return;
        }
        m_image = co_await printsteps::fillPageAsync(take(), page.width(), page.height(), m_priority);
    }

    // Makes a fill that waits for the PNG now, for a step that wants the pixels.
    QCoro::Task<void> settleFill()
    {
        if (!m_pendingFill)
            co_return;
        const QSize page = *m_pendingFill;
        m_pendingFill.reset();
        m_image = co_await printsteps::fillPageAsync(take(), page.width(), page.height(), m_priority);
    }

    // The pixel size in the photo file's header (invalid when it has none).
    QCoro::Task<QSize> headerSize()
    {
        co_await readHeader();
        co_return m_header->size;
    }

    // Whether the photo's file holds a JPEG, by its content.
    QCoro::Task<bool> headerIsJpeg()
    {
        co_await readHeader();
        co_return m_header->jpeg && m_header->size.isValid();
    }

    QCoro::Task<void> readHeader()
    {
        if (m_header)
            co_return;
        const QString path = m_photoPath;
        auto header = [path] {
            QImageReader reader(path);
            reader.setDecideFormatFromContent(true);
            const QSize size = reader.size();
            return Header{size, reader.format() == "jpeg"};
        };
        m_header = co_await onWorkerPool(std::move(header), m_priority);
    }

    struct Header {
        QSize size;
        bool jpeg = false;
    };

    QString m_photoPath;
    std::optional<Header> m_header;
    int m_pendingTurns = 0;
    const char *m_turnMessage = nullptr;
    QString m_folder;
    QString m_stem;
    QString m_suffix;
    QString m_prefixes;
    std::optional<QImage> m_image;
    // The page the image is still to be filled to (see fill()).
    std::optional<QSize> m_pendingFill;
    std::optional<PendingDecode> m_pendingDecode;
    imaging::KeepPixelBuffers m_keepBuffers;
    std::shared_ptr<PrintWorkGate> m_gate;
    int m_costFactor = 2;
    PoolPriority m_priority;
    std::optional<RetryLimits> m_writeRetry;
    PrintWorkGate::Admission m_admission;
};

// Removes the file handed to CUPS once the photo is done, whatever happened, unless it is
// the photo's own file.
struct PrintFileGuard {
    QString photoPath;
    QString path;
    ~PrintFileGuard()
    {
        if (!path.isEmpty() && path != photoPath)
            removeFileOffLoop(path);
    }
};

// The pixel size a photo is matched as: its own, the event's size override (which may ask
// for a quarter turn first), else the remote configuration's spoofed size.
struct WorkSize {
    int width = 0;
    int height = 0;
    bool turn = false;
};

WorkSize workSizeFor(const Photo &photo, const std::optional<QMap<QString, QString>> &sizeOverrides,
                     const QMap<QString, QString> &autoSpoof)
{
    WorkSize work{photo.width, photo.height, false};
    const QString sizeKey = sizeText(photo.width, photo.height);
    if (sizeOverrides && sizeOverrides->contains(sizeKey)) {
        const QString stored = sizeOverrides->value(sizeKey);
        QString value = stored;
        const bool turnAsked = value.endsWith(QLatin1String(":r"));
        if (turnAsked)
            value.chop(2);
        const QStringList parts = value.split(QLatin1Char('x'));
        if (parts.size() != 2) {
            log::info(QStringLiteral("Malformed size override (missing x): ") + stored, printOrigin);
            return work;
        }
        const std::optional<int> w = parseDecimalInt(parts[0]);
        const std::optional<int> h = parseDecimalInt(parts[1]);
        if (!w || !h || *w <= 0 || *h <= 0) {
            log::info(QStringLiteral("Invalid size override value: ") + stored, printOrigin);
            return work;
        }
        // A malformed value is ignored whole: its ":r" does not turn the image.
        work = {*w, *h, turnAsked};
        log::debug(QStringLiteral("=== Size Override Applied ==="));
        log::debug(QStringLiteral("  Original: ") + sizeKey);
        log::debug(QStringLiteral("  Spoofed to: ") + sizeText(work.width, work.height));
        if (work.turn)
            log::debug(QStringLiteral("  Rotate: YES"));
    } else if (autoSpoof.contains(sizeKey)) {
        const QStringList parts = autoSpoof.value(sizeKey).split(QLatin1Char('x'));
        const std::optional<int> w = parts.size() >= 2 ? parseDecimalInt(parts[0]) : std::nullopt;
        const std::optional<int> h = parts.size() >= 2 ? parseDecimalInt(parts[1]) : std::nullopt;
        if (!w || !h)
            throw PrintError("invalid auto-spoof size: " + autoSpoof.value(sizeKey).toStdString());
        work.width = *w;
        work.height = *h;
        log::debug(QStringLiteral("=== Auto-Spoof Applied ==="));
        log::debug(QStringLiteral("  Original: ") + sizeKey);
        log::debug(QStringLiteral("  Spoofed to: ") + sizeText(work.width, work.height));
    }
    return work;
}

// Turns the image a quarter; `image` (the pixel size in hand) follows the turn.
QCoro::Task<void> turnQuarter(WorkingImage &work, const QString &prefix, QSize &image)
{
    co_await work.turn(prefix, "Failed to decode source image for rotation");
    image.transpose();
}

// One of a printer's two orientation rules: the working sizes it turns, and how it is logged.
struct PrinterTurn {
    bool enabled = false;
    bool turnsLandscape = false;
    QString prefix;
    QString heading;
    QString requirement;
};

// The size the photo is printed at, and whether the image was doubled onto a strip sheet.
struct MatchedSize {
    PrintSizePtr size;
    bool doubled = false;
};

// Matches the working size against the printer's sizes for the mode (strip photos, and any
// photo printed in strip mode, use the strip candidates and may be doubled onto the sheet).
QCoro::Task<MatchedSize> matchPrintSize(const Photo &photo, const WorkSize &workSize, QSize &image,
                                        const PrintOptions &options, PrintMode &mode,
                                        const std::optional<PrintSizeMap> &current, const DpiPair &dpi,
                                        WorkingImage &work)
{
    auto listFor = [&current](PrintMode m) -> QList<PrintSizePtr> {
        if (!current)
            throw PrintError("no available print sizes");
        const auto it = current->find(m);
        if (it == current->end())
            throw PrintError("no best matches found");
        return it->second;
    };
    const int w = workSize.width;
    const int h = workSize.height;

    if (!photo.isStrip && mode == PrintMode::normal) {
        if (options.forcedSize)
            co_return MatchedSize{options.forcedSize, false};
        const auto match = findPrintSizeMatch(normalCandidates(w, h), listFor(mode), dpi);
        if (!match)
            throw PrintError("no best matches found");
        co_return MatchedSize{match->match.item, false};
    }

    if (!options.forcedMode)
        mode = PrintMode::strip;
    const QList<PrintSizePtr> items = options.forcedSize ? QList<PrintSizePtr>{options.forcedSize} : listFor(mode);
    const auto found = findPrintSizeMatch(stripCandidates(w, h), items, dpi);
    if (!found)
        throw PrintError("no best matches found");
    const MatchResult<PrintSizePtr> *match = &found->match;
    const PrintSizePtr size = options.forcedSize ? options.forcedSize : match->item;
    const MatchSize doubled = doubledCandidate(w, h);
    const MatchSize turnedDoubled = turnedDoubledCandidate(w, h);
    if (match->candidate != doubled && match->candidate != turnedDoubled)
        co_return MatchedSize{size, false};
    const bool turnedSheet = match->candidate == turnedDoubled;
    const double aspect = turnedSheet ? size->height / size->width : size->width / size->height;
    // The copies go one above the other when the image being doubled is landscape.
    const bool layoutLandscape = isLandscapePhoto(image.width(), image.height());
    // The sheet is filled onto the page later: a picture far larger than the page is decoded
    // reduced, as long as the cropped sheet still covers the page.
    const QSize source = co_await work.currentSize(image);
    const QSize canvas = layoutLandscape ? QSize(source.width(), 2 * source.height())
                                         : QSize(2 * source.width(), source.height());
    const QSize cropped(int(std::min<double>(canvas.width(), canvas.height() * aspect)),
                        int(std::min<double>(canvas.height(), canvas.width() / aspect)));
    const MatchSize page = pixelSizeOf(*size, dpi);
    const QSize pageOnSheet = turnedSheet ? QSize(page.height, page.width) : QSize(page.width, page.height);
    co_await work.load("Failed to decode source image", imaging::decodeReductionFor(cropped, pageOnSheet));
    work.stepped(QStringLiteral("doubled-"),
                 co_await printsteps::doubleThenCenterCropAsync(work.take(), layoutLandscape, aspect, work.priority()));
    image = work.image().size();
    co_return MatchedSize{size, true};
}

// The size of a printer's list (for the mode) that is the same paper as `size`, whatever the
// driver calls it: sides within half a millimetre, in the same orientation.
PrintSizePtr samePaperAs(const PrintSizePtr &size, const PrintSizeMap &sizes, PrintMode mode)
{
    const auto it = sizes.find(mode);
    if (it == sizes.end())
        return nullptr;
    for (const PrintSizePtr &candidate : it->second) {
        if (candidate->pageSize == size->pageSize && std::abs(candidate->width - size->width) < 0.5
            && std::abs(candidate->height - size->height) < 0.5)
            return candidate;
    }
    for (const PrintSizePtr &candidate : it->second) {
        if (std::abs(candidate->width - size->width) < 0.5 && std::abs(candidate->height - size->height) < 0.5)
            return candidate;
    }
    return nullptr;
}

// Whether the image must be turned to lie as the page does. Drivers' filter chains do not
// agree on "orientation-requested" (CUPS's image filters leave a landscape picture unturned
// on a portrait page asked for portrait, and print it shrunk): the picture is handed over
// already lying as the page, and no orientation is asked for. Square pictures or pages
// lie either way.
bool needsPageTurn(QSize image, const PrintSize &size)
{
    const bool imageLandscape = image.width() > image.height();
    const bool imagePortrait = image.width() < image.height();
    const bool pageLandscape = size.width > size.height;
    const bool pagePortrait = size.width < size.height;
    return (imageLandscape && pagePortrait) || (imagePortrait && pageLandscape);
}

// The margin configuration's image step: the simple pixel adjustment, or the bleed of the
// advanced mode (its margins travel to CUPS as page margins).
QCoro::Task<void> applyMarginSteps(WorkingImage &work, const MarginConfig &margins, const PrintSize &size)
{
    if (margins.isSimpleMode()) {
        co_await work.load("Failed to decode source image for adjustment");
        // A scale too negative answers the image as it was: it is written as the adjusted file.
        QImage adjusted = co_await printsteps::applySimpleAdjustment(
            work.take(), margins.scalePixels.value_or(0), margins.offsetXPixels.value_or(0),
            margins.offsetYPixels.value_or(0), work.priority());
        work.stepped(QStringLiteral("adjusted-"), std::move(adjusted));
        log::debug(QStringLiteral("  Simple adjustment applied: Scale=%1px X=%2px Y=%3px")
                       .arg(orNull(margins.scalePixels), orNull(margins.offsetXPixels), orNull(margins.offsetYPixels)));
        co_return;
    }
    const bool bleed = (margins.bleedHorizontalMm && *margins.bleedHorizontalMm != 0) ||
                       (margins.bleedVerticalMm && *margins.bleedVerticalMm != 0);
    if (!bleed)
        co_return;
    co_await work.load("Failed to decode source image for bleed");
    QImage bled = co_await printsteps::applyBleed(work.take(), size.width,
                                                  size.height, margins.bleedHorizontalMm.value_or(0),
                                                  margins.bleedVerticalMm.value_or(0), margins.offsetXMm.value_or(0),
                                                  margins.offsetYMm.value_or(0), work.priority());
    work.stepped(QStringLiteral("bleed-"), std::move(bled));
    log::debug(QStringLiteral("  Bleed applied: H=%1mm V=%2mm")
                   .arg(orNull(margins.bleedHorizontalMm), orNull(margins.bleedVerticalMm)));
}

void logMargins(const MarginConfig &margins)
{
    log::debug(QStringLiteral("=== PRINT DEBUG ==="));
    if (margins.isSimpleMode()) {
        log::debug(QStringLiteral("  Mode: Simple (DNP-style)"));
        log::debug(QStringLiteral("  Scale: %1px  X: %2px  Y: %3px")
                       .arg(orNull(margins.scalePixels), orNull(margins.offsetXPixels), orNull(margins.offsetYPixels)));
    } else {
        log::debug(QStringLiteral("  Mode: Advanced"));
        // An unset value reads "unset", never "nullmm".
        const auto mm = [](const std::optional<double> &value) {
            return value ? orNull(value) + QStringLiteral("mm") : QStringLiteral("unset");
        };
        log::debug(QStringLiteral("  Margins: T=%1 B=%2 L=%3 R=%4")
                       .arg(mm(margins.topMm), mm(margins.bottomMm), mm(margins.leftMm), mm(margins.rightMm)));
        log::debug(QStringLiteral("  Bleed: H=%1 V=%2").arg(mm(margins.bleedHorizontalMm), mm(margins.bleedVerticalMm)));
    }
    log::debug(QStringLiteral("=================="));
}

// The file handed to CUPS: the stepped image, or any picture but a PNG converted to PNG;
// else the photo's own.
QCoro::Task<QString> printFileFor(WorkingImage &work, const QString &photoPath)
{
    if (work.changed())
        co_return co_await work.write(QString());
    if (work.isJpegFile()) {
        co_await work.load("Failed to decode source image for PNG conversion");
        QString path = co_await work.write(QStringLiteral("print-"));
        log::debug(QStringLiteral("  Converted JPEG to PNG for printing (avoids JFIF metadata issues)"));
        co_return path;
    }
    if (!work.isPngFile()) {
        // Printers take PNG: any other picture the image library reads (GIF, BMP, ...) is
        // converted like a JPEG; one it cannot read fails here with the reason.
        co_await work.load("Failed to decode source image for PNG conversion");
        QString path = co_await work.write(QStringLiteral("print-"));
        log::debug(QStringLiteral("  Converted image to PNG for printing"));
        co_return path;
    }
    co_return photoPath;
}

} // namespace

QCoro::Task<void> PrintController::print(QList<Photo> photos, int copies, PrintOptions options)
{
    QPointer<PrintController> self(this);
    // Each photo's place in the line to CUPS is taken as the call arrives; a photo that is not
    // handed off gives its place up when it is done (or when the call ends).
    std::vector<HandOffOrder::Ticket> tickets;
    tickets.reserve(size_t(photos.size()));
    for (qsizetype i = 0; i < photos.size(); ++i)
        tickets.push_back(m_handOffOrder->take());
    // CUPS refuses a job outside 1-999 copies ("Bad copies value") and nothing prints: a
    // peer's count is bounded to that range, as the IPP printers bound theirs.
    if (copies < minCopies || copies > maxCopies) {
        const int bounded = std::clamp(copies, minCopies, maxCopies);
        log::info(QStringLiteral("[print] Copies %1 outside %2-%3, printing %4")
                      .arg(copies)
                      .arg(minCopies)
                      .arg(maxCopies)
                      .arg(bounded),
                  printOrigin);
        copies = bounded;
    }
    // In pool mode each photo prints with its target printer's sizes: the selected printer's
    // may be none.
    const std::optional<PrintSizeMap> sizes = co_await resolvedPrintSizes();
    if (!isPoolModeActive() && (!sizes || sizes->empty()))
        throw PrintError("no available print sizes");

    DpiPair dpi;
    try {
        const std::optional<Printer> selected = selectedPrinter.get();
        if (!isPoolModeActive() && selected)
            dpi = co_await dpiOnceCupsAnswers(*selected, options);
    } catch (const std::exception &e) {
        log::error(errorText(e), printOrigin);
        throw;
    }

    QStringList failures;
    for (qsizetype i = 0; i < photos.size(); ++i) {
        const Photo &photo = photos[i];
        HandOffOrder::Ticket &ticket = tickets[size_t(i)];
        if (!self)
            co_return;
        try {
            const PhotoOutcome outcome = co_await printOne(photo, copies, options, dpi, ticket);
            ticket.finish();
            if (outcome == PhotoOutcome::noPrinter)
                failures.append(QStringLiteral("No target printer available for photo ") + photo.fileId);
        } catch (const std::exception &e) {
            ticket.finish();
            if (self)
                log::error(errorText(e), printOrigin);
            failures.append(errorText(e));
        }
    }
    if (failures.size() == 1)
        throw PrintError(failures.first().toStdString());
    if (failures.size() > 1)
        throw PrintError(QStringLiteral("%1 of %2 photos not printed: %3")
                             .arg(failures.size())
                             .arg(photos.size())
                             .arg(failures.first())
                             .toStdString());
}

// One photo on its road from its file to a CUPS job, with what each step hands the next. It
// lives in printOne's frame, which waits on every step. A step that waits answers false when
// the controller was closed meanwhile (or the print withdrawn): the photo is then skipped.
struct PrintController::PhotoPrint {
    PhotoPrint(PrintController &controller, const Photo &photo, int copies, const PrintOptions &options, DpiPair &dpi,
               HandOffOrder::Ticket &ticket)
        : controller(controller), photo(photo), copies(copies), options(options), dpi(dpi), ticket(ticket)
    {
    }

    PrintController &controller;
    const Photo &photo;
    const int copies;
    const PrintOptions &options;
    DpiPair &dpi;
    HandOffOrder::Ticket &ticket;
    const QPointer<PrintController> self{&controller};
    const std::shared_ptr<HandOffOrder> order = controller.m_handOffOrder;
    const bool poolMode = controller.isPoolModeActive();
    std::optional<Printer> target;
    QString photoPath;
    WorkSize workSize;
    std::optional<WorkingImage> work;
    // The pixel size of the image in hand; it follows every turn.
    QSize image;
    std::optional<PrintSizeMap> targetSizes;
    PrintOptions targetOptions;
    PrintMode mode = PrintMode::normal;
    PrintSizePtr size;
    int photoCopies = 0;
    MarginConfig margins;
    PrintFileGuard file;
    // The job's bytes, sent to CUPS while the photo waited for its turn; none when not sent.
    std::shared_ptr<cups::JobSentAhead> sentAhead;
    // What CUPS is asked to print the photo at: none when the page lies as the photo.
    const std::optional<PrintOrientation> orientation;

    // Logs the pool mode and finds the printer the photo goes to; false when there is none.
    bool findTarget();
    // A pool member's resolution, once CUPS answers.
    QCoro::Task<void> readTargetDpi();
    // False for an automatic print of a photo printed moments ago; a manual one is recorded.
    bool wanted();
    // The photo's file, the size it is matched as, and the image it is prepared as.
    void startWork();
    // Turns the image as the size override and then the printer's orientation rules ask.
    QCoro::Task<bool> turnAsAsked();
    // The target's own sizes: a pool member's driver may name its sizes differently.
    QCoro::Task<bool> readTargetSizes();
    // Matches the size to print at (the image may be doubled onto a strip sheet) and turns
    // the image to lie as its page.
    QCoro::Task<bool> matchSize();
    // Makes the image exactly the page's pixels at the printer's resolution, filled.
    QCoro::Task<bool> fillPage();
    // The margins the size prints with, applied to the image.
    QCoro::Task<bool> applyMargins();
    // Writes the file handed to CUPS.
    QCoro::Task<bool> writePrintFile();
    // Waits for the photo's turn to reach CUPS, sending the job ahead meanwhile; false also
    // when the caller withdrew it.
    QCoro::Task<bool> waitForTurn();
    // Hands the file to CUPS (again, when CUPS lost the job) and follows the job when asked;
    // answers how the photo ended when it ends here, none when it printed.
    QCoro::Task<std::optional<PhotoOutcome>> handOver();
    // Counts the prints and stores the photo's print facts.
    QCoro::Task<void> recordPrinted();
};

// The road of one photo: target, check, turn, match, page, margins, file, turn in line, CUPS.
QCoro::Task<PrintController::PhotoOutcome> PrintController::printOne(const Photo &photo, int copies,
                                                                     const PrintOptions &options, DpiPair &dpi,
                                                                     HandOffOrder::Ticket &ticket)
{
    PhotoPrint road(*this, photo, copies, options, dpi, ticket);
    if (!road.findTarget())
        co_return PhotoOutcome::noPrinter;
    if (road.poolMode) {
        QCoro::Task<void> readingDpi = road.readTargetDpi();
        co_await std::move(readingDpi);
    }
    if (!road.wanted())
        co_return PhotoOutcome::skipped;
    road.startWork();
    QCoro::Task<bool> turning = road.turnAsAsked();
    if (!co_await std::move(turning))
        co_return PhotoOutcome::skipped;
    QCoro::Task<bool> readingSizes = road.readTargetSizes();
    if (!co_await std::move(readingSizes))
        co_return PhotoOutcome::skipped;
    QCoro::Task<bool> matching = road.matchSize();
    if (!co_await std::move(matching))
        co_return PhotoOutcome::skipped;
    QCoro::Task<bool> filling = road.fillPage();
    if (!co_await std::move(filling))
        co_return PhotoOutcome::skipped;
    QCoro::Task<bool> applyingMargins = road.applyMargins();
    if (!co_await std::move(applyingMargins))
        co_return PhotoOutcome::skipped;
    QCoro::Task<bool> writing = road.writePrintFile();
    if (!co_await std::move(writing))
        co_return PhotoOutcome::skipped;
    QCoro::Task<bool> waiting = road.waitForTurn();
    if (!co_await std::move(waiting))
        co_return PhotoOutcome::skipped;
    QCoro::Task<std::optional<PhotoOutcome>> handing = road.handOver();
    if (const std::optional<PhotoOutcome> ended = co_await std::move(handing))
        co_return *ended;
    QCoro::Task<void> recording = road.recordPrinted();
    co_await std::move(recording);
    co_return PhotoOutcome::printed;
}

bool PrintController::PhotoPrint::findTarget()
{
    log::debug(QStringLiteral("[print] Pool mode active: ") +
               boolText(controller.poolController && controller.poolController->poolModeEnabled.get()));
    if (poolMode) {
        log::debug(QStringLiteral("[print] Photo dimensions: %1, strip: %2")
                       .arg(sizeText(photo.width, photo.height), boolText(photo.isStrip)));
    }

    target = controller.getEffectivePrinter(photo);
    log::debug(QStringLiteral("[print] Target printer: ") + (target ? target->name : QStringLiteral("null")));
    if (!target) {
        log::info(QStringLiteral("No target printer available for photo ") + photo.fileId, printOrigin);
        return false;
    }
    return true;
}

QCoro::Task<void> PrintController::PhotoPrint::readTargetDpi()
{
    dpi = co_await controller.dpiOnceCupsAnswers(*target, options);
}

bool PrintController::PhotoPrint::wanted()
{
    if (!options.manual) {
        if (controller.isDuplicatePrint(photo))
            return false;
    } else {
        const QString key = photo.source == PhotoSource::vantalink ? photo.address : photo.fileId;
        if (!key.isEmpty())
            controller.recordPrint(key);
    }
    return true;
}

void PrintController::PhotoPrint::startWork()
{
    if (!photo.path || photo.path->isEmpty())
        throw PrintError("photo " + photo.fileId.toStdString() + " has no file");
    photoPath = *photo.path;
    workSize = workSizeFor(photo, options.sizeOverrides, controller.m_autoSpoof);

    // What the decoded pixels may cost while the photo is in the CPU stages: the image and the
    // step's result, twice that on the strip road (the doubled sheet).
    const bool stripRoad = photo.isStrip || options.forcedMode == PrintMode::strip;
    work.emplace(photoPath, controller.m_workGate, stripRoad ? 4 : 2, PoolPriority::photo(ticket.number()),
                 options.writeRetry);
    image = QSize(photo.width, photo.height);
}

QCoro::Task<bool> PrintController::PhotoPrint::turnAsAsked()
{
    if (workSize.turn) {
        co_await turnQuarter(*work, QStringLiteral("rotated-"), image);
        log::debug(QStringLiteral("  Image rotated 90° for printing"));
    }
    const bool rotateLandscape = co_await controller.getRotateLandscape(target->name);
    const bool rotatePortrait = co_await controller.getRotatePortrait(target->name);
    // The printer's orientation rules, in this order; the second sees the first's turn.
    const PrinterTurn printerTurns[] = {
        {rotateLandscape, true, QStringLiteral("landscape-rotated-"),
         QStringLiteral("=== Per-Printer Landscape Rotation Applied ==="),
         QStringLiteral("  Printer requires portrait orientation")},
        {rotatePortrait, false, QStringLiteral("portrait-rotated-"),
         QStringLiteral("=== Per-Printer Portrait Rotation Applied ==="),
         QStringLiteral("  Printer requires landscape orientation")},
    };
    for (const PrinterTurn &rule : printerTurns) {
        if (!rule.enabled || isLandscapePhoto(workSize.width, workSize.height) != rule.turnsLandscape)
            continue;
        co_await turnQuarter(*work, rule.prefix, image);
        std::swap(workSize.width, workSize.height);
        log::debug(rule.heading);
        log::debug(rule.requirement);
        log::debug(QStringLiteral("  Rotated to: ") + sizeText(workSize.width, workSize.height));
    }
    co_return bool(self);
}

QCoro::Task<bool> PrintController::PhotoPrint::readTargetSizes()
{
    targetOptions = options;
    if (poolMode) {
        targetSizes = co_await controller.printSizesFor(*target, false);
        if (!self)
            co_return false;
        if (targetSizes->empty())
            throw PrintError("no available print sizes");
        // A size forced by an emulated printer is the selected printer's: on another printer
        // it is that printer's size of the same paper, else the photo is matched there.
        if (options.forcedSize)
            targetOptions.forcedSize = samePaperAs(options.forcedSize, *targetSizes,
                                                   options.forcedMode.value_or(PrintMode::normal));
    } else {
        targetSizes = controller.printSizes.value();
    }
    co_return true;
}

QCoro::Task<bool> PrintController::PhotoPrint::matchSize()
{
    mode = options.forcedMode.value_or(PrintMode::normal);
    const MatchedSize matched =
        co_await matchPrintSize(photo, workSize, image, targetOptions, mode, targetSizes, dpi, *work);
    size = matched.size;
    // A doubled sheet carries two prints: half the copies (rounded up) make them all.
    photoCopies = matched.doubled ? copies / 2 + copies % 2 : copies;
    image = co_await work->currentSize(image);
    if (!self)
        co_return false;
    if (needsPageTurn(image, *size)) {
        co_await turnQuarter(*work, QStringLiteral("page-rotated-"), image);
        log::debug(QStringLiteral("  Turned to lie as the page: ") + sizeText(image.width(), image.height()));
    }
    co_return true;
}

QCoro::Task<bool> PrintController::PhotoPrint::fillPage()
{
    const MatchSize page = pixelSizeOf(*size, dpi);
    if (page.width < 1 || page.height < 1)
        throw PrintError("the page of " + size->displayName.toStdString() + " has no pixels");
    if (image == QSize(page.width, page.height))
        co_return true;
    const QSize pagePixels(page.width, page.height);
    const QSize picture = co_await work->loadForPage("Failed to decode source image for the page",
                                                     imaging::decodeReductionFor(image, pagePixels));
    if (!self)
        co_return false;
    log::debug(QStringLiteral("  Filled the page: ") + sizeText(picture.width(), picture.height()) +
               QStringLiteral(" -> ") + sizeText(page.width, page.height));
    co_await work->fill(QStringLiteral("filled-"), page.width, page.height);
    image = pagePixels;
    co_return bool(self);
}

QCoro::Task<bool> PrintController::PhotoPrint::applyMargins()
{
    margins = co_await controller.getEffectiveMargins(*target, *size, mode);
    if (!self)
        co_return false;
    co_await applyMarginSteps(*work, margins, *size);
    if (!self)
        co_return false;
    logMargins(margins);
    co_return true;
}

QCoro::Task<bool> PrintController::PhotoPrint::writePrintFile()
{
    file.photoPath = photoPath;
    file.path = co_await printFileFor(*work, photoPath);
    co_return bool(self);
}

QCoro::Task<bool> PrintController::PhotoPrint::waitForTurn()
{
    co_await QCoro::sleepFor(controller.m_options.handOffDelay);
    // Photos reach CUPS in the order they arrived, whichever was prepared first. CUPS makes a
    // job only once its request is whole, so one whose earlier photos are not in CUPS yet
    // sends all of its job but the end meanwhile, and its turn takes only the end.
    if (!order->turn(ticket).await_ready() && self) {
        const std::optional<MarginConfig> effectiveMargins = margins;
        QCoro::Task<std::shared_ptr<cups::JobSentAhead>> sending = Printers::instance().sendAhead(
            photoCopies, file.path, mode, orientation, *size, *target, effectiveMargins);
        sentAhead = co_await std::move(sending);
    }
    co_await order->turn(ticket);
    if (!self)
        co_return false;
    if (options.handOffWanted && !options.handOffWanted()) {
        log::debug(QStringLiteral("[print] Print of %1 withdrawn, not handed to CUPS").arg(photo.fileId));
        co_return false;
    }
    co_return true;
}

QCoro::Task<std::optional<PrintController::PhotoOutcome>> PrintController::PhotoPrint::handOver()
{
    // A job CUPS refuses throws here: the photo then counts as not printed.
    for (int handOvers = 1;; ++handOvers) {
        QCoro::Task<std::optional<int>> handing = controller.handToCups(photoCopies, file.path, mode, orientation,
                                                                        *size, *target, margins, options,
                                                                        std::move(sentAhead));
        const std::optional<int> cupsJob = co_await std::move(handing);
        ticket.finish();
        if (!self)
            co_return PhotoOutcome::printed;
        if (!cupsJob)
            co_return PhotoOutcome::skipped;
        if (!options.followCupsJob)
            break;
        QCoro::Task<cups::JobOutcome> following =
            cups::followJob(*cupsJob, *options.followCupsJob, options.handOffWanted, file.path);
        const cups::JobOutcome outcome = co_await std::move(following);
        if (!self)
            co_return PhotoOutcome::printed;
        if (outcome.completed) {
            log::debug(QStringLiteral("[print] CUPS job %1 completed").arg(*cupsJob));
            break;
        }
        // A job CUPS accepted and then lost (it was restarted before keeping it) cannot print:
        // it is handed over again, a few times at most.
        if (!outcome.lost || handOvers >= kMostHandOvers)
            throw PrintError(outcome.reason.toStdString());
        log::info(QStringLiteral("[print] %1; handing photo %2 over again").arg(outcome.reason, photo.fileId), printOrigin);
    }
    co_return std::nullopt;
}

QCoro::Task<void> PrintController::PhotoPrint::recordPrinted()
{
    if (controller.m_analytics) {
        db::Json params = db::Json::object();
        params["eventcode"] = photo.eventcode.toStdString();
        params["image_type"] = photo.imageType.toStdString();
        for (int i = 0; i < photoCopies; ++i)
            controller.m_analytics->logEvent(params);
    }
    if (!options.writeRetry) {
        co_await controller.storePrintFacts(photo, photoCopies, *size, mode);
        co_return;
    }
    // CUPS has printed it: the record waits for room rather than failing the print at once.
    const std::function<QCoro::Task<void>()> storing = [this] {
        return controller.storePrintFacts(photo, photoCopies, *size, mode);
    };
    const std::function<void(const QString &)> sayRetry = [this](const QString &error) {
        log::error(QStringLiteral("[print] Print facts of photo %1 not stored yet, trying again in %2 s: %3")
                       .arg(photo.fileId)
                       .arg(options.writeRetry->interval.count() / 1000.0)
                       .arg(error),
                   printOrigin);
    };
    QCoro::Task<void> retrying = retryWhileFailing(storing, *options.writeRetry, sayRetry);
    co_await std::move(retrying);
}

QCoro::Task<void> PrintController::storePrintFacts(const Photo &photo, int copies, const PrintSize &size, PrintMode mode)
{
    auto db = m_db;
    const QString fileId = photo.fileId;
    const db::Value record = co_await db->get(photosStore, fileId);
    if (!record || !record->is_object())
        co_return;
    db::Json updated = *record;
    updated["last_print_timestamp"] = now();
    updated["last_print_copies"] = copies;
    updated["last_print_size"] = size.displayName.toStdString();
    updated["last_print_mode"] = mode == PrintMode::strip ? "strip" : "normal";
    co_await db->put(photosStore, fileId, std::move(updated));
    log::debug(QStringLiteral("[print] Stored last print job: size=%1, copies=%2").arg(size.displayName).arg(copies));
}

QCoro::Task<DpiPair> PrintController::dpiFor(const Printer &printer, bool store)
{
    const auto cached = m_dpiCache.constFind(printer.name);
    if (cached != m_dpiCache.constEnd())
        co_return *cached;
    const QString name = printer.name;
    QPointer<PrintController> self(this);
    const std::pair<int, int> dpi = co_await Printers::instance().getDpi(printer);
    const DpiPair pair{double(dpi.first), double(dpi.second)};
    if (store && self)
        m_dpiCache.insert(name, pair);
    co_return pair;
}

QCoro::Task<void> PrintController::waitForCupsAgain(QString reason, std::chrono::steady_clock::time_point since,
                                                   bool firstWait, const PrintOptions &options)
{
    if (!options.followCupsJob || std::chrono::steady_clock::now() - since >= options.followCupsJob->holdLimit)
        throw PrintError(reason.toStdString());
    if (firstWait)
        log::info(QStringLiteral("[print] Waiting for CUPS: ") + reason, printOrigin);
    if (options.onCupsWait)
        options.onCupsWait(reason);
    QPointer<PrintController> self(this);
    co_await QCoro::sleepFor(m_options.cupsRetryInterval);
    if (!self)
        throw PrintError("the print controller was closed");
}

template<typename T>
QCoro::Task<std::optional<T>> PrintController::onceCupsAnswers(const std::function<QCoro::Task<T>()> &attempt,
                                                               const std::function<bool()> &wanted,
                                                               const PrintOptions &options)
{
    const auto since = std::chrono::steady_clock::now();
    bool waited = false;
    for (;;) {
        QString reason;
        try {
            QCoro::Task<T> trying = attempt();
            T answer = co_await std::move(trying);
            if (waited && options.onCupsWait)
                options.onCupsWait(QString());
            co_return answer;
        } catch (const cups::CupsUnavailableError &e) {
            reason = QString::fromUtf8(e.what());
        }
        QCoro::Task<void> waiting = waitForCupsAgain(reason, since, !waited, options);
        co_await std::move(waiting);
        waited = true;
        if (wanted && !wanted())
            co_return std::nullopt;
    }
}

QCoro::Task<DpiPair> PrintController::dpiOnceCupsAnswers(Printer printer, const PrintOptions &options)
{
    const std::function<QCoro::Task<DpiPair>()> reading = [this, &printer] { return dpiFor(printer, true); };
    // Nobody withdraws a resolution: it is read once CUPS answers, or the print fails.
    const std::function<bool()> alwaysWanted;
    QCoro::Task<std::optional<DpiPair>> answering = onceCupsAnswers(reading, alwaysWanted, options);
    const std::optional<DpiPair> dpi = co_await std::move(answering);
    co_return *dpi;
}

namespace {

// One attempt to hand the file to CUPS; answers the CUPS job id. unansweredSince is when an
// earlier attempt that CUPS did not answer began (seconds since the epoch).
QCoro::Task<int> handOverOnce(int copies, const QString &file, PrintMode mode,
                              const std::optional<PrintOrientation> &orientation, const PrintSize &size,
                              const Printer &printer, const MarginConfig &margins,
                              std::optional<qint64> &unansweredSince, std::shared_ptr<cups::JobSentAhead> &ahead)
{
    std::optional<int> jobId;
    if (unansweredSince) {
        // It may have delivered the job all the same: never hand the photo over twice.
        QCoro::Task<std::optional<int>> finding = cups::findJob(file, *unansweredSince);
        jobId = co_await std::move(finding);
        unansweredSince.reset();
        if (jobId)
            log::info(QStringLiteral("[print] CUPS has job %1 of the attempt it did not answer").arg(*jobId),
                      printOrigin);
    }
    if (!jobId) {
        // CUPS stamps jobs in whole seconds.
        unansweredSince = QDateTime::currentSecsSinceEpoch() - 1;
        // The job sent ahead serves the first attempt only.
        QCoro::Task<int> submitting =
            Printers::instance().print(copies, file, mode, orientation, size, printer, margins, std::move(ahead));
        jobId = co_await std::move(submitting);
    }
    co_return *jobId;
}

} // namespace

QCoro::Task<std::optional<int>> PrintController::handToCups(int copies, QString file, PrintMode mode,
                                                            std::optional<PrintOrientation> orientation,
                                                            PrintSize size, Printer printer, MarginConfig margins,
                                                            const PrintOptions &options,
                                                            std::shared_ptr<cups::JobSentAhead> ahead)
{
    std::optional<qint64> unansweredSince;
    const std::function<QCoro::Task<int>()> handing = [&] {
        return handOverOnce(copies, file, mode, orientation, size, printer, margins, unansweredSince, ahead);
    };
    QCoro::Task<std::optional<int>> answering = onceCupsAnswers(handing, options.handOffWanted, options);
    co_return co_await std::move(answering);
}

std::optional<Printer> PrintController::getEffectivePrinter(const Photo &photo) const
{
    if (isPoolModeActive()) {
        const std::optional<QString> name = poolController->getTargetPrinterName(photo.width, photo.height, photo.isStrip);
        if (name) {
            const QString wanted = name->toLower();
            for (const Printer &p : printers.get()) {
                if (p.name.toLower() == wanted)
                    return p;
            }
            log::info(QStringLiteral("[PrintController] Pool printer \"%1\" not found in system printers").arg(*name));
        }
    }
    return selectedPrinter.get();
}

bool PrintController::isDuplicatePrint(const Photo &photo)
{
    cleanupRecentlyPrinted();
    const QString key = photo.source == PhotoSource::vantalink ? photo.address : photo.fileId;
    if (key.isEmpty()) {
        log::debug(QStringLiteral("[print] WARNING: Empty dedup key for photo %1 - allowing print").arg(photo.id));
        return false;
    }
    if (m_recentlyPrinted.contains(key)) {
        log::debug(QStringLiteral("[print] Skipping duplicate print for %1 (printed within last 30s)").arg(key));
        return true;
    }
    recordPrint(key);
    return false;
}

void PrintController::recordPrint(const QString &key)
{
    m_recentlyPrinted.insert(key, now());
}

void PrintController::cleanupRecentlyPrinted()
{
    const qint64 current = now();
    const qint64 window = m_options.duplicateWindow.count();
    m_recentlyPrinted.removeIf([&](const QHash<QString, qint64>::iterator it) { return current - it.value() > window; });
    constexpr qsizetype limit = 1000;
    if (m_recentlyPrinted.size() > limit) {
        std::vector<std::pair<qint64, QString>> byTime;
        byTime.reserve(size_t(m_recentlyPrinted.size()));
        for (auto it = m_recentlyPrinted.cbegin(); it != m_recentlyPrinted.cend(); ++it)
            byTime.emplace_back(it.value(), it.key());
        std::sort(byTime.begin(), byTime.end());
        const size_t excess = byTime.size() - size_t(limit);
        for (size_t i = 0; i < excess; ++i)
            m_recentlyPrinted.remove(byTime[i].second);
    }
}

} // namespace halvex
