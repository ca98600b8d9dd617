/*
 * Checks a typed device address, splits it into host and port, and builds a Device from them. Call
 * validateDeviceAddress() first, since parseDeviceAddress() and manualDevice() do not repeat its
 * checks. Both address functions read numbers through parseLenientInt(), so they agree on what a
 * port text means. linkLocalSuggestions() stands apart and works on the interface list alone.
 */
#include "widgets/settings/manual_device_rules.h"

namespace halvex {

std::optional<qint64> parseLenientInt(const QString &text)
{
    QString t = text.trimmed();
    bool negative = false;
    // The sign comes off before the prefix, so "-0x1F" gives -31, while "0x-1F" is refused at its
    // inner sign.
    if (t.startsWith(QLatin1Char('+')) || t.startsWith(QLatin1Char('-'))) {
        negative = t.startsWith(QLatin1Char('-'));
        t.remove(0, 1);
    }
    int base = 10;
    if (t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
        base = 16;
        t.remove(0, 2);
    }
    if (t.isEmpty())
        return std::nullopt;
    // toLongLong() would accept a second sign by itself; this loop refuses "+-5", which has become
    // "-5" here.
    for (const QChar c : t) {
        const bool digit = c >= QLatin1Char('0') && c <= QLatin1Char('9');
        const bool hex = base == 16 && ((c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
                                        (c >= QLatin1Char('A') && c <= QLatin1Char('F')));
        if (!digit && !hex)
            return std::nullopt;
    }
    bool ok = false;
    // The digits are read without their sign, so value is never negative and negating it cannot
    // overflow. Digits beyond the qint64 range clear ok.
    const qint64 value = t.toLongLong(&ok, base);
    if (!ok)
        return std::nullopt;
    return negative ? -value : value;
}

std::optional<QString> validateDeviceAddress(const QString &text)
{
    if (text.isEmpty())
        return QStringLiteral("Please enter an IP address");
    QString host = text;
    if (text.contains(QLatin1Char(':'))) {
        const QStringList pieces = text.split(QLatin1Char(':'));
        host = pieces.at(0);
        // A trailing colon leaves an empty piece, which is no number and gives the port error. The
        // port is judged before the host.
        const auto port = parseLenientInt(pieces.value(1));
        if (!port || *port < 1 || *port > 65535)
            return QStringLiteral("Invalid port number");
    }
    const QStringList parts = host.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return QStringLiteral("Invalid IP address format");
    // An empty part, as between two dots in a row, fails here, while "0x10" passes as 16.
    for (const QString &part : parts) {
        const auto n = parseLenientInt(part);
        if (!n || *n < 0 || *n > 255)
            return QStringLiteral("Invalid IP address");
    }
    return std::nullopt;
}

std::pair<QString, int> parseDeviceAddress(const QString &text)
{
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return {text, defaultDevicePort};
    const auto port = parseLenientInt(text.split(QLatin1Char(':')).value(1));
    // The narrowing to int relies on the range 1 to 65535 checked by validateDeviceAddress().
    return {text.left(colon), port ? int(*port) : defaultDevicePort};
}

Device manualDevice(const QString &host, int port)
{
    Device d;
    // The same host text and port give the same id; another port on that host gives a different
    // one.
    d.id = QStringLiteral("manual-") + host + QLatin1Char('-') + QString::number(port);
    d.name = host;
    d.host = host;
    d.port = port;
    d.autoRemove = false;
    d.connection = DeviceConnection::wireless;
    d.isLinkLocal = isLinkLocalAddress(host);
    return d;
}

QStringList linkLocalSuggestions(const QList<NetworkInterfaceInfo> &interfaces)
{
    QStringList out;
    for (const auto &iface : interfaces) {
        if (!iface.isLinkLocal)
            continue;
        for (const QString &address : iface.addresses) {
            if (!address.startsWith(QLatin1String("169.254.")))
                continue;
            const QStringList pieces = address.split(QLatin1Char('.'));
            // Pieces 169, 254, 7 and 9 become a suggestion ending in ".7.1".
            out << QStringList(pieces.mid(0, 3)).join(QLatin1Char('.')) + QStringLiteral(".1");
        }
    }
    return out;
}

} // namespace halvex
