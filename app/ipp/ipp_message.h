#pragma once

// In-memory form of one IPP request or reply (RFC 8010 layout): a header, attribute
// groups in wire order and the document bytes that follow the end-of-attributes tag.

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>
#include <variant>
#include <vector>

namespace halvex {

// Delimiter (group) tags.
namespace IppGroupTag {
constexpr quint8 operation = 0x01;
constexpr quint8 job = 0x02;
constexpr quint8 endOfAttributes = 0x03;
constexpr quint8 printer = 0x04;
constexpr quint8 unsupported = 0x05;
} // namespace IppGroupTag

// Value tags.
namespace IppTag {
constexpr quint8 unsupported = 0x10;
constexpr quint8 unknown = 0x12;
constexpr quint8 noValue = 0x13;
constexpr quint8 integer = 0x21;
constexpr quint8 boolean = 0x22;
constexpr quint8 enumeration = 0x23;
constexpr quint8 octetString = 0x30;
constexpr quint8 dateTime = 0x31;
constexpr quint8 resolution = 0x32;
constexpr quint8 rangeOfInteger = 0x33;
constexpr quint8 begCollection = 0x34;
constexpr quint8 textWithLanguage = 0x35;
constexpr quint8 nameWithLanguage = 0x36;
constexpr quint8 endCollection = 0x37;
constexpr quint8 textWithoutLanguage = 0x41;
constexpr quint8 nameWithoutLanguage = 0x42;
constexpr quint8 keyword = 0x44;
constexpr quint8 uri = 0x45;
constexpr quint8 uriScheme = 0x46;
constexpr quint8 charset = 0x47;
constexpr quint8 naturalLanguage = 0x48;
constexpr quint8 mimeMediaType = 0x49;
constexpr quint8 memberAttrName = 0x4A;
} // namespace IppTag

// Operation ids and status codes the service speaks.
namespace IppOp {
constexpr int printJob = 0x0002;
constexpr int printUri = 0x0003;
constexpr int validateJob = 0x0004;
constexpr int createJob = 0x0005;
constexpr int sendDocument = 0x0006;
constexpr int sendUri = 0x0007;
constexpr int cancelJob = 0x0008;
constexpr int getJobAttributes = 0x0009;
constexpr int getJobs = 0x000A;
constexpr int getPrinterAttributes = 0x000B;
} // namespace IppOp

namespace IppStatus {
constexpr int ok = 0x0000;
constexpr int badRequest = 0x0400;
constexpr int forbidden = 0x0401;
constexpr int notPossible = 0x0404;
constexpr int notFound = 0x0406;
constexpr int requestEntityTooLarge = 0x0408;
constexpr int documentFormatNotSupported = 0x040A;
constexpr int attributesOrValuesNotSupported = 0x040B;
constexpr int compressionNotSupported = 0x040F;
constexpr int compressionError = 0x0410;
constexpr int documentFormatError = 0x0411;
constexpr int internalError = 0x0500;
constexpr int operationNotSupported = 0x0501;
constexpr int versionNotSupported = 0x0503;
constexpr int notAcceptingJobs = 0x0506;
constexpr int busy = 0x0507;
} // namespace IppStatus

// The registered name of a status code ("successful-ok", ...); the hex form for others.
QString ippStatusName(int status);

struct IppResolution {
    qint32 crossFeed = 0;
    qint32 feedDirection = 0;
    qint32 unit = 3; // dots per inch
    bool operator==(const IppResolution &) const = default;
};

struct IppRange {
    qint32 lower = 0;
    qint32 upper = 0;
    bool operator==(const IppRange &) const = default;
};

// textWithLanguage / nameWithLanguage.
struct IppLangString {
    QString lang;
    QString value;
    bool operator==(const IppLangString &) const = default;
};

struct IppAttribute;

// One collection value: its member attributes, in order.
struct IppCollection {
    std::vector<IppAttribute> members;
};
bool operator==(const IppCollection &a, const IppCollection &b);

// One attribute value. Which alternative a tag needs:
//  integer/enum: qint32; boolean: bool; dateTime: QDateTime; resolution, rangeOfInteger,
//  *WithLanguage: their structs; begCollection: IppCollection when encoding; all else text.
using IppValue = std::variant<QString, qint32, bool, QDateTime, IppResolution, IppRange, IppLangString,
                              IppCollection>;

struct IppAttribute {
    quint8 tag = 0;
    QString name;
    QList<IppValue> values; // more than one value is a 1setOf

    // An attribute with one value.
    static IppAttribute of(const QString &name, quint8 tag, IppValue value);
    // An attribute with the given values (a 1setOf when more than one).
    static IppAttribute of(const QString &name, quint8 tag, QList<IppValue> values);

    bool operator==(const IppAttribute &) const = default;
};

struct IppAttributeGroup {
    quint8 tag = 0;
    QList<IppAttribute> attributes;
    bool operator==(const IppAttributeGroup &) const = default;
};

struct IppMessage {
    int versionMajor = 1;
    int versionMinor = 1;
    int operationOrStatus = 0; // operation-id in a request, status-code in a reply
    qint32 requestId = 0;
    QList<IppAttributeGroup> groups;
    std::optional<QByteArray> data; // the document after end-of-attributes, if any

    // The first group with the tag, or null.
    [[nodiscard]] const IppAttributeGroup *group(quint8 tag) const;
};

// A request the operations refuse for what it carries (a job-id sent as text, a negative
// limit, copies out of range). Answered in-band with the status; when unsupportedAttribute
// is set, the reply names it in an unsupported-attributes group.
class IppRequestError : public std::runtime_error
{
public:
    IppRequestError(int status, const QString &message, QString unsupportedAttribute = {})
        : std::runtime_error(message.toStdString())
        , m_status(status)
        , m_unsupportedAttribute(std::move(unsupportedAttribute))
    {
    }
    [[nodiscard]] int status() const { return m_status; }
    [[nodiscard]] const QString &unsupportedAttribute() const { return m_unsupportedAttribute; }

private:
    int m_status;
    QString m_unsupportedAttribute;
};

// Request attribute access, as the operations read them: of several attributes with one
// name only the first counts, and of its values only the first.
namespace IppRequest {
// The attributes of the request's first operation group, or null.
const QList<IppAttribute> *operationAttributes(const IppMessage &request);
// The attributes of the request's first group with the tag, or null.
const QList<IppAttribute> *groupAttributes(const IppMessage &request, quint8 tag);
// The first value of the first attribute with that name, or null.
const IppValue *firstValue(const QList<IppAttribute> *attributes, const QString &name);
// Typed readers: absent → nullopt; a value of another kind throws IppRequestError
// (client-error-bad-request).
std::optional<qint32> integer(const QList<IppAttribute> *attributes, const QString &name);
std::optional<bool> boolean(const QList<IppAttribute> *attributes, const QString &name);
std::optional<QString> text(const QList<IppAttribute> *attributes, const QString &name);
// Like text(), but also takes a nameWithLanguage value (its text).
std::optional<QString> name(const QList<IppAttribute> *attributes, const QString &attribute);
// Every value of the first attribute with that name, as texts; nullopt when absent.
std::optional<QStringList> texts(const QList<IppAttribute> *attributes, const QString &name);
} // namespace IppRequest

} // namespace halvex
