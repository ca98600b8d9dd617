#pragma once

// Binary codec for "application/ipp" bodies (RFC 8010), with these departures:
//  - collections are not rebuilt when decoding: begCollection, memberAttrName and
//    endCollection arrive as text values of one attribute named after the collection;
//  - an attribute keeps only the tag of its first value;
//  - dateTime, resolution and rangeOfInteger are read at their standard sizes whatever the
//    value-length says; integer, enum and boolean too, with a warning;
//  - octetString is read as UTF-8 text;
//  - a body that ends right after a value needs no end-of-attributes tag;
//  - when encoding, a collection member is written with its first value only.

#include "ipp/ipp_message.h"

#include <QByteArray>
#include <QByteArrayView>

#include <stdexcept>

namespace halvex {

// A body that cannot be decoded (too short, truncated, malformed UTF-8).
class IppDecodeError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A request whose attribute groups are over the decoder's limits; nothing of it was built.
class IppRequestTooLarge : public IppDecodeError
{
public:
    using IppDecodeError::IppDecodeError;
};

// Bounds on the attribute groups of one request (negative: no bound).
struct IppDecodeLimits {
    // Values on the wire: each further value of an attribute counts as one more.
    qsizetype maxAttributes = -1;
    // Bytes from the first group tag up to the end-of-attributes tag (the document not counted).
    qsizetype maxGroupBytes = -1;
};

// Walks the attribute groups of a request body without building anything, step for step as
// the decoder does, so that a request over the limits is known (even while its body is still
// arriving) before any of it is decoded.
class IppGroupScanner
{
public:
    explicit IppGroupScanner(IppDecodeLimits limits)
        : m_limits(limits)
    {
    }

    // Goes on over what `bytes` (the body so far; it only grows between calls) adds. Answers
    // false once the groups are over the limits.
    bool scan(QByteArrayView bytes);
    [[nodiscard]] bool isOverLimits() const { return m_over; }
    // The end-of-attributes tag has been passed: nothing after it is scanned.
    [[nodiscard]] bool reachedDocument() const { return m_done; }
    [[nodiscard]] qsizetype attributeCount() const { return m_count; }
    [[nodiscard]] qsizetype groupBytes() const { return m_pos > 8 ? m_pos - 8 : 0; }

private:
    IppDecodeLimits m_limits;
    qsizetype m_pos = 8; // the next tag byte
    qsizetype m_count = 0;
    bool m_done = false;
    bool m_over = false;
};

// A message whose values do not fit their tags.
class IppEncodeError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class IppCodec
{
public:
    // Decodes one request body; throws IppDecodeError, and IppRequestTooLarge before building
    // anything when its attribute groups are over the limits.
    static IppMessage decode(QByteArrayView bytes, const IppDecodeLimits &limits = {});
    // The same, taking the body: the document keeps its buffer. The body is left as it was
    // when decoding throws.
    static IppMessage decode(QByteArray &&bytes, const IppDecodeLimits &limits = {});
    // Encodes one message into a buffer of exactly the needed size; throws IppEncodeError.
    static QByteArray encode(const IppMessage &message);
    // The byte count encode() will produce.
    static qsizetype encodingLength(const IppMessage &message);

private:
    // The message without its document; *documentAt is where the document starts, if any.
    static IppMessage decodeAttributes(QByteArrayView bytes, const IppDecodeLimits &limits, qsizetype *documentAt);
};

} // namespace halvex
