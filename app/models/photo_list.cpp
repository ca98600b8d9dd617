/*
 * Keeps photos as shared, unchanging record text and decodes one anew at each access, so a caller
 * holds its own Photo.
 */
#include "models/photo_list.h"

#include "db/record_text.h"

namespace halvex {

PhotoList::PhotoList(std::vector<QByteArray> texts)
    : m_texts(std::make_shared<const std::vector<QByteArray>>(std::move(texts)))
{
}

void PhotoList::checkReadable(const std::vector<QByteArray> &texts, size_t begin, size_t end)
{
    // An end past the list is clamped: [8, 12) over ten texts reads 8 and 9.
    for (size_t i = begin; i < end && i < texts.size(); ++i)
        (void)Photo::fromMap(db::decodeValue(db::textOf(texts[i])));
}

Photo PhotoList::at(qsizetype i) const
{
    return Photo::fromMap(db::decodeValue(db::textOf((*m_texts)[size_t(i)])));
}

QList<Photo> PhotoList::toList() const
{
    QList<Photo> list;
    list.reserve(size());
    for (qsizetype i = 0; i < size(); ++i)
        list << at(i);
    return list;
}

} // namespace halvex
