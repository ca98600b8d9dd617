#pragma once

// The records of one store in key order, held in chunks of a few thousand that finds share.
// A find takes the list of chunks (some hundreds of pointers for a million records) on the
// event loop and reads them on the worker pool while the loop goes on writing: a write copies
// only the chunk it changes, and only while a find still holds it. A chunk a find held last
// is let go of where the find ends, on the pool.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace halvex::db {

class RecordChunks
{
public:
    // A key and its value's compact text (see record_text.h).
    using Entry = std::pair<QString, QByteArray>;
    using Chunk = std::vector<Entry>;
    // The chunks as a find reads them; none of them changes while it is held.
    using Shared = std::vector<std::shared_ptr<const Chunk>>;

    class const_iterator
    {
    public:
        using value_type = Entry;
        using reference = const Entry &;
        using pointer = const Entry *;
        using difference_type = std::ptrdiff_t;
        using iterator_category = std::forward_iterator_tag;

        reference operator*() const { return (*(*m_chunks)[m_chunk])[m_at]; }
        pointer operator->() const { return &**this; }
        const_iterator &operator++()
        {
            if (++m_at == (*m_chunks)[m_chunk]->size()) {
                ++m_chunk;
                m_at = 0;
            }
            return *this;
        }
        bool operator==(const const_iterator &o) const { return m_chunk == o.m_chunk && m_at == o.m_at; }

    private:
        friend class RecordChunks;
        const_iterator(const std::vector<std::shared_ptr<Chunk>> *chunks, size_t chunk, size_t at)
            : m_chunks(chunks)
            , m_chunk(chunk)
            , m_at(at)
        {
        }
        const std::vector<std::shared_ptr<Chunk>> *m_chunks;
        size_t m_chunk;
        size_t m_at;
    };

    [[nodiscard]] size_t size() const { return m_size; }
    [[nodiscard]] bool empty() const { return m_size == 0; }
    [[nodiscard]] const_iterator begin() const { return const_iterator(&m_chunks, 0, 0); }
    [[nodiscard]] const_iterator end() const { return const_iterator(&m_chunks, m_chunks.size(), 0); }

    // The value held under key, or nullptr.
    [[nodiscard]] const QByteArray *find(const QString &key) const;
    // Stores value under key; true when the key was new.
    bool insertOrAssign(QString key, QByteArray value);
    // Removes the key; true when it was there.
    bool erase(const QString &key);

    // The chunks as they stand now, for a find to read anywhere.
    [[nodiscard]] Shared share() const { return Shared(m_chunks.begin(), m_chunks.end()); }

    // The most records a chunk holds before it is split in two.
    static constexpr size_t kChunkSize = 4096;

private:
    // The chunk a key belongs in: the first whose last key is not below it, else the last.
    [[nodiscard]] size_t chunkFor(const QString &key) const;
    // The chunk, copied first when a find holds it.
    Chunk &writable(size_t index);

    std::vector<std::shared_ptr<Chunk>> m_chunks;  // none empty
    size_t m_size = 0;
};

} // namespace halvex::db
