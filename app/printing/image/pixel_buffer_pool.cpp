#include "printing/image/pixel_buffer_pool.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

namespace halvex::imaging {

namespace {

// Below this an image is left to Qt's own allocation, and a block is not kept: the allocator
// keeps such blocks anyway.
constexpr size_t smallestPooled = size_t(1) << 20;
// What may wait for the next photo: enough for the pictures and PNG bands of the photos one
// round of the worker threads lets go, little beside the decoded-pixel budget.
constexpr size_t mostKept = 64;
constexpr size_t mostKeptBytes = size_t(256) << 20;

struct Block {
    uchar *data = nullptr;
    size_t capacity = 0;
};

struct Pool {
    std::mutex mutex;
    std::vector<Block *> kept;  // guarded by mutex
    size_t keptBytes = 0;       // guarded by mutex
    std::atomic<int> keepers{0};
    std::atomic<qint64> reused{0};
    std::atomic<qint64> fresh{0};
};

// Never destroyed: an image may let its buffer go while the program exits.
Pool &pool()
{
    static Pool *instance = new Pool;
    return *instance;
}

void freeBlock(Block *block)
{
    std::free(block->data);
    delete block;
}

// Called by Qt when the last image on the buffer goes, on whichever thread that is.
void giveBack(void *info)
{
    auto *block = static_cast<Block *>(info);
    Pool &p = pool();
    if (block->capacity >= smallestPooled && p.keepers.load(std::memory_order_relaxed) > 0) {
        const std::lock_guard<std::mutex> lock(p.mutex);
        if (p.kept.size() < mostKept && p.keptBytes + block->capacity <= mostKeptBytes) {
            p.kept.push_back(block);
            p.keptBytes += block->capacity;
            return;
        }
    }
    freeBlock(block);
}

// The smallest kept block that holds `size` bytes without tying up half as much again.
Block *takeKept(size_t size)
{
    Pool &p = pool();
    const std::lock_guard<std::mutex> lock(p.mutex);
    auto best = p.kept.end();
    for (auto it = p.kept.begin(); it != p.kept.end(); ++it) {
        const size_t capacity = (*it)->capacity;
        if (capacity >= size && capacity - size <= size / 2 && (best == p.kept.end() || capacity < (*best)->capacity))
            best = it;
    }
    if (best == p.kept.end())
        return nullptr;
    Block *block = *best;
    p.kept.erase(best);
    p.keptBytes -= block->capacity;
    return block;
}

// A kept block of at least `size` bytes, else a fresh one; null when out of memory.
Block *takeBlock(size_t size)
{
    if (Block *block = takeKept(size)) {
        pool().reused.fetch_add(1, std::memory_order_relaxed);
        return block;
    }
    auto *data = static_cast<uchar *>(std::malloc(size));
    if (!data)
        return nullptr;
    pool().fresh.fetch_add(1, std::memory_order_relaxed);
    return new Block{data, size};
}

} // namespace

QImage pooledImage(int width, int height, QImage::Format format)
{
    if (width <= 0 || height <= 0 || format == QImage::Format_Invalid)
        return {};
    const qint64 bits = qint64(width) * QImage::toPixelFormat(format).bitsPerPixel();
    // Rows aligned to 32 bits, as Qt lays out images of its own.
    const qint64 stride = ((bits + 31) >> 5) << 2;
    if (stride > std::numeric_limits<int>::max() / 2 || stride * height > std::numeric_limits<qsizetype>::max() / 2)
        return {};
    const size_t size = size_t(stride) * size_t(height);
    if (size < smallestPooled)
        return QImage(width, height, format);
    Block *block = takeBlock(size);
    if (!block)
        return {};
    QImage image(block->data, width, height, qsizetype(stride), format, giveBack, block);
    if (image.isNull())
        giveBack(block);
    return image;
}

PooledBytes::PooledBytes(size_t size)
    : m_block(takeBlock(std::max<size_t>(size, 1)))
{
}

PooledBytes::PooledBytes(PooledBytes &&other) noexcept
    : m_block(std::exchange(other.m_block, nullptr))
{
}

PooledBytes &PooledBytes::operator=(PooledBytes &&other) noexcept
{
    if (this != &other) {
        if (m_block)
            giveBack(m_block);
        m_block = std::exchange(other.m_block, nullptr);
    }
    return *this;
}

PooledBytes::~PooledBytes()
{
    if (m_block)
        giveBack(m_block);
}

uchar *PooledBytes::data() const
{
    return m_block ? static_cast<Block *>(m_block)->data : nullptr;
}

size_t PooledBytes::capacity() const
{
    return m_block ? static_cast<Block *>(m_block)->capacity : 0;
}

KeepPixelBuffers::KeepPixelBuffers()
{
    pool().keepers.fetch_add(1, std::memory_order_relaxed);
}

KeepPixelBuffers::~KeepPixelBuffers()
{
    pool().keepers.fetch_sub(1, std::memory_order_relaxed);
}

void releasePooledBuffers()
{
    Pool &p = pool();
    std::vector<Block *> blocks;
    {
        const std::lock_guard<std::mutex> lock(p.mutex);
        blocks.swap(p.kept);
        p.keptBytes = 0;
    }
    for (Block *block : blocks)
        freeBlock(block);
}

PooledBufferStats pooledBufferStats()
{
    Pool &p = pool();
    PooledBufferStats stats;
    {
        const std::lock_guard<std::mutex> lock(p.mutex);
        stats.buffers = int(p.kept.size());
        stats.bytes = qint64(p.keptBytes);
    }
    stats.reused = p.reused.load(std::memory_order_relaxed);
    stats.fresh = p.fresh.load(std::memory_order_relaxed);
    return stats;
}

} // namespace halvex::imaging
