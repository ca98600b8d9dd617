#include "platform/qml_values.h"

#include <QJSValue>
#include <QString>
#include <QStringList>

namespace halvex {

QVariant toVariant(const nlohmann::ordered_json &json)
{
    switch (json.type()) {
    case nlohmann::ordered_json::value_t::null:
    case nlohmann::ordered_json::value_t::discarded:
        return {};
    case nlohmann::ordered_json::value_t::boolean:
        return json.get<bool>();
    case nlohmann::ordered_json::value_t::number_integer:
        return QVariant::fromValue(json.get<qint64>());
    case nlohmann::ordered_json::value_t::number_unsigned:
        return QVariant::fromValue(json.get<quint64>());
    case nlohmann::ordered_json::value_t::number_float:
        return json.get<double>();
    case nlohmann::ordered_json::value_t::string:
        return QString::fromStdString(json.get<std::string>());
    case nlohmann::ordered_json::value_t::array: {
        QVariantList list;
        for (const auto &item : json)
            list.append(toVariant(item));
        return list;
    }
    case nlohmann::ordered_json::value_t::object: {
        QVariantMap map;
        for (auto it = json.begin(); it != json.end(); ++it)
            map.insert(QString::fromStdString(it.key()), toVariant(it.value()));
        return map;
    }
    case nlohmann::ordered_json::value_t::binary:
        return {};
    }
    return {};
}

nlohmann::ordered_json toJson(const QVariant &value)
{
    if (value.metaType() == QMetaType::fromType<QJSValue>())
        return toJson(value.value<QJSValue>().toVariant());
    if (!value.isValid() || value.isNull())
        return nullptr;
    switch (value.metaType().id()) {
    case QMetaType::Bool:
        return value.toBool();
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
        return value.toLongLong();
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
        return value.toULongLong();
    case QMetaType::Double:
    case QMetaType::Float: {
        // QML numbers are doubles: whole numbers go back as integers, as they came.
        const double d = value.toDouble();
        if (d == double(qint64(d)) && d > -9.0e15 && d < 9.0e15)
            return qint64(d);
        return d;
    }
    case QMetaType::QString:
        return value.toString().toStdString();
    case QMetaType::QStringList: {
        auto array = nlohmann::ordered_json::array();
        for (const QString &s : value.toStringList())
            array.push_back(s.toStdString());
        return array;
    }
    case QMetaType::QVariantList: {
        auto array = nlohmann::ordered_json::array();
        for (const QVariant &item : value.toList())
            array.push_back(toJson(item));
        return array;
    }
    case QMetaType::QVariantMap: {
        auto object = nlohmann::ordered_json::object();
        const QVariantMap map = value.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            object[it.key().toStdString()] = toJson(it.value());
        return object;
    }
    default:
        break;
    }
    if (value.canConvert<QVariantList>() && value.metaType() != QMetaType::fromType<QString>())
        return toJson(QVariant(value.toList()));
    return value.toString().toStdString();
}

} // namespace halvex
