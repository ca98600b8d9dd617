#include "server/http/http_headers.h"

#include <array>
#include <string_view>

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
    // Looked up for every character of every header name that goes out.
    static constexpr auto table = [] {
        std::array<bool, 256> t{};
        for (int c = '0'; c <= '9'; ++c)
            t[size_t(c)] = true;
        for (int c = 'a'; c <= 'z'; ++c)
            t[size_t(c)] = t[size_t(c - 'a' + 'A')] = true;
        for (const char c : std::string_view("!#$%&'*+-.^_`|~"))
            t[size_t(uchar(c))] = true;
        return t;
    }();
    return table[uchar(c)];
}

} // namespace halvex::http
