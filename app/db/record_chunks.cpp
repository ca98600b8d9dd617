/*
 * Keeps records sorted across a list of sorted chunks, so a lookup is two binary searches: one
 * over the chunks' last keys, one inside the chunk chosen. Changes go through writable(), which
 * replaces a chunk still shared with a find by a copy before touching it. No chunk may be left
 * empty, since the searches read each chunk's last entry.
 */
#include "db/record_chunks.h"

#include <algorithm>

namespace halvex::db {

namespace {

bool keyBelow(const RecordChunks::Entry &entry, const QString &key)
{
    return entry.first < key;
}

} // namespace

size_t RecordChunks::chunkFor(const QString &key) const
{
    const auto it = std::lower_bound(m_chunks.begin(), m_chunks.end(), key,
                                     [](const std::shared_ptr<Chunk> &chunk, const QString &k) { return chunk->back().first < k; });
    // A key above every last key falls to the last chunk. With no chunks the subtraction would
    // wrap around, so callers deal with an empty list first.
    return it == m_chunks.end() ? m_chunks.size() - 1 : size_t(it - m_chunks.begin());
}

RecordChunks::Chunk &RecordChunks::writable(size_t index)
{
    std::shared_ptr<Chunk> &chunk = m_chunks[index];
    // Finds get their chunks on this thread only: a chunk held here alone stays so meanwhile.
    if (chunk.use_count() > 1)
        chunk = std::make_shared<Chunk>(*chunk);
    return *chunk;
}

const QByteArray *RecordChunks::find(const QString &key) const
{
    if (m_chunks.empty())
        return nullptr;
    const Chunk &chunk = *m_chunks[chunkFor(key)];
    const auto it = std::lower_bound(chunk.begin(), chunk.end(), key, keyBelow);
    return it != chunk.end() && it->first == key ? &it->second : nullptr;
}

bool RecordChunks::insertOrAssign(QString key, QByteArray value)
{
    // Keys mostly arrive in ascending order: past a full last chunk a new one starts rather
    // than the last being split.
    if (m_chunks.empty() || (m_chunks.back()->size() >= kChunkSize && m_chunks.back()->back().first < key)) {
        auto fresh = std::make_shared<Chunk>();
        fresh->reserve(kChunkSize);
        fresh->push_back(Entry{std::move(key), std::move(value)});
        m_chunks.push_back(std::move(fresh));
        ++m_size;
        return true;
    }
    if (m_chunks.back()->back().first < key) {
        writable(m_chunks.size() - 1).push_back(Entry{std::move(key), std::move(value)});
        ++m_size;
        return true;
    }
    const size_t index = chunkFor(key);
    Chunk &chunk = writable(index);
    const auto it = std::lower_bound(chunk.begin(), chunk.end(), key, keyBelow);
    if (it != chunk.end() && it->first == key) {
        it->second = std::move(value);
        return false;
    }
    chunk.insert(it, Entry{std::move(key), std::move(value)});
    ++m_size;
    if (chunk.size() > kChunkSize) {
        // At 4097 entries the lower 2048 stay and the upper 2049 move to a new chunk placed right
        // after this one, which keeps the chunks in key order.
        auto upper = std::make_shared<Chunk>(std::make_move_iterator(chunk.begin() + qsizetype(chunk.size() / 2)),
                                             std::make_move_iterator(chunk.end()));
        chunk.resize(chunk.size() / 2);
        m_chunks.insert(m_chunks.begin() + qsizetype(index) + 1, std::move(upper));
    }
    return true;
}

bool RecordChunks::erase(const QString &key)
{
    if (m_chunks.empty())
        return false;
    const size_t index = chunkFor(key);
    {
        // Looked up read-only first, so that erasing an absent key copies no chunk.
        const Chunk &held = *m_chunks[index];
        const auto it = std::lower_bound(held.begin(), held.end(), key, keyBelow);
        if (it == held.end() || it->first != key)
            return false;
    }
    Chunk &chunk = writable(index);
    // Searched again because writable() may have put a copy in place, and an iterator into the old
    // chunk would not be valid for it.
    chunk.erase(std::lower_bound(chunk.begin(), chunk.end(), key, keyBelow));
    --m_size;
    if (chunk.empty())
        m_chunks.erase(m_chunks.begin() + qsizetype(index));
    return true;
}

} // namespace halvex::db
