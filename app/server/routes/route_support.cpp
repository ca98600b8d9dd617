#include "server/routes/route_support.h"

#include "server/request_pipeline.h"

#include <QByteArray>

#include <limits>

namespace halvex::routes {

http::HttpResponse errorResponse(int status, const QString &message)
{
    db::Json body = db::Json::object();
    body["error"] = message.toStdString();
    return jsonResponse(body, status);
}

http::HttpResponse successResponse()
{
    db::Json body = db::Json::object();
    body["success"] = true;
    return jsonResponse(body);
}

QString decodedParam(const http::HttpRequest &request, const QString &name)
{
    return QString::fromUtf8(QByteArray::fromPercentEncoding(request.param(name).toUtf8()));
}

QString rawParam(const http::HttpRequest &request, const QString &name)
{
    return request.param(name);
}

bool hasValue(const db::Json &body, const char *member)
{
    const auto it = body.find(member);
    return it != body.end() && !it->is_null();
}

std::optional<QString> optionalText(const db::Json &body, const char *member)
{
    const auto it = body.find(member);
    if (it == body.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw RouteError(std::string("\"") + member + "\" is not a text");
    return QString::fromStdString(it->get<std::string>());
}

std::optional<bool> optionalBool(const db::Json &body, const char *member)
{
    const auto it = body.find(member);
    if (it == body.end() || it->is_null())
        return std::nullopt;
    if (!it->is_boolean())
        throw RouteError(std::string("\"") + member + "\" is not a boolean");
    return it->get<bool>();
}

std::optional<int> integerOrText(const db::Json &value)
{
    if (value.is_number_integer()) {
        // Unsigned and signed 64-bit values both fit a long double range check.
        const long double v = value.is_number_unsigned() ? (long double)value.get<quint64>()
                                                         : (long double)value.get<qint64>();
        if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
            return std::nullopt;
        return int(v);
    }
    const QString text = value.is_string() ? QString::fromStdString(value.get<std::string>())
                                           : QString::fromStdString(value.dump());
    bool ok = false;
    const int parsed = text.trimmed().toInt(&ok, 10);
    if (!ok)
        return std::nullopt;
    return parsed;
}

QString isoLocal(const QDateTime &time)
{
    return time.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}

QString isoLocalNow()
{
    return isoLocal(QDateTime::currentDateTime());
}

namespace {

template<typename T>
db::Json orNull(const std::optional<T> &value)
{
    return value ? db::Json(*value) : db::Json(nullptr);
}

} // namespace

db::Json marginsJson(const MarginConfig &m)
{
    db::Json inner = db::Json::object();
    inner["isSimpleMode"] = m.scalePixels.has_value() || m.offsetXPixels.has_value() || m.offsetYPixels.has_value();
    inner["scalePixels"] = orNull(m.scalePixels);
    inner["offsetXPixels"] = orNull(m.offsetXPixels);
    inner["offsetYPixels"] = orNull(m.offsetYPixels);
    inner["topMm"] = orNull(m.topMm);
    inner["bottomMm"] = orNull(m.bottomMm);
    inner["leftMm"] = orNull(m.leftMm);
    inner["rightMm"] = orNull(m.rightMm);
    inner["bleedHorizontalMm"] = orNull(m.bleedHorizontalMm);
    inner["bleedVerticalMm"] = orNull(m.bleedVerticalMm);
    inner["offsetXMm"] = orNull(m.offsetXMm);
    inner["offsetYMm"] = orNull(m.offsetYMm);
    db::Json body = db::Json::object();
    body["margins"] = std::move(inner);
    return body;
}

db::Json textArray(const QStringList &texts)
{
    db::Json array = db::Json::array();
    for (const QString &t : texts)
        array.push_back(t.toStdString());
    return array;
}

} // namespace halvex::routes
