/*
 * Turns values handed over by QML into the plain structs that C++ code works on. The two
 * converters read their fields through memberOf(), which accepts several forms of value, so they
 * need not know which form they got. A member that the value lacks comes back as an invalid
 * QVariant and ends up as an empty text, an empty list or false.
 */
#include "widgets/common/view_value_members.h"

#include <QJSValue>
#include <QMetaProperty>
#include <QObject>

namespace halvex {

QVariant memberOf(const QVariant &value, const char *name)
{
    QVariant v = value;
    // A JS value is unwrapped first: a plain JS object becomes a QVariantMap, which the next check
    // then catches.
    if (v.metaType() == QMetaType::fromType<QJSValue>())
        v = v.value<QJSValue>().toVariant();
    if (v.metaType() == QMetaType::fromType<QVariantMap>())
        return v.toMap().value(QString::fromLatin1(name));
    if (v.metaType().flags() & QMetaType::PointerToQObject) {
        // A typed pointer may still be null, and then there is nothing to read.
        if (QObject *object = v.value<QObject *>())
            return object->property(name);
        return {};
    }
    if (const QMetaObject *meta = v.metaType().metaObject()) {
        const int index = meta->indexOfProperty(name);
        if (index >= 0)
            return meta->property(index).readOnGadget(v.constData());
    }
    return {};
}

QVariantList listFromQml(const QVariant &value)
{
    QVariant v = value;
    if (v.metaType() == QMetaType::fromType<QJSValue>())
        v = v.value<QJSValue>().toVariant();
    if (v.canConvert<QVariantList>())
        return v.toList();
    return {};
}

NetworkInterfaceInfo interfaceFromQml(const QVariant &value)
{
    NetworkInterfaceInfo info;
    info.name = memberOf(value, "name").toString();
    info.addresses = memberOf(value, "addresses").toStringList();
    info.isLinkLocal = memberOf(value, "isLinkLocal").toBool();
    info.type = memberOf(value, "type").toString();
    return info;
}

Device deviceFromQml(const QVariant &value)
{
    Device d;
    d.id = memberOf(value, "id").toString();
    d.name = memberOf(value, "name").toString();
    d.host = memberOf(value, "host").toString();
    const QVariant port = memberOf(value, "port");
    // Without a port the default in Device stays; toInt() on an invalid value would overwrite it
    // with 0.
    if (port.isValid())
        d.port = port.toInt();
    d.autoRemove = memberOf(value, "autoRemove").toBool();
    const QVariant connection = memberOf(value, "connection");
    // Anything but the exact text "usb" counts as wireless, a missing member included.
    d.connection = connection.toString() == QLatin1String("usb") ? DeviceConnection::usb : DeviceConnection::wireless;
    d.isLinkLocal = memberOf(value, "isLinkLocal").toBool();
    return d;
}

} // namespace halvex
