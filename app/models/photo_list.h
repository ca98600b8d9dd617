#pragma once

// A list of photos held as their stored records' text (shared with the database, which holds
// the same text), each read into a Photo when it is looked at. The photo store's page is one:
// at start it is every stored photo, and a season's photos held as Photo values took several
// times their file.

#include "db/database.h"
#include "models/photo.h"

#include <QList>

#include <cstddef>
#include <iterator>
#include <memory>
#include <vector>

namespace halvex {

class PhotoList
{
public:
    PhotoList() = default;
    // The records must read as photos (see checkReadable).
    explicit PhotoList(std::vector<QByteArray> texts);

    // Reads the records [begin, end) as photos; throws the first failure (PhotoFormatError).
    static void checkReadable(const std::vector<QByteArray> &texts, size_t begin, size_t end);

    [[nodiscard]] qsizetype size() const { return m_texts ? qsizetype(m_texts->size()) : 0; }
    [[nodiscard]] bool isEmpty() const { return size() == 0; }
    [[nodiscard]] Photo at(qsizetype i) const;
    [[nodiscard]] Photo operator[](qsizetype i) const { return at(i); }
    [[nodiscard]] Photo first() const { return at(0); }
    [[nodiscard]] Photo last() const { return at(size() - 1); }
    [[nodiscard]] QList<Photo> toList() const;

    class const_iterator
    {
    public:
        using value_type = Photo;
        using reference = Photo;
        using pointer = void;
        using difference_type = std::ptrdiff_t;
        using iterator_category = std::input_iterator_tag;

        Photo operator*() const { return m_list->at(m_at); }
        const_iterator &operator++()
        {
            ++m_at;
            return *this;
        }
        bool operator==(const const_iterator &o) const { return m_at == o.m_at; }

    private:
        friend class PhotoList;
        const_iterator(const PhotoList *list, qsizetype at)
            : m_list(list)
            , m_at(at)
        {
        }
        const PhotoList *m_list;
        qsizetype m_at;
    };
    [[nodiscard]] const_iterator begin() const { return const_iterator(this, 0); }
    [[nodiscard]] const_iterator end() const { return const_iterator(this, size()); }

private:
    std::shared_ptr<const std::vector<QByteArray>> m_texts;
};

} // namespace halvex
