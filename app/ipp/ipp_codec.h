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

#include "ipp_message.h"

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

// A message whose values do not fit their tags.
class IppEncodeError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class IppCodec
{
public:
    // Decodes one request body; throws IppDecodeError.
    static IppMessage decode(QByteArrayView bytes);
    // Encodes one message into a buffer of exactly the needed size; throws IppEncodeError.
    static QByteArray encode(const IppMessage &message);
    // The byte count encode() will produce.
    static qsizetype encodingLength(const IppMessage &message);
};

} // namespace halvex
