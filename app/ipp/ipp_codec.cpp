/*
 * Turns IPP messages into bytes and back. Decoding checks the attribute groups against the limits
 * with a scanner that builds no values, then reads them through a bounds-checked Reader and hands
 * over what follows the end tag as the document. Encoding runs one Writer twice, first to count
 * and then to fill a buffer of exactly that size. Two pairs must therefore stay in step:
 * valueExtent with decodeValue, and utf8Length with writeUtf8. Damaged input and values that do
 * not fit their tag are reported by exceptions.
 */
#include "ipp/ipp_codec.h"

#include "platform/log.h"

#include <cstring>
#include <optional>

namespace halvex {
namespace {

// ---- decoding --------------------------------------------------------------------------

class Reader
{
public:
    explicit Reader(QByteArrayView bytes)
        : m_data(reinterpret_cast<const quint8 *>(bytes.data()))
        , m_size(bytes.size())
    {
    }

    [[nodiscard]] qsizetype size() const { return m_size; }

    // Each read goes through this check first, so a length field that promises more than the body
    // holds ends in IppDecodeError instead of a read past the buffer. A count of 0 at the very end
    // passes.
    void need(qsizetype pos, qsizetype count) const
    {
        if (pos < 0 || count < 0 || pos + count > m_size)
            throw IppDecodeError(QStringLiteral("RangeError: %1 bytes at offset %2 run past the end of the %3-byte body")
                                     .arg(count)
                                     .arg(pos)
                                     .arg(m_size)
                                     .toStdString());
    }

    [[nodiscard]] quint8 u8(qsizetype pos) const
    {
        need(pos, 1);
        return m_data[pos];
    }
    [[nodiscard]] quint16 u16(qsizetype pos) const
    {
        need(pos, 2);
        return quint16((m_data[pos] << 8) | m_data[pos + 1]);
    }
    [[nodiscard]] qint32 i32(qsizetype pos) const
    {
        need(pos, 4);
        // The bytes are joined as unsigned, since shifting a set top bit into a signed int is best
        // avoided; the cast then gives the sign back. FF FF FF FE reads as -2.
        return qint32((quint32(m_data[pos]) << 24) | (quint32(m_data[pos + 1]) << 16) | (quint32(m_data[pos + 2]) << 8)
                      | quint32(m_data[pos + 3]));
    }

    // Strict UTF-8 text of len bytes at pos.
    [[nodiscard]] QString str(qsizetype pos, qsizetype len) const
    {
        need(pos, len);
        const quint8 *p = m_data + pos;
        // Plain ASCII, the common case for attribute names and keywords, skips the UTF-8 check and
        // the slower conversion.
        bool ascii = true;
        for (qsizetype i = 0; i < len; ++i) {
            if (p[i] >= 0x80) {
                ascii = false;
                break;
            }
        }
        if (ascii)
            return QString::fromLatin1(reinterpret_cast<const char *>(p), len);
        // QString::fromUtf8 would quietly put replacement characters in place of bad bytes, so the
        // check has to come before it.
        if (!validUtf8(p, len))
            throw IppDecodeError(
                QStringLiteral("FormatException: invalid UTF-8 at offset %1").arg(pos).toStdString());
        return QString::fromUtf8(reinterpret_cast<const char *>(p), len);
    }

    // Unchecked: the caller must have called need() for the bytes it will read.
    [[nodiscard]] const quint8 *at(qsizetype pos) const { return m_data + pos; }

private:
    static bool validUtf8(const quint8 *p, qsizetype len)
    {
        qsizetype i = 0;
        while (i < len) {
            const quint8 c = p[i];
            if (c < 0x80) {
                ++i;
                continue;
            }
            int extra;
            quint32 cp;
            // Lead bytes C0 and C1 could only begin overlong forms of ASCII, and those from F5 on
            // would pass U+10FFFF, so they fall through to the refusal.
            if (c >= 0xC2 && c <= 0xDF) {
                extra = 1;
                cp = c & 0x1F;
            } else if (c >= 0xE0 && c <= 0xEF) {
                extra = 2;
                cp = c & 0x0F;
            } else if (c >= 0xF0 && c <= 0xF4) {
                extra = 3;
                cp = c & 0x07;
            } else {
                return false;
            }
            for (int k = 1; k <= extra; ++k) {
                // A sequence cut off by the end of the text is refused just like one with a wrong
                // continuation byte.
                if (i + k >= len || (p[i + k] & 0xC0) != 0x80)
                    return false;
                cp = (cp << 6) | (p[i + k] & 0x3F);
            }
            // Overlong forms and surrogates are refused although their bytes are well shaped: E0
            // 80 AF gives 0x2F, below 0x800, and ED A0 80 gives 0xD800. Two-byte forms need no
            // such test, as their lead byte starts at C2.
            if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF))
                || (cp >= 0xD800 && cp <= 0xDFFF))
                return false;
            i += extra + 1;
        }
        return true;
    }

    const quint8 *m_data;
    qsizetype m_size;
};

void warnLength(const char *kind, int length, int expected)
{
    log::debug(QStringLiteral("[IppCodec] WARNING: %1 value-length is %2, expected %3")
                   .arg(QLatin1String(kind))
                   .arg(length)
                   .arg(expected));
}

// Decodes the value whose value-length field is at pos; sets advance to the bytes to skip
// from pos (value-length field included).
IppValue decodeValue(const Reader &r, quint8 tag, qsizetype pos, qsizetype &advance)
{
    // The cases below either follow this length or use the fixed size of their type. Whatever they
    // put in advance must equal what valueExtent answers for the same tag, or the limit scan and
    // the decoder would disagree on where the next attribute starts.
    const int length = r.u16(pos);
    const qsizetype start = pos + 2;
    switch (tag) {
    case IppTag::integer:
    case IppTag::enumeration: {
        // Another length is logged but not refused: the value still comes from four bytes, while
        // the step to the next value follows the declared length.
        if (length != 4)
            warnLength(tag == IppTag::integer ? "integer" : "enum", length, 4);
        const qint32 v = r.i32(start);
        advance = 2 + length;
        return v;
    }
    case IppTag::boolean: {
        if (length != 1)
            warnLength("boolean", length, 1);
        const bool v = r.u8(start) == 1;
        advance = 2 + length;
        return v;
    }
    case IppTag::dateTime: {
        r.need(start, 11);
        const quint8 *d = r.at(start);
        const int year = (d[0] << 8) | d[1];
        const QDate date(year, d[2], d[3]);
        const QTime time(d[4], d[5], d[6], d[7] * 100);
        QDateTime dt(date, time, Qt::UTC);
        const int offsetMinutes = d[9] * 60 + d[10];
        // The fields hold local time, so the offset is taken away to reach UTC: 14:00 with +2:00
        // gives 120 minutes and becomes 12:00. With '-' it is added. The original offset is not
        // kept.
        dt = dt.addSecs(qint64(d[8] == '-' ? offsetMinutes : -offsetMinutes) * 60);
        advance = 2 + 11;
        return dt;
    }
    case IppTag::resolution: {
        IppResolution v{r.i32(start), r.i32(start + 4), r.u8(start + 8)};
        advance = 2 + 9;
        return v;
    }
    case IppTag::rangeOfInteger: {
        IppRange v{r.i32(start), r.i32(start + 4)};
        advance = 2 + 8;
        return v;
    }
    case IppTag::textWithLanguage:
    case IppTag::nameWithLanguage: {
        // The value holds two texts, each with its own 16-bit length. "en" and "Ready" take 2 + 2
        // + 2 + 5 = 11 bytes, and advance becomes 13 with the outer length field.
        const int langLength = r.u16(start);
        const QString lang = r.str(start + 2, langLength);
        const int textLength = r.u16(start + 2 + langLength);
        const QString text = r.str(start + 4 + langLength, textLength);
        advance = 2 + 4 + langLength + textLength;
        return IppLangString{lang, text};
    }
    case IppTag::unsupported:
    case IppTag::unknown:
    case IppTag::noValue:
        advance = 2 + length;
        // The three out-of-band tags normally carry no bytes. They all give the same text here, so
        // only the tag tells them apart.
        if (length == 0) {
            r.need(start, 0);
            return QStringLiteral("no-value");
        }
        return r.str(start, length);
    default:
        // Collections arrive flat: the tags that open, name and close them come through here too,
        // and their values are read as text. Since they carry no attribute name, decodeAttributes
        // adds them as further values of the attribute that opened the collection.
        advance = 2 + length;
        return r.str(start, length);
    }
}

// The bytes a value takes from its value-length field on, as decodeValue advances over it;
// none while the bytes that tell are not all there yet.
std::optional<qsizetype> valueExtent(const quint8 *d, qsizetype size, quint8 tag, qsizetype pos)
{
    auto u16 = [&](qsizetype at) -> std::optional<qsizetype> {
        // Running out of bytes is no error here, unlike in Reader: the scanner may be looking at a
        // body that is still arriving.
        if (at + 2 > size)
            return std::nullopt;
        return qsizetype((d[at] << 8) | d[at + 1]);
    };
    const auto length = u16(pos);
    if (!length)
        return std::nullopt;
    switch (tag) {
    case IppTag::dateTime:
        return 2 + 11;
    case IppTag::resolution:
        return 2 + 9;
    case IppTag::rangeOfInteger:
        return 2 + 8;
    case IppTag::textWithLanguage:
    case IppTag::nameWithLanguage: {
        const auto langLength = u16(pos + 2);
        if (!langLength)
            return std::nullopt;
        // The second length can only be found once the first is known: it follows the outer
        // length, the language length and the language itself.
        const auto textLength = u16(pos + 4 + *langLength);
        if (!textLength)
            return std::nullopt;
        return 2 + 4 + *langLength + *textLength;
    }
    default:
        return 2 + *length;
    }
}

// ---- encoding --------------------------------------------------------------------------

[[noreturn]] void kindError(const QString &name, quint8 tag)
{
    throw IppEncodeError(
        QStringLiteral("value of %1 does not fit tag 0x%2").arg(name).arg(tag, 2, 16, QLatin1Char('0')).toStdString());
}

bool isOutOfBand(quint8 tag)
{
    return tag == IppTag::unsupported || tag == IppTag::unknown || tag == IppTag::noValue;
}

// UTF-8 length of a text without converting it (a lone surrogate counts as U+FFFD).
qsizetype utf8Length(QStringView s)
{
    qsizetype n = 0;
    const qsizetype size = s.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t c = s[i].unicode();
        if (c < 0x80)
            n += 1;
        else if (c < 0x800)
            n += 2;
        else if (QChar::isHighSurrogate(c) && i + 1 < size && QChar::isLowSurrogate(s[i + 1].unicode())) {
            // A surrogate pair is two UTF-16 units but one character of four bytes, so its second
            // half is skipped. A lone half falls to the three-byte case, which is also the size of
            // U+FFFD.
            n += 4;
            ++i;
        } else
            n += 3;
    }
    return n;
}

// Writes the UTF-8 form of a text (as utf8Length counts it); answers the byte after it.
char *writeUtf8(char *out, QStringView s)
{
    const qsizetype size = s.size();
    for (qsizetype i = 0; i < size; ++i) {
        // Each branch must write as many bytes as utf8Length counted, because the length field is
        // already written and the buffer has no spare room. U+00E9 becomes C3 A9, two bytes.
        char32_t c = s[i].unicode();
        if (c < 0x80) {
            *out++ = char(c);
            continue;
        }
        if (c < 0x800) {
            *out++ = char(0xC0 | (c >> 6));
            *out++ = char(0x80 | (c & 0x3F));
            continue;
        }
        if (QChar::isHighSurrogate(c) && i + 1 < size && QChar::isLowSurrogate(s[i + 1].unicode())) {
            // The pair D83D DE00 joins to U+1F600 and is written as F0 9F 98 80. The ++i steps
            // over the low half.
            c = QChar::surrogateToUcs4(char16_t(c), s[++i].unicode());
            *out++ = char(0xF0 | (c >> 18));
            *out++ = char(0x80 | ((c >> 12) & 0x3F));
            *out++ = char(0x80 | ((c >> 6) & 0x3F));
            *out++ = char(0x80 | (c & 0x3F));
            continue;
        }
        if (QChar::isSurrogate(c))
            c = 0xFFFD;
        *out++ = char(0xE0 | (c >> 12));
        *out++ = char(0x80 | ((c >> 6) & 0x3F));
        *out++ = char(0x80 | (c & 0x3F));
    }
    return out;
}

// Text form of a value written with a text-like tag.
QByteArray textBytes(const QString &name, quint8 tag, const IppValue &value)
{
    // Strings are handled by the caller; a number or a boolean under a text-like tag is spelled
    // out. Other kinds, such as a range or a collection, throw.
    if (const auto *i = std::get_if<qint32>(&value))
        return QByteArray::number(*i);
    if (const auto *b = std::get_if<bool>(&value))
        return *b ? QByteArrayLiteral("true") : QByteArrayLiteral("false");
    kindError(name, tag);
}

qsizetype checkedLength(const QString &name, qsizetype length)
{
    // The length field has 16 bits: 65536 would be written as 0 and everything after it would be
    // misread.
    if (length > 0xFFFF)
        throw IppEncodeError(QStringLiteral("value of %1 is longer than 65535 bytes").arg(name).toStdString());
    return length;
}

class Writer
{
public:
    // With out == nullptr only counts.
    explicit Writer(char *out)
        : m_out(out)
    {
    }

    [[nodiscard]] qsizetype written() const { return m_pos; }

    void u8(quint8 v)
    {
        // The position moves on whether or not anything is written, which is what lets the
        // counting pass give the exact size. There is no bounds check, so a new write method must
        // count the same way in both passes.
        if (m_out)
            m_out[m_pos] = char(v);
        m_pos += 1;
    }
    void u16(quint16 v)
    {
        if (m_out) {
            m_out[m_pos] = char(v >> 8);
            m_out[m_pos + 1] = char(v);
        }
        m_pos += 2;
    }
    void i32(qint32 v)
    {
        if (m_out) {
            const auto u = quint32(v);
            m_out[m_pos] = char(u >> 24);
            m_out[m_pos + 1] = char(u >> 16);
            m_out[m_pos + 2] = char(u >> 8);
            m_out[m_pos + 3] = char(u);
        }
        m_pos += 4;
    }
    void bytes(const char *p, qsizetype n)
    {
        if (m_out && n)
            std::memcpy(m_out + m_pos, p, size_t(n));
        m_pos += n;
    }
    void bytes(const QByteArray &b) { bytes(b.constData(), b.size()); }
    // A text without its length.
    void text(QStringView t, qsizetype length)
    {
        if (m_out)
            writeUtf8(m_out + m_pos, t);
        m_pos += length;
    }
    // A text preceded by its 16-bit length.
    void lengthAndText(const QString &name, QStringView t)
    {
        const qsizetype length = checkedLength(name, utf8Length(t));
        u16(quint16(length));
        text(t, length);
    }

    // The tag, the name (length-prefixed).
    void head(quint8 tag, const QString &name)
    {
        u8(tag);
        lengthAndText(name, name);
    }

    // One value, value-length included.
    void value(const QString &name, quint8 tag, const IppValue &v)
    {
        // The value itself is ignored, so the "no-value" text that decoding puts in goes out again
        // as an empty value.
        if (isOutOfBand(tag)) {
            u16(0);
            return;
        }
        switch (tag) {
        case IppTag::integer:
        case IppTag::enumeration: {
            const auto *i = std::get_if<qint32>(&v);
            if (!i)
                kindError(name, tag);
            u16(4);
            i32(*i);
            return;
        }
        case IppTag::boolean: {
            const auto *b = std::get_if<bool>(&v);
            if (!b)
                kindError(name, tag);
            u16(1);
            u8(*b ? 1 : 0);
            return;
        }
        case IppTag::dateTime: {
            const auto *d = std::get_if<QDateTime>(&v);
            if (!d)
                kindError(name, tag);
            writeDateTime(*d);
            return;
        }
        case IppTag::resolution: {
            const auto *res = std::get_if<IppResolution>(&v);
            if (!res)
                kindError(name, tag);
            u16(9);
            i32(res->crossFeed);
            i32(res->feedDirection);
            u8(quint8(res->unit));
            return;
        }
        case IppTag::rangeOfInteger: {
            const auto *range = std::get_if<IppRange>(&v);
            if (!range)
                kindError(name, tag);
            u16(8);
            i32(range->lower);
            i32(range->upper);
            return;
        }
        case IppTag::textWithLanguage:
        case IppTag::nameWithLanguage: {
            const auto *l = std::get_if<IppLangString>(&v);
            if (!l)
                kindError(name, tag);
            const qsizetype langLength = utf8Length(l->lang);
            const qsizetype textLength = utf8Length(l->value);
            // Checking the whole also covers both inner lengths, as each is smaller. The 4 stands
            // for their two length fields: "en" and "Ready" give 4 + 2 + 5 = 11.
            u16(quint16(checkedLength(name, 4 + langLength + textLength)));
            u16(quint16(langLength));
            text(l->lang, langLength);
            u16(quint16(textLength));
            text(l->value, textLength);
            return;
        }
        default: {
            if (const auto *str = std::get_if<QString>(&v)) {
                lengthAndText(name, *str);
                return;
            }
            const QByteArray form = textBytes(name, tag, v);
            u16(quint16(checkedLength(name, form.size())));
            bytes(form);
            return;
        }
        }
    }

    void writeDateTime(const QDateTime &d)
    {
        u16(11);
        const QDate date = d.date();
        const QTime time = d.time();
        u16(quint16(date.year()));
        u8(quint8(date.month()));
        u8(quint8(date.day()));
        u8(quint8(time.hour()));
        u8(quint8(time.minute()));
        u8(quint8(time.second()));
        u8(quint8(time.msec() / 100));
        // Date and time are written in the value's own zone, so the offset must go with them. At
        // -3:30 offsetFromUtc is -12600 seconds, hence -210 minutes, written as '-', 3, 30. The
        // sign has a byte of its own, so the magnitude is split after it is made positive.
        const int offset = d.offsetFromUtc() / 60;
        u8(offset >= 0 ? '+' : '-');
        const int magnitude = offset < 0 ? -offset : offset;
        u8(quint8(magnitude / 60));
        u8(quint8(magnitude % 60));
    }

    // The members of one collection value, then its endCollection.
    void members(const QString &name, const IppCollection &collection)
    {
        for (const auto &member : collection.members) {
            // A member's name travels as the value of a memberAttrName entry whose own name is
            // empty; the member's value follows in a second entry, also without a name.
            u8(IppTag::memberAttrName);
            u16(0);
            lengthAndText(member.name, member.name);
            // Without a value the name entry would stand alone, and a reader would take the next
            // entry for its value.
            if (member.values.isEmpty())
                throw IppEncodeError(
                    QStringLiteral("collection member %1 of %2 has no values").arg(member.name, name).toStdString());
            const IppValue &first = member.values.first();
            if (member.tag == IppTag::begCollection) {
                const auto *nested = std::get_if<IppCollection>(&first);
                if (!nested)
                    kindError(member.name, member.tag);
                u8(IppTag::begCollection);
                u16(0);
                u16(0);
                // The recursive call also writes the endCollection of the nested collection, so
                // each level closes itself.
                members(member.name, *nested);
            } else {
                u8(member.tag);
                u16(0);
                value(member.name, member.tag, first);
            }
        }
        u8(IppTag::endCollection);
        u16(0);
        u16(0);
    }

    // An attribute without values writes nothing, not even its name. One with an out-of-band tag
    // therefore needs a value in its list, whatever that value is.
    void attribute(const IppAttribute &a)
    {
        bool first = true;
        for (const auto &v : a.values) {
            // Only the first value carries the name. An empty name marks a further value of the
            // same attribute, which is how decodeAttributes reads it back.
            head(a.tag, first ? a.name : QString());
            first = false;
            if (a.tag == IppTag::begCollection) {
                const auto *c = std::get_if<IppCollection>(&v);
                if (!c)
                    kindError(a.name, a.tag);
                u16(0);
                members(a.name, *c);
            } else {
                value(a.name, a.tag, v);
            }
        }
    }

    void message(const IppMessage &m)
    {
        u8(quint8(m.versionMajor));
        u8(quint8(m.versionMinor));
        u16(quint16(m.operationOrStatus));
        i32(m.requestId);
        for (const auto &g : m.groups) {
            u8(g.tag);
            for (const auto &a : g.attributes)
                attribute(a);
        }
        u8(IppGroupTag::endOfAttributes);
        if (m.data)
            bytes(*m.data);
    }

private:
    char *m_out;
    qsizetype m_pos = 0;
};

} // namespace

// Tells whether the limits still hold, not whether the groups are complete: data that stops midway
// also gives true. The position and the count stay in the scanner, so a later call with a longer
// view of the same body goes on where this one stopped. A scanner belongs to one body.
bool IppGroupScanner::scan(QByteArrayView bytes)
{
    const auto *d = reinterpret_cast<const quint8 *>(bytes.data());
    const qsizetype size = bytes.size();
    while (!m_done && !m_over && m_pos < size) {
        const quint8 tag = d[m_pos];
        // Byte 8 always opens a group, whatever its value; later a tag up to 0x0F does.
        if (m_pos == 8 || tag <= 0x0F) {
            if (tag == IppGroupTag::endOfAttributes) {
                m_done = true;
                break;
            }
            ++m_pos;
            continue;
        }
        if (m_pos + 3 > size)
            break;
        // Skips the tag, the name length and the name. With a one-letter name at position 9 the
        // value-length field is at 9 + 3 + 1 = 13; an integer there takes 6 bytes, so the next tag
        // is at 19.
        const qsizetype valuePos = m_pos + 3 + ((d[m_pos + 1] << 8) | d[m_pos + 2]);
        const std::optional<qsizetype> extent = valueExtent(d, size, tag, valuePos);
        if (!extent)
            break;
        // This may lie past the bytes at hand. The value counts from its declared length, before
        // all of it has arrived. Stopping earlier leaves m_pos on the tag, so that attribute is
        // read afresh next time and is not counted twice.
        m_pos = valuePos + *extent;
        ++m_count;
        // A negative limit means no limit.
        if ((m_limits.maxAttributes >= 0 && m_count > m_limits.maxAttributes)
            || (m_limits.maxGroupBytes >= 0 && groupBytes() > m_limits.maxGroupBytes))
            m_over = true;
    }
    return !m_over;
}

IppMessage IppCodec::decode(QByteArrayView bytes, const IppDecodeLimits &limits)
{
    qsizetype documentAt = -1;
    // The bytes are only viewed here, so the document is copied out and the caller keeps its
    // buffer.
    IppMessage m = decodeAttributes(bytes, limits, &documentAt);
    if (documentAt >= 0)
        m.data = QByteArray(bytes.data() + documentAt, bytes.size() - documentAt);
    return m;
}

IppMessage IppCodec::decode(QByteArray &&bytes, const IppDecodeLimits &limits)
{
    qsizetype documentAt = -1;
    // Names and values are decoded into strings of their own, so the front of the buffer can be
    // cut off afterwards without harming them.
    IppMessage m = decodeAttributes(bytes, limits, &documentAt);
    if (documentAt >= 0) {
        // The document is most of the body: it keeps the body's buffer instead of a copy.
        bytes.remove(0, documentAt);
        m.data = std::move(bytes);
    }
    return m;
}

IppMessage IppCodec::decodeAttributes(QByteArrayView bytes, const IppDecodeLimits &limits, qsizetype *documentAt)
{
    const Reader r(bytes);
    if (r.size() < 8)
        throw IppDecodeError(
            QStringLiteral("IPP message too short: %1 bytes (minimum 8)").arg(r.size()).toStdString());
    // The scan comes before any value is built, so an oversized request costs little memory. It
    // passes over truncated data without complaint; the decoding below then reports that.
    if (limits.maxAttributes >= 0 || limits.maxGroupBytes >= 0) {
        IppGroupScanner scanner(limits);
        if (!scanner.scan(bytes))
            throw IppRequestTooLarge(QStringLiteral("attribute groups over the limits (%1 values, %2 bytes so far)")
                                         .arg(scanner.attributeCount())
                                         .arg(scanner.groupBytes())
                                         .toStdString());
    }

    IppMessage m;
    m.versionMajor = r.u8(0);
    m.versionMinor = r.u8(1);
    m.operationOrStatus = r.u16(2);
    m.requestId = r.i32(4);

    // The byte after the fixed header is taken as a group tag whatever its value, just as the
    // scanner does.
    quint8 groupTag = r.u8(8);
    qsizetype pos = 9;
    bool ended = false;
    while (!ended && groupTag != IppGroupTag::endOfAttributes && pos < r.size()) {
        IppAttributeGroup group{groupTag, {}};
        IppAttribute *current = nullptr;
        for (;;) {
            const quint8 tag = r.u8(pos++);
            if (tag <= 0x0F) {
                groupTag = tag;
                break;
            }
            // A body that stops right after a tag byte loses that tag, and what was read before it
            // stands. One that stops inside a name or a value throws instead.
            if (pos >= r.size()) {
                ended = true;
                break;
            }
            const int nameLength = r.u16(pos);
            const QString name = nameLength ? r.str(pos + 2, nameLength) : QString();
            pos += 2 + nameLength;
            qsizetype advance = 0;
            IppValue value = decodeValue(r, tag, pos, advance);
            // A value without a name joins the attribute before it, which keeps the tag of its
            // first value. At the start of a group there is none to join, so an attribute with an
            // empty name is made.
            if (!name.isEmpty() || !current) {
                group.attributes.append(IppAttribute{tag, name, {std::move(value)}});
                // The pointer is good only until the list grows again, and each append sets it
                // anew.
                current = &group.attributes.last();
            } else {
                current->values.append(std::move(value));
            }
            pos += advance;
            if (pos >= r.size()) {
                ended = true;
                break;
            }
        }
        m.groups.append(std::move(group));
    }
    // pos is now the first byte after the end tag. If the body ends with that tag, or never has
    // one, documentAt stays -1 and the message gets no document.
    if (!ended && groupTag == IppGroupTag::endOfAttributes && pos < r.size())
        *documentAt = pos;
    return m;
}

qsizetype IppCodec::encodingLength(const IppMessage &message)
{
    Writer counter(nullptr);
    counter.message(message);
    return counter.written();
}

QByteArray IppCodec::encode(const IppMessage &message)
{
    // The buffer starts uninitialized because the second pass fills every byte of it. Values that
    // cannot be encoded already throw in the counting pass, before this memory is taken.
    QByteArray out(encodingLength(message), Qt::Uninitialized);
    Writer writer(out.data());
    writer.message(message);
    return out;
}

} // namespace halvex
