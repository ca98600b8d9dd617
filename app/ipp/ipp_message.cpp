/*
 * Names status codes, builds and compares attributes, and gives typed read access to a decoded
 * request. A read starts by finding a group, then passes its attribute list to a reader, which
 * goes through firstValue() or, for whole lists, does its own search. A missing group travels
 * along as a null list and ends up as "absent", so callers need not check in between. A value of
 * the wrong kind leaves by exception instead, which keeps "not sent" apart from "sent wrongly".
 */
#include "ipp/ipp_message.h"

namespace halvex {

QString ippStatusName(int status)
{
    switch (status) {
    case 0x0000: return QStringLiteral("successful-ok");
    case 0x0001: return QStringLiteral("successful-ok-ignored-or-substituted-attributes");
    case 0x0002: return QStringLiteral("successful-ok-conflicting-attributes");
    case 0x0400: return QStringLiteral("client-error-bad-request");
    case 0x0401: return QStringLiteral("client-error-forbidden");
    case 0x0402: return QStringLiteral("client-error-not-authenticated");
    case 0x0403: return QStringLiteral("client-error-not-authorized");
    case 0x0404: return QStringLiteral("client-error-not-possible");
    case 0x0405: return QStringLiteral("client-error-timeout");
    case 0x0406: return QStringLiteral("client-error-not-found");
    case 0x0407: return QStringLiteral("client-error-gone");
    case 0x0408: return QStringLiteral("client-error-request-entity-too-large");
    case 0x0409: return QStringLiteral("client-error-request-value-too-long");
    case 0x040A: return QStringLiteral("client-error-document-format-not-supported");
    case 0x040B: return QStringLiteral("client-error-attributes-or-values-not-supported");
    case 0x040C: return QStringLiteral("client-error-uri-scheme-not-supported");
    case 0x040D: return QStringLiteral("client-error-charset-not-supported");
    case 0x040E: return QStringLiteral("client-error-conflicting-attributes");
    case 0x040F: return QStringLiteral("client-error-compression-not-supported");
    case 0x0410: return QStringLiteral("client-error-compression-error");
    case 0x0411: return QStringLiteral("client-error-document-format-error");
    case 0x0412: return QStringLiteral("client-error-document-access-error");
    case 0x0500: return QStringLiteral("server-error-internal-error");
    case 0x0501: return QStringLiteral("server-error-operation-not-supported");
    case 0x0502: return QStringLiteral("server-error-service-unavailable");
    case 0x0503: return QStringLiteral("server-error-version-not-supported");
    case 0x0504: return QStringLiteral("server-error-device-error");
    case 0x0505: return QStringLiteral("server-error-temporary-error");
    case 0x0506: return QStringLiteral("server-error-not-accepting-jobs");
    case 0x0507: return QStringLiteral("server-error-busy");
    case 0x0508: return QStringLiteral("server-error-job-canceled");
    case 0x0509: return QStringLiteral("server-error-multiple-document-jobs-not-supported");
    // Four hex digits, zero-padded and in lower case: 0x050A becomes "0x050a" and 3 becomes
    // "0x0003".
    default: return QStringLiteral("0x%1").arg(status, 4, 16, QLatin1Char('0'));
    }
}

// Member order counts. Comparing members compares their values, which may be collections again, so
// this recurses through nested ones. It is defined here because IppAttribute is still incomplete
// where the header defines IppCollection.
bool operator==(const IppCollection &a, const IppCollection &b) { return a.members == b.members; }

IppAttribute IppAttribute::of(const QString &name, quint8 tag, IppValue value)
{
    return IppAttribute{tag, name, QList<IppValue>{std::move(value)}};
}

// An empty list is accepted and makes an attribute without values, which firstValue() reports as
// null.
IppAttribute IppAttribute::of(const QString &name, quint8 tag, QList<IppValue> values)
{
    return IppAttribute{tag, name, std::move(values)};
}

// The pointer leads into this message's own list, so it must not outlive the message or a change
// to its groups. Where a tag occurs several times, the later groups have to be reached through
// `groups`.
const IppAttributeGroup *IppMessage::group(quint8 tag) const
{
    for (const auto &g : groups)
        if (g.tag == tag)
            return &g;
    return nullptr;
}

namespace IppRequest {

// Null means the group is missing; a group that is present but empty gives a non-null, empty list.
const QList<IppAttribute> *groupAttributes(const IppMessage &request, quint8 tag)
{
    const IppAttributeGroup *g = request.group(tag);
    return g ? &g->attributes : nullptr;
}

const QList<IppAttribute> *operationAttributes(const IppMessage &request)
{
    return groupAttributes(request, IppGroupTag::operation);
}

// The search ends at the first matching name even if that attribute has no values, so a later
// duplicate cannot stand in for it. Names are compared case-sensitively.
const IppValue *firstValue(const QList<IppAttribute> *attributes, const QString &name)
{
    if (!attributes)
        return nullptr;
    for (const auto &a : *attributes) {
        if (a.name == name)
            return a.values.isEmpty() ? nullptr : &a.values.first();
    }
    return nullptr;
}

namespace {

// Shared refusal of the typed readers, giving messages such as "copies must be an integer". Being
// noreturn, it lets them end without a return statement.
[[noreturn]] void wrongKind(const QString &name, const char *kind)
{
    throw IppRequestError(IppStatus::badRequest, QStringLiteral("%1 must be %2").arg(name, QLatin1String(kind)));
}

} // namespace

// The check is on the stored alternative, not on the tag, so an enum value, also held as qint32,
// is accepted. Ranges are left to the caller.
std::optional<qint32> integer(const QList<IppAttribute> *attributes, const QString &name)
{
    const IppValue *v = firstValue(attributes, name);
    if (!v)
        return std::nullopt;
    if (const auto *i = std::get_if<qint32>(v))
        return *i;
    wrongKind(name, "an integer");
}

// There is no conversion: an integer 1 is refused, not read as true.
std::optional<bool> boolean(const QList<IppAttribute> *attributes, const QString &name)
{
    const IppValue *v = firstValue(attributes, name);
    if (!v)
        return std::nullopt;
    if (const auto *b = std::get_if<bool>(v))
        return *b;
    wrongKind(name, "a boolean");
}

// Keywords, URIs and other values held as QString pass too, as the tag is not looked at. A value
// with a language is refused here; name() takes it.
std::optional<QString> text(const QList<IppAttribute> *attributes, const QString &name)
{
    const IppValue *v = firstValue(attributes, name);
    if (!v)
        return std::nullopt;
    if (const auto *s = std::get_if<QString>(v))
        return *s;
    wrongKind(name, "text");
}

// Only the with-language case is handled here; an absent value, plain text and the refusal of
// other kinds are left to text(), which looks the attribute up again.
std::optional<QString> name(const QList<IppAttribute> *attributes, const QString &attribute)
{
    const IppValue *v = firstValue(attributes, attribute);
    if (v)
        if (const auto *l = std::get_if<IppLangString>(v))
            return l->value;
    return text(attributes, attribute);
}

// Unlike the single-value readers, an attribute present without values gives an empty list, not
// nullopt.
std::optional<QStringList> texts(const QList<IppAttribute> *attributes, const QString &name)
{
    if (!attributes)
        return std::nullopt;
    for (const auto &a : *attributes) {
        if (a.name != name)
            continue;
        QStringList out;
        out.reserve(a.values.size());
        for (const auto &v : a.values) {
            const auto *s = std::get_if<QString>(&v);
            // One value of another kind refuses the whole attribute: for two texts and an integer
            // the caller gets the exception, not the two texts.
            if (!s)
                wrongKind(name, "text");
            out << *s;
        }
        return out;
    }
    return std::nullopt;
}

} // namespace IppRequest

} // namespace halvex
