#include "ipp/urf_decoder.h"

#include "platform/log.h"

#include <QBuffer>
#include <QImageWriter>

#include <cstring>
#include <vector>

namespace halvex {
namespace {

constexpr char kMagic[] = "UNIRAST";

quint32 be32(const quint8 *p) { return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | p[3]; }

bool hasMagic(QByteArrayView bytes)
{
    return bytes.size() >= UrfDecoder::kHeaderBytes && std::memcmp(bytes.data(), kMagic, 7) == 0;
}

// Whether n bytes from p are all 0xFF.
bool allWhite(const uchar *p, qsizetype n)
{
    qsizetype i = 0;
    for (; i + 8 <= n; i += 8) {
        quint64 v;
        std::memcpy(&v, p + i, 8);
        if (v != ~quint64(0))
            return false;
    }
    for (; i < n; ++i)
        if (p[i] != 0xFF)
            return false;
    return true;
}

// Index of the first byte below 0xFF in [0, n), or n.
qsizetype firstNonWhite(const uchar *p, qsizetype n)
{
    for (qsizetype i = 0; i < n; ++i)
        if (p[i] != 0xFF)
            return i;
    return n;
}

// Index of the last byte below 0xFF in [from, n), or -1.
qsizetype lastNonWhite(const uchar *p, qsizetype from, qsizetype n)
{
    for (qsizetype i = n - 1; i >= from; --i)
        if (p[i] != 0xFF)
            return i;
    return -1;
}

// Converts one decoded row of B bytes per pixel into RGB.
void rowToRgb(const uchar *row, uchar *rgb, quint32 width, int bpp)
{
    switch (bpp) {
    case 3:
        std::memcpy(rgb, row, size_t(width) * 3);
        return;
    case 4:
        for (quint32 x = 0; x < width; ++x, row += 4, rgb += 3) {
            rgb[0] = row[0];
            rgb[1] = row[1];
            rgb[2] = row[2];
        }
        return;
    default: // 1 or 2: grey in the first byte
        for (quint32 x = 0; x < width; ++x, row += bpp, rgb += 3)
            rgb[0] = rgb[1] = rgb[2] = row[0];
        return;
    }
}

// Where the debug lines go: the caller's list off the event loop (the work then touches
// nothing shared), else the log.
struct UrfNotes {
    QStringList *notes = nullptr;

    void operator()(const QString &line) const
    {
        if (notes)
            notes->append(line);
        else
            log::debug(line);
    }
};

// The first page header as it stands, before it is checked.
struct UrfPage {
    int bits = 0;
    int colourSpace = 0;
    quint32 width = 0;
    quint32 height = 0;
    quint32 dpi = 0;
    int bpp = 0;  // bytes per pixel
};

UrfPage readPageHeader(QByteArrayView bytes)
{
    const auto *d = reinterpret_cast<const quint8 *>(bytes.data());
    UrfPage page;
    page.bits = d[12];
    page.colourSpace = d[13];
    page.width = be32(d + 24);
    page.height = be32(d + 28);
    page.dpi = be32(d + 32);
    page.bpp = page.bits / 8;
    return page;
}

void sayPageHeader(const UrfPage &page, qsizetype length, const UrfNotes &say)
{
    say(QStringLiteral("[URF] bpp=%1 cs=%2 dpi=%3 → %4Bpp %5x%6 (%7 bytes)")
                   .arg(page.bits)
                   .arg(page.colourSpace)
                   .arg(page.dpi)
                   .arg(page.bpp)
                   .arg(page.width)
                   .arg(page.height)
                   .arg(length));
}

// Decodes one row's runs from pos into row (rowBytes long, white where the runs stop short);
// pos moves past them, to the end of the data when a run is cut off.
void decodeRow(const quint8 *d, qsizetype length, qsizetype &pos, uchar *row, qsizetype rowBytes, int bpp)
{
    std::memset(row, 0xFF, size_t(rowBytes));
    qsizetype x = 0; // byte offset in the row
    while (x < rowBytes && pos < length) {
        const int code = d[pos++];
        if (code == 0x80)
            break;
        if (code < 0x80) {
            if (pos + bpp > length) {
                pos = length;
                break;
            }
            const qsizetype count = std::min<qsizetype>(code + 1, (rowBytes - x) / bpp);
            const uchar *pixel = d + pos;
            pos += bpp;
            uchar *out = row + x;
            if (bpp == 1) {
                std::memset(out, pixel[0], size_t(count));
            } else {
                for (qsizetype i = 0; i < count; ++i, out += bpp)
                    std::memcpy(out, pixel, size_t(bpp));
            }
            x += count * bpp;
        } else {
            const qsizetype pixels = 257 - code;
            const qsizetype runBytes = pixels * bpp;
            if (pos + runBytes > length) {
                pos = length;
                break;
            }
            const qsizetype copy = std::min(runBytes, rowBytes - x);
            std::memcpy(row + x, d + pos, size_t(copy));
            pos += runBytes;
            x += copy;
        }
    }
}

// Decodes the page's rows into image, each row followed by its repeats; answers how many
// rows the data reached.
quint32 decodeRows(QByteArrayView bytes, const UrfPage &page, QImage &image)
{
    const auto *d = reinterpret_cast<const quint8 *>(bytes.data());
    const qsizetype length = bytes.size();
    const qsizetype rowBytes = qsizetype(page.width) * page.bpp;
    std::vector<uchar> row(static_cast<size_t>(rowBytes));
    qsizetype pos = UrfDecoder::kHeaderBytes;
    quint32 y = 0;
    while (y < page.height && pos < length) {
        const int repeat = d[pos++];
        decodeRow(d, length, pos, row.data(), rowBytes, page.bpp);
        uchar *first = image.scanLine(int(y));
        rowToRgb(row.data(), first, page.width, page.bpp);
        ++y;
        for (int r = 0; r < repeat && y < page.height; ++r, ++y)
            std::memcpy(image.scanLine(int(y)), first, size_t(page.width) * 3);
    }
    return y;
}

void sayRowsAndBlackenRest(QImage &image, quint32 rows, const UrfNotes &say)
{
    const quint32 height = quint32(image.height());
    if (rows == height) {
        say(QStringLiteral("[URF] Decoded %1 scanlines OK").arg(rows));
    } else {
        say(QStringLiteral("[URF] WARNING: Only decoded %1 of %2 scanlines").arg(rows).arg(height));
        // Rows the document did not reach stay black.
        for (quint32 rest = rows; rest < height; ++rest)
            std::memset(image.scanLine(int(rest)), 0, size_t(image.bytesPerLine()));
    }
}

// White-margin crop: the content rectangle is cut out and scaled as large as the page holds
// it, by one factor for both axes, so a picture keeps its shape whatever margins the client's
// page had around it (the print road fills the paper with it).
QImage cropWhiteMargins(QImage image, const UrfNotes &say)
{
    const int width = image.width();
    const int height = image.height();
    const qsizetype lineBytes = qsizetype(width) * 3;
    const int h = height;
    int top = 0;
    while (top < h && allWhite(image.constScanLine(top), lineBytes))
        ++top;
    if (top == h)
        return image; // all white
    int bottom = h - 1;
    while (bottom > top && allWhite(image.constScanLine(bottom), lineBytes))
        --bottom;
    qsizetype leftByte = lineBytes;
    qsizetype rightByte = -1;
    for (int yy = top; yy <= bottom; ++yy) {
        const uchar *line = image.constScanLine(yy);
        leftByte = std::min(leftByte, firstNonWhite(line, leftByte));
        rightByte = std::max(rightByte, lastNonWhite(line, std::max(rightByte + 1, leftByte), lineBytes));
    }
    const int left = int(leftByte / 3);
    const int right = int(rightByte / 3);
    const int contentWidth = right - left + 1;
    const int contentHeight = bottom - top + 1;
    if (contentWidth >= width && contentHeight >= height)
        return image;
    const QSize scaled = QSize(contentWidth, contentHeight).scaled(width, height, Qt::KeepAspectRatio);
    say(QStringLiteral("[URF] Cropping margins (%1,%2)-(%3,%4) → %5x%6, scaling to %7x%8")
                   .arg(left)
                   .arg(top)
                   .arg(right)
                   .arg(bottom)
                   .arg(contentWidth)
                   .arg(contentHeight)
                   .arg(scaled.width())
                   .arg(scaled.height()));
    return image.copy(left, top, contentWidth, contentHeight)
        .scaled(scaled, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
        .convertToFormat(QImage::Format_RGB888);
}

} // namespace

std::optional<UrfDimensions> UrfDecoder::getDimensions(QByteArrayView bytes)
{
    if (!hasMagic(bytes))
        return std::nullopt;
    const auto *d = reinterpret_cast<const quint8 *>(bytes.data());
    UrfDimensions dims{be32(d + 24), be32(d + 28), be32(d + 32)};
    if (dims.width == 0 || dims.height == 0 || dims.width > kMaxSide || dims.height > kMaxSide)
        return std::nullopt;
    return dims;
}

QString UrfDecoder::refusal(QByteArrayView header)
{
    if (header.size() < kHeaderBytes)
        return QStringLiteral("shorter than %1 bytes").arg(kHeaderBytes);
    if (!hasMagic(header))
        return QStringLiteral("no UNIRAST mark");
    const auto *d = reinterpret_cast<const quint8 *>(header.data());
    const int bpp = d[12] / 8;
    if (bpp < 1 || bpp > 4)
        return QStringLiteral("%1 bits per pixel").arg(d[12]);
    const quint32 width = be32(d + 24);
    const quint32 height = be32(d + 28);
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide)
        return QStringLiteral("page of %1x%2 pixels").arg(width).arg(height);
    if (quint64(width) * height > kMaxPixels)
        return QStringLiteral("page of %1x%2 pixels is above the limit of %3 pixels")
            .arg(width)
            .arg(height)
            .arg(kMaxPixels);
    return {};
}

QImage UrfDecoder::decode(QByteArrayView bytes, bool *complete, QStringList *notes)
{
    if (complete)
        *complete = false;
    const UrfNotes say{notes};
    if (!hasMagic(bytes))
        return {};
    const UrfPage page = readPageHeader(bytes);
    sayPageHeader(page, bytes.size(), say);
    const QString problem = refusal(bytes.first(kHeaderBytes));
    if (!problem.isEmpty()) {
        say(QStringLiteral("[URF] Refused: ") + problem);
        return {};
    }

    QImage image(int(page.width), int(page.height), QImage::Format_RGB888);
    if (image.isNull()) {
        say(QStringLiteral("[URF] Refused: no memory for %1x%2 pixels").arg(page.width).arg(page.height));
        return {};
    }
    const quint32 rows = decodeRows(bytes, page, image);
    if (complete)
        *complete = rows == page.height;
    sayRowsAndBlackenRest(image, rows, say);
    return cropWhiteMargins(std::move(image), say);
}

std::optional<QByteArray> UrfDecoder::decodeToJpeg(QByteArrayView bytes, bool *complete, QStringList *notes)
{
    const QImage image = decode(bytes, complete, notes);
    if (image.isNull())
        return std::nullopt;
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(95);
    if (!writer.write(image)) {
        const QString line = QStringLiteral("[URF] JPEG encoding failed: ") + writer.errorString();
        if (notes)
            notes->append(line);
        else
            log::debug(line);
        return std::nullopt;
    }
    return jpeg;
}

} // namespace halvex
