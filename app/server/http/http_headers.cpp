#include "server/http/http_headers.h"

namespace halvex::http {

namespace {

bool sameName(QByteArrayView a, QByteArrayView b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

} // namespace

HttpHeaders::HttpHeaders(std::initializer_list<Field> fields) : m_fields(fields) {}

QByteArray HttpHeaders::value(QByteArrayView name) const
{
    for (const auto &field : m_fields)
        if (sameName(field.first, name))
            return field.second;
    return {};
}

QList<QByteArray> HttpHeaders::values(QByteArrayView name) const
{
    QList<QByteArray> result;
    for (const auto &field : m_fields)
        if (sameName(field.first, name))
            result.append(field.second);
    return result;
}

bool HttpHeaders::contains(QByteArrayView name) const
{
    for (const auto &field : m_fields)
        if (sameName(field.first, name))
            return true;
    return false;
}

void HttpHeaders::set(const QByteArray &name, const QByteArray &value)
{
    // Keep the position of the first field of that name so answers stay in a stable order.
    qsizetype at = -1;
    for (qsizetype i = 0; i < m_fields.size();) {
        if (sameName(m_fields[i].first, name)) {
            if (at < 0) {
                at = i;
                m_fields[i] = {name, value};
                ++i;
            } else {
                m_fields.removeAt(i);
            }
        } else {
            ++i;
        }
    }
    if (at < 0)
        m_fields.append({name, value});
}

void HttpHeaders::add(const QByteArray &name, const QByteArray &value)
{
    m_fields.append({name, value});
}

void HttpHeaders::remove(QByteArrayView name)
{
    m_fields.removeIf([&](const Field &field) { return sameName(field.first, name); });
}

bool isTokenChar(char c)
{
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return true;
    return QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

} // namespace halvex::http
