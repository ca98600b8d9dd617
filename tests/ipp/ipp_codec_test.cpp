// The IPP message codec: decoding edge cases from byte tables, encoding layouts, round trips.

#include "ipp/ipp_codec.h"
#include "platform/log.h"

#include <QTimeZone>
#include <gtest/gtest.h>

using namespace halvex;

namespace {

QByteArray bytes(std::initializer_list<int> values)
{
    // Taking int lets a table mix letters with values above 0x7F without casts; each value is
    // narrowed to one byte.
    QByteArray b;
    for (int v : values)
        b.append(char(v));
    return b;
}

// A request header: version 1.1, Get-Printer-Attributes, request id 0x01020304.
QByteArray header() { return bytes({1, 1, 0x00, 0x0B, 1, 2, 3, 4}); }

// One attribute record: tag, name, value bytes.
QByteArray record(int tag, const QByteArray &name, const QByteArray &value)
{
    // Both lengths are two bytes, high byte first, and are taken from the arguments, so the record
    // is well-formed in layout. For example, tag 0x44, name "a" and no value give 44 00 01 61 00
    // 00. An empty name marks a further value of the attribute before it. Tests that need a wrong
    // length spell the bytes out instead.
    QByteArray b;
    b.append(char(tag));
    b.append(char(name.size() >> 8));
    b.append(char(name.size()));
    b.append(name);
    b.append(char(value.size() >> 8));
    b.append(char(value.size()));
    b.append(value);
    return b;
}

// High byte first. The masks also make negative numbers work: -2 becomes FF FF FF FE.
QByteArray int32(qint32 v) { return bytes({int((v >> 24) & 0xFF), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF)}); }

// Answers the message of the decode error, or "no error" when the body decodes. An exception of
// another type passes through and fails the test.
std::string decodeError(const QByteArray &body)
{
    try {
        IppCodec::decode(body);
    } catch (const IppDecodeError &e) {
        return e.what();
    }
    return "no error";
}

TEST(IppCodecDecode, TooShortTruncatedAndEmpty)
{
    EXPECT_EQ(decodeError(header().left(7)), "IPP message too short: 7 bytes (minimum 8)");
    EXPECT_NE(decodeError(header()), "no error"); // 8 bytes: no group tag to read
    // The end tag right after the header is enough for a valid message: no groups, and no document
    // either.
    const IppMessage m = IppCodec::decode(header() + bytes({0x03}));
    EXPECT_TRUE(m.groups.isEmpty());
    EXPECT_FALSE(m.data.has_value());
    EXPECT_EQ(m.versionMajor, 1);
    EXPECT_EQ(m.operationOrStatus, 0x0B);
    EXPECT_EQ(m.requestId, 0x01020304);

    // A length that runs past the end, and a fixed-size value cut short, fail.
    QByteArray cut = header() + bytes({0x01}) + record(0x44, "name", "value");
    // The record still claims a value of 5 bytes, but "val" is what remains.
    cut.chop(2);
    EXPECT_NE(decodeError(cut), "no error");
    // A dateTime takes 11 bytes and the record says so, but two follow.
    EXPECT_NE(decodeError(header() + bytes({0x01, 0x31, 0, 1, 'd', 0, 11, 7, 0xE8})), "no error");
    // Malformed UTF-8 in a name or a text fails the whole decode.
    EXPECT_NE(decodeError(header() + bytes({0x01}) + record(0x41, "t", bytes({0xC3, 0x28}))), "no error");
    // ED A0 80 would be the surrogate U+D800, which UTF-8 does not allow. In the text above, C3
    // opens a two-byte character and 28 cannot continue it.
    EXPECT_NE(decodeError(header() + bytes({0x01}) + record(0x41, bytes({0xED, 0xA0, 0x80}), "x")), "no error");
    // Valid multi-byte text decodes.
    const IppMessage utf8 = IppCodec::decode(header() + bytes({0x01}) + record(0x41, "t", "caf\xC3\xA9 \xF0\x9F\x93\xB7"));
    EXPECT_EQ(std::get<QString>(utf8.groups[0].attributes[0].values[0]), QStringLiteral("café 📷"));
}

TEST(IppCodecDecode, DocumentDataAndMissingEndTag)
{
    const QByteArray attrs = bytes({0x01}) + record(0x47, "attributes-charset", "utf-8");
    const IppMessage withData = IppCodec::decode(header() + attrs + bytes({0x03}) + "JPEGDATA");
    ASSERT_TRUE(withData.data.has_value());
    EXPECT_EQ(*withData.data, QByteArray("JPEGDATA"));

    const IppMessage noData = IppCodec::decode(header() + attrs + bytes({0x03}));
    // An end tag with nothing behind it gives no document at all, which callers can tell apart
    // from an empty one.
    EXPECT_FALSE(noData.data.has_value());

    // The body may stop right after a value: the last group is kept.
    const IppMessage noEnd = IppCodec::decode(header() + attrs);
    // Asserted because the next line indexes the group.
    ASSERT_EQ(noEnd.groups.size(), 1);
    EXPECT_EQ(noEnd.groups[0].attributes[0].name, QStringLiteral("attributes-charset"));
    EXPECT_FALSE(noEnd.data.has_value());

    // A value tag as the very last byte ends decoding too.
    const IppMessage lastTag = IppCodec::decode(header() + attrs + bytes({0x44}));
    EXPECT_EQ(lastTag.groups.size(), 1);
}

TEST(IppCodecDecode, TakingTheBodyGivesTheSameMessageAndKeepsItOnAFailure)
{
    const QByteArray attrs = bytes({0x01}) + record(0x47, "attributes-charset", "utf-8");
    const QByteArray bodies[] = {header() + attrs + bytes({0x03}) + "JPEGDATA", header() + attrs + bytes({0x03}),
                                 header() + attrs};
    for (const QByteArray &body : bodies) {
        // The view overload reads the body in place and serves as the reference for the overload
        // that takes the array over.
        const IppMessage viewed = IppCodec::decode(QByteArrayView(body));
        QByteArray taken = body;
        // QByteArray shares its buffer on copy. Detaching gives the taken body a buffer of its
        // own, so the moving overload is tried with an array that has no other owner.
        taken.detach();
        const IppMessage moved = IppCodec::decode(std::move(taken));
        // The encoded bytes are compared, which covers the header fields and groups in one step.
        EXPECT_EQ(IppCodec::encode(moved), IppCodec::encode(viewed));
        EXPECT_EQ(moved.data, viewed.data);
    }
    // The error answer reads the request id from the body, so a failed decode leaves it be.
    QByteArray tooShort = header().left(6);
    // std::move is just a cast, so the array may be read afterwards. Six bytes are below the
    // minimum of 8, and the throw must come before the decoder takes the contents.
    EXPECT_THROW(IppCodec::decode(std::move(tooShort)), IppDecodeError);
    EXPECT_EQ(tooShort, header().left(6));
}

TEST(IppCodecDecode, GroupsAndOneSetOf)
{
    // The 0x04 group starts with a nameless record, which has no attribute to extend. It opens an
    // attribute with an empty name, and the second nameless record joins it. "media-ready" then
    // starts a new attribute that collects "a", "b" and "c", although "c" carries another tag.
    const QByteArray body = header() + bytes({0x01, 0x04}) // an empty operation group
        + record(0x44, "", "first-without-name") + record(0x44, "", "second")
        + record(0x44, "media-ready", "a") + record(0x44, "", "b") + record(0x41, "", "c") + bytes({0x03});
    const IppMessage m = IppCodec::decode(body);
    ASSERT_EQ(m.groups.size(), 2);
    EXPECT_EQ(m.groups[0].tag, 0x01);
    EXPECT_TRUE(m.groups[0].attributes.isEmpty());
    ASSERT_EQ(m.groups[1].attributes.size(), 2);
    const IppAttribute &unnamed = m.groups[1].attributes[0];
    EXPECT_EQ(unnamed.name, QString());
    EXPECT_EQ(unnamed.values.size(), 2);
    const IppAttribute &media = m.groups[1].attributes[1];
    EXPECT_EQ(media.tag, 0x44); // the first value's tag is kept for all
    EXPECT_EQ(media.values, (QList<IppValue>{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));
}

TEST(IppCodecDecode, ValueKinds)
{
    struct Case {
        const char *what;
        QByteArray record;
        IppValue expected;
    };
    // The less obvious rows: a boolean is true for the byte 1 and false for 2; an out-of-band tag
    // such as 0x13 gives its own name when it has no bytes, but its bytes as text when it has
    // some; tags without a value type of their own come out as text.
    const Case cases[] = {
        {"integer", record(0x21, "copies", int32(-2)), qint32(-2)},
        {"enum", record(0x23, "job-state", int32(9)), qint32(9)},
        {"boolean true", record(0x22, "b", bytes({1})), true},
        {"boolean other byte", record(0x22, "b", bytes({2})), false},
        {"resolution", record(0x32, "r", int32(600) + int32(300) + bytes({4})), IppResolution{600, 300, 4}},
        {"range", record(0x33, "r", int32(1) + int32(999)), IppRange{1, 999}},
        {"textWithLanguage", record(0x35, "t", bytes({0, 2, 'e', 'n', 0, 2, 'h', 'i'})),
         IppLangString{QStringLiteral("en"), QStringLiteral("hi")}},
        {"no-value without bytes", record(0x13, "n", {}), QStringLiteral("no-value")},
        {"unknown with bytes", record(0x12, "n", "x"), QStringLiteral("x")},
        {"empty keyword", record(0x44, "k", {}), QString()},
        {"octetString as text", record(0x30, "o", "abc"), QStringLiteral("abc")},
        {"tag above 0x7F as text", record(0x9A, "z", "zz"), QStringLiteral("zz")},
    };
    for (const auto &c : cases) {
        const IppMessage m = IppCodec::decode(header() + bytes({0x01}) + c.record + bytes({0x03}));
        // Asserted with the case's name, since the expectation below indexes into both lists.
        ASSERT_EQ(m.groups.size(), 1) << c.what;
        ASSERT_EQ(m.groups[0].attributes.size(), 1) << c.what;
        EXPECT_EQ(m.groups[0].attributes[0].values[0], c.expected) << c.what;
    }
}

TEST(IppCodecDecode, ShortIntegerWarnsAndAdvancesByItsLength)
{
    // Must be open before the decode, which is what logs the warning.
    log::ScopedLogCapture capture;
    // value-length 2: the 4 bytes from the value's start are read, the next record starts 2 later.
    const QByteArray body = header() + bytes({0x01, 0x21, 0, 1, 'i', 0, 2, 0x00, 0x07})
        + record(0x44, "k", "") + bytes({0x03});
    const IppMessage m = IppCodec::decode(body);
    EXPECT_TRUE(capture.contains(QStringLiteral("[IppCodec] WARNING: integer value-length is 2, expected 4")));
    ASSERT_EQ(m.groups[0].attributes.size(), 2);
    // The value's own bytes are 00 07, and the next record begins 44 00. Four bytes from the
    // value's start therefore read 00 07 44 00. Moving on by 2 and not 4 puts the decoder on the
    // 0x44, so "k" is still found.
    EXPECT_EQ(std::get<qint32>(m.groups[0].attributes[0].values[0]), 0x00074400);
    EXPECT_EQ(m.groups[0].attributes[1].name, QStringLiteral("k"));
}

TEST(IppCodecDecode, DateTimeBecomesUtc)
{
    // The bytes are the year 0x07E8 (2024), month, day, hour, minute, second, tenths of a second,
    // then the sign, hours and minutes of the offset. The 5 in the tenths place is 500 ms.
    auto dateRecord = [](char direction, int hours) {
        return record(0x31, "d", bytes({0x07, 0xE8, 3, 1, 10, 30, 0, 5, direction, hours, 0}));
    };
    const IppMessage plus = IppCodec::decode(header() + bytes({0x01}) + dateRecord('+', 2));
    const QDateTime p = std::get<QDateTime>(plus.groups[0].attributes[0].values[0]);
    // Converting to UTC subtracts the offset: 10:30 at +2 is 08:30, and 10:30 at -5 below is
    // 15:30.
    EXPECT_EQ(p, QDateTime(QDate(2024, 3, 1), QTime(8, 30, 0, 500), Qt::UTC));
    // Checked separately because QDateTime compares points in time, so a local time for the same
    // moment would pass the comparison above.
    EXPECT_EQ(p.timeSpec(), Qt::UTC);
    const IppMessage minus = IppCodec::decode(header() + bytes({0x01}) + dateRecord('-', 5));
    EXPECT_EQ(std::get<QDateTime>(minus.groups[0].attributes[0].values[0]),
              QDateTime(QDate(2024, 3, 1), QTime(15, 30, 0, 500), Qt::UTC));
}

TEST(IppCodecDecode, CollectionsArriveFlat)
{
    // The records after the first have empty names, so they become further values of media-col and
    // the nesting is not rebuilt.
    const QByteArray body = header() + bytes({0x02}) + record(0x34, "media-col", {})
        + record(0x4A, "", "media-size") + record(0x34, "", {}) + record(0x4A, "", "x-dimension")
        + record(0x21, "", int32(10160)) + record(0x4A, "", "y-dimension") + record(0x21, "", int32(15240))
        + record(0x37, "", {}) + record(0x37, "", {}) + bytes({0x03});
    const IppMessage m = IppCodec::decode(body);
    ASSERT_EQ(m.groups[0].attributes.size(), 1);
    const IppAttribute &col = m.groups[0].attributes[0];
    EXPECT_EQ(col.name, QStringLiteral("media-col"));
    EXPECT_EQ(col.tag, IppTag::begCollection);
    // Each opening and closing record leaves an empty string and each member name becomes a string
    // of its own, which makes nine values. The attribute keeps the tag of its first record.
    const QList<IppValue> expected{QString(), QStringLiteral("media-size"), QString(), QStringLiteral("x-dimension"),
                                   qint32(10160), QStringLiteral("y-dimension"), qint32(15240), QString(), QString()};
    EXPECT_EQ(col.values, expected);
}

// A message with status 0 and request id 7. The version stays at its default, so encodings of it
// start with 1, 1, 0, 0, 0, 0, 0, 7.
IppMessage reply(QList<IppAttributeGroup> groups)
{
    IppMessage m;
    m.operationOrStatus = 0;
    m.requestId = 7;
    m.groups = std::move(groups);
    return m;
}

TEST(IppCodecEncode, RecordsAndSizes)
{
    // Each attribute covers a rule of the encoder. One without values leaves no trace, further
    // values get an empty name, and a no-value attribute is written with length 0 whatever its
    // string. The resolution's unit and the range's upper end are left to their defaults, which
    // come out as 3 and 0.
    const IppMessage m = reply({IppAttributeGroup{
        IppGroupTag::printer,
        {
            IppAttribute::of(QStringLiteral("empty"), IppTag::keyword, QList<IppValue>{}),
            IppAttribute::of(QStringLiteral("k"), IppTag::keyword,
                             QList<IppValue>{QStringLiteral("a"), QStringLiteral("bb"), QStringLiteral("c")}),
            IppAttribute::of(QStringLiteral("time-at-processing"), IppTag::noValue, QStringLiteral("no-value")),
            IppAttribute::of(QStringLiteral("r"), IppTag::resolution, IppResolution{300, 600}),
            IppAttribute::of(QStringLiteral("g"), IppTag::rangeOfInteger, IppRange{1}),
        }}});
    const QByteArray out = IppCodec::encode(m);
    // encodingLength has to agree with what encode writes, to the byte.
    EXPECT_EQ(out.size(), IppCodec::encodingLength(m));
    const QByteArray expected = bytes({1, 1, 0, 0, 0, 0, 0, 7, 0x04}) + record(0x44, "k", "a") + record(0x44, "", "bb")
        + record(0x44, "", "c") + record(0x13, "time-at-processing", {})
        + record(0x32, "r", int32(300) + int32(600) + bytes({3})) + record(0x33, "g", int32(1) + int32(0))
        + bytes({0x03});
    // Compared as spaced hex so that a failure shows readable bytes.
    EXPECT_EQ(out.toHex(' '), expected.toHex(' '));
}

TEST(IppCodecEncode, DateTimeOffsets)
{
    auto encoded = [](const QDateTime &d) {
        const QByteArray out =
            IppCodec::encode(reply({IppAttributeGroup{1, {IppAttribute::of(QStringLiteral("d"), IppTag::dateTime, d)}}}));
        // The 9 is the 8-byte header plus the group tag, which puts the value at offset 15. The
        // sum holds just for a one-letter name.
        return out.mid(9 + 1 + 2 + 1 + 2, 11); // tag, name-length, "d", value-length
    };
    const QDateTime eastern(QDate(2024, 3, 1), QTime(10, 30, 0, 570), QTimeZone(-5 * 3600));
    // 570 ms becomes 5 tenths: the rest is cut off, not rounded. The local time is written
    // unchanged, with the offset beside it as a sign and positive numbers.
    EXPECT_EQ(encoded(eastern), bytes({0x07, 0xE8, 3, 1, 10, 30, 0, 5, '-', 5, 0}));
    const QDateTime utc(QDate(2024, 3, 1), QTime(10, 30), Qt::UTC);
    EXPECT_EQ(encoded(utc), bytes({0x07, 0xE8, 3, 1, 10, 30, 0, 0, '+', 0, 0}));
    const QDateTime india(QDate(2024, 3, 1), QTime(10, 30), QTimeZone(5 * 3600 + 30 * 60));
    // The half hour goes into the minutes byte: 5 hours and 30 minutes give '+', 5, 30.
    EXPECT_EQ(encoded(india).right(3), bytes({'+', 5, 30}));
}

TEST(IppCodecEncode, CollectionsNestAndCloseEachLevel)
{
    // media-size is a collection inside each media-col, so the encoder has to go two levels deep.
    // The member media-type has two values to show that the first alone is written.
    const IppCollection size{{IppAttribute::of(QStringLiteral("x-dimension"), IppTag::integer, qint32(10160))}};
    const IppCollection col{{
        IppAttribute::of(QStringLiteral("media-size"), IppTag::begCollection, size),
        IppAttribute::of(QStringLiteral("media-type"), IppTag::keyword,
                         QList<IppValue>{QStringLiteral("photographic"), QStringLiteral("ignored")}),
    }};
    const IppMessage m = reply({IppAttributeGroup{
        4, {IppAttribute::of(QStringLiteral("media-col-ready"), IppTag::begCollection, QList<IppValue>{col, col})}}});
    // What follows the opening record of one collection. Members are a name record (0x4A) and then
    // a value record, both with empty names. The first 0x37 closes media-size and the last one
    // closes the outer collection.
    const QByteArray one = record(0x4A, "", "media-size") + record(0x34, "", {}) + record(0x4A, "", "x-dimension")
        + record(0x21, "", int32(10160)) + record(0x37, "", {}) + record(0x4A, "", "media-type")
        + record(0x44, "", "photographic") + record(0x37, "", {});
    // The attribute name stands on the first opening record. The second collection opens with an
    // empty name, which makes it a further value of the same attribute.
    const QByteArray expected = bytes({1, 1, 0, 0, 0, 0, 0, 7, 0x04}) + record(0x34, "media-col-ready", {}) + one
        + record(0x34, "", {}) + one + bytes({0x03});
    EXPECT_EQ(IppCodec::encode(m).toHex(' '), expected.toHex(' '));
}

TEST(IppCodecEncode, ValuesThatDoNotFitTheirTagFail)
{
    // True when the attribute can be encoded, false on an encode error; another exception passes
    // through and fails the test.
    auto encodes = [](IppAttribute a) {
        try {
            IppCodec::encode(reply({IppAttributeGroup{1, {std::move(a)}}}));
            return true;
        } catch (const IppEncodeError &) {
            return false;
        }
    };
    EXPECT_FALSE(encodes(IppAttribute::of(QStringLiteral("i"), IppTag::integer, QStringLiteral("x"))));
    EXPECT_FALSE(encodes(IppAttribute::of(QStringLiteral("c"), IppTag::begCollection, QStringLiteral("x"))));
    // A collection member must have a value, unlike an attribute directly in a group, which is
    // left out when it has none.
    EXPECT_FALSE(encodes(IppAttribute::of(QStringLiteral("c"), IppTag::begCollection,
                                          IppCollection{{IppAttribute::of(QStringLiteral("m"), IppTag::integer,
                                                                          QList<IppValue>{})}})));
    // A length field has two bytes, so 65535 is the longest value that fits. The next line checks
    // that this exact length still passes.
    EXPECT_FALSE(encodes(IppAttribute::of(QStringLiteral("t"), IppTag::textWithoutLanguage, QString(70000, 'x'))));
    EXPECT_TRUE(encodes(IppAttribute::of(QStringLiteral("t"), IppTag::textWithoutLanguage, QString(65535, 'x'))));
}

TEST(IppCodec, RoundTrip)
{
    // The values are chosen to survive the trip unchanged: the time is in UTC and has whole tenths
    // of a second, because decoding gives UTC and the format holds no finer fraction. Collections
    // are absent, since decoding returns them flat and the groups would not compare equal.
    IppMessage m = reply({
        IppAttributeGroup{1,
                          {IppAttribute::of(QStringLiteral("attributes-charset"), IppTag::charset, QStringLiteral("utf-8")),
                           IppAttribute::of(QStringLiteral("status-message"), IppTag::textWithLanguage,
                                            IppLangString{QStringLiteral("en-us"), QStringLiteral("succès")})}},
        IppAttributeGroup{2,
                          {IppAttribute::of(QStringLiteral("job-id"), IppTag::integer, qint32(42)),
                           IppAttribute::of(QStringLiteral("ok"), IppTag::boolean, false),
                           IppAttribute::of(QStringLiteral("printer-name"), IppTag::nameWithLanguage,
                                            IppLangString{QStringLiteral("en"), QStringLiteral("Studio – 4x6")}),
                           IppAttribute::of(QStringLiteral("when"), IppTag::dateTime,
                                            QDateTime(QDate(2025, 12, 31), QTime(23, 59, 59, 900), Qt::UTC)),
                           IppAttribute::of(QStringLiteral("res"), IppTag::resolution, IppResolution{300, 300, 3}),
                           IppAttribute::of(QStringLiteral("states"), IppTag::enumeration,
                                            QList<IppValue>{qint32(3), qint32(9)})}},
    });
    // The length is given because the data starts with a zero byte, which would otherwise end the
    // string at once.
    m.data = QByteArray("\x00\x01\x02", 3);
    const IppMessage back = IppCodec::decode(IppCodec::encode(m));
    EXPECT_EQ(back.groups, m.groups);
    EXPECT_EQ(back.data, m.data);
    EXPECT_EQ(back.requestId, 7);
}

// A group of `count` one-letter keyword values after the header.
QByteArray manyValues(int count)
{
    QByteArray body = header() + bytes({0x01});
    // Each record is 6 bytes and carries its name, so each becomes an attribute of its own even
    // though the names repeat. A count of attributes is then also a count of values.
    const QByteArray one = record(0x44, "a", "");
    body.reserve(body.size() + count * one.size() + 1);
    for (int i = 0; i < count; ++i)
        body += one;
    return body + bytes({0x03});
}

TEST(IppCodecLimits, RequestsOverTheLimitsAreRefusedBeforeDecoding)
{
    // The first limit is the number of values, the second the bytes of the groups. 100 records
    // make 600 bytes, so the value limit is the one that manyValues reaches first.
    const IppDecodeLimits limits{100, 1000};
    // 100 values of 6 bytes: within both limits.
    EXPECT_EQ(IppCodec::decode(manyValues(100), limits).groups[0].attributes.size(), 100);
    struct Case {
        const char *what;
        QByteArray body;
    };
    // The second case has a single value but 1006 bytes of record, so it breaks the byte limit
    // alone. In the third, the cut falls exactly after the 150th record (8 header bytes, the group
    // tag, 150 times 6), and the 101st value already breaks the limit before the 0xFF bytes are
    // reached.
    const Case cases[] = {
        {"one value too many", manyValues(101)},
        {"group bytes over", header() + bytes({0x01}) + record(0x41, "t", QByteArray(1000, 'x')) + bytes({0x03})},
        // Past the limit the rest need not even be well-formed.
        {"garbage after the limit", manyValues(200).left(9 + 150 * 6) + QByteArray(50, '\xff')},
    };
    for (const auto &c : cases) {
        try {
            IppCodec::decode(c.body, limits);
            ADD_FAILURE() << c.what << ": decoded";
        } catch (const IppRequestTooLarge &) {
        }
    }
    // Without limits the codec decodes as before; the document never counts.
    EXPECT_EQ(IppCodec::decode(manyValues(101)).groups[0].attributes.size(), 101);
    // The document is five times the byte limit and still passes, as counting stops at the end
    // tag.
    EXPECT_EQ(IppCodec::decode(manyValues(10) + QByteArray(5000, 'd'), limits).data->size(), 5000);
}

TEST(IppCodecLimits, ScannerFollowsTheDecoderPieceByPiece)
{
    // Every kind of value whose length the decoder does not take from its value-length field.
    const QByteArray groups = bytes({0x01}) + record(0x47, "attributes-charset", "utf-8")
        + record(0x35, "t", bytes({0, 2, 'e', 'n', 0, 2, 'h', 'i'}))
        + record(0x31, "d", bytes({0x07, 0xE8, 3, 1, 10, 30, 0, 5, '+', 2, 0}))
        + record(0x32, "r", int32(600) + int32(300) + bytes({3})) + record(0x33, "g", int32(1) + int32(9))
        + record(0x21, "short", bytes({0, 7})) + record(0x44, "", "more") + bytes({0x02})
        + record(0x34, "media-col", "") + record(0x4A, "", "media-size") + record(0x37, "", "");
    // The document itself begins with 0x03, the same byte as the end tag, so a scan that ran on
    // past the real end tag would be misled.
    const QByteArray body = header() + groups + bytes({0x03}) + QByteArray("\x03\x01document", 10);
    const IppMessage decoded = IppCodec::decode(body);
    // Values are summed, not attributes, because that is what the scanner's attributeCount holds:
    // a further value with an empty name counts as well.
    qsizetype values = 0;
    for (const auto &g : decoded.groups)
        for (const auto &a : g.attributes)
            values += a.values.size();

    // A limit of -1 is no limit, so the scan must keep answering true.
    IppGroupScanner scanner({-1, -1});
    // Each call passes the body from its start, one byte longer than before, to the same scanner.
    // Every tag, length and value is thus cut at each possible place, and the scanner has to wait
    // for the missing bytes without losing its position or counting twice.
    for (qsizetype n = 1; n <= body.size(); ++n)
        ASSERT_TRUE(scanner.scan(QByteArrayView(body).first(n)));
    EXPECT_TRUE(scanner.reachedDocument());
    EXPECT_EQ(scanner.attributeCount(), values);
    // The count runs from the first group tag to just before the end tag, leaving out the header,
    // the end tag and the document.
    EXPECT_EQ(scanner.groupBytes(), groups.size());

    // The same limits as a count: refused as soon as the scan passes them.
    IppGroupScanner limited({values - 1, -1});
    // With the limit one below the real count, the last value is what tips it over, even when the
    // whole body arrives at once.
    EXPECT_FALSE(limited.scan(body));
    EXPECT_TRUE(limited.isOverLimits());
}

} // namespace
