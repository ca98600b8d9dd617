#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

namespace halvex::http {

// An ordered list of header fields; names compare without regard to case.
class HttpHeaders
{
public:
    using Field = QPair<QByteArray, QByteArray>;

    HttpHeaders() = default;
    HttpHeaders(std::initializer_list<Field> fields);

    // The first value of the named field, or an empty array when absent.
    [[nodiscard]] QByteArray value(QByteArrayView name) const;
    // Every value of the named field, in order.
    [[nodiscard]] QList<QByteArray> values(QByteArrayView name) const;
    [[nodiscard]] bool contains(QByteArrayView name) const;

    // Replaces every field of that name with one field.
    void set(const QByteArray &name, const QByteArray &value);
    // Adds a field, keeping those of the same name.
    void add(const QByteArray &name, const QByteArray &value);
    // Removes every field of that name.
    void remove(QByteArrayView name);

    [[nodiscard]] const QList<Field> &fields() const { return m_fields; }
    [[nodiscard]] bool isEmpty() const { return m_fields.isEmpty(); }
    [[nodiscard]] qsizetype size() const { return m_fields.size(); }

    bool operator==(const HttpHeaders &other) const = default;

private:
    QList<Field> m_fields;
};

// A character that may appear in a token (a field name, a method).
[[nodiscard]] bool isTokenChar(char c);

} // namespace halvex::http
