#pragma once

// Text to and from the NUL-terminated strings and fixed-size char fields of libcups.

#include <QString>

#include <cstddef>
#include <optional>

namespace halvex::cups {

// Owns one newly allocated NUL-terminated string; released by free() or at the latest by
// the destructor, so no native string outlives the function that made it.
class HeapAllocated
{
public:
    explicit HeapAllocated(char *pointer = nullptr) noexcept
        : m_pointer(pointer)
    {
    }
    HeapAllocated(HeapAllocated &&other) noexcept
        : m_pointer(other.m_pointer)
    {
        other.m_pointer = nullptr;
    }
    HeapAllocated &operator=(HeapAllocated &&other) noexcept;
    HeapAllocated(const HeapAllocated &) = delete;
    HeapAllocated &operator=(const HeapAllocated &) = delete;
    ~HeapAllocated() { free(); }

    [[nodiscard]] char *pointer() const noexcept { return m_pointer; }
    void free() noexcept;

private:
    char *m_pointer;
};

// A newly allocated NUL-terminated UTF-8 copy of the text.
[[nodiscard]] HeapAllocated toNativeChar(const QString &text);

// The text of a NUL-terminated native string, read as UTF-8 (an empty text for null).
[[nodiscard]] QString toText(const char *pointer);
// None for a null pointer, else as toText.
[[nodiscard]] std::optional<QString> toTextOrNull(const char *pointer);

// The text of a fixed-size char field: the bytes up to the first 0 or the field's end. UTF-8
// when they are valid UTF-8, else Latin-1 (one character per byte); never fails on content.
[[nodiscard]] QString fieldToText(const char *field, std::size_t size);

template<std::size_t N>
[[nodiscard]] QString arrayToText(const char (&field)[N])
{
    return fieldToText(field, N);
}

} // namespace halvex::cups
