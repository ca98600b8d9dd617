#include "cups/cups_strings.h"

#include <QByteArray>
#include <QStringDecoder>

#include <cstdlib>
#include <cstring>
#include <new>

namespace halvex::cups {

HeapAllocated &HeapAllocated::operator=(HeapAllocated &&other) noexcept
{
    if (this != &other) {
        free();
        m_pointer = other.m_pointer;
        other.m_pointer = nullptr;
    }
    return *this;
}

void HeapAllocated::free() noexcept
{
    std::free(m_pointer);
    m_pointer = nullptr;
}

HeapAllocated toNativeChar(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    auto *buffer = static_cast<char *>(std::malloc(size_t(utf8.size()) + 1));
    if (!buffer)
        throw std::bad_alloc();
    std::memcpy(buffer, utf8.constData(), size_t(utf8.size()));
    buffer[utf8.size()] = '\0';
    return HeapAllocated(buffer);
}

QString toText(const char *pointer)
{
    return pointer ? QString::fromUtf8(pointer) : QString();
}

std::optional<QString> toTextOrNull(const char *pointer)
{
    if (!pointer)
        return std::nullopt;
    return toText(pointer);
}

QString fieldToText(const char *field, std::size_t size)
{
    if (!field)
        return {};
    const auto length = qsizetype(strnlen(field, size));
    const QByteArrayView bytes(field, length);
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(bytes);
    if (utf8.hasError())
        return QString::fromLatin1(bytes);
    return text;
}

} // namespace halvex::cups
