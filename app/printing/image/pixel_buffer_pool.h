#pragma once

// The large pixel buffers of the print road, kept for the next photo.
//
// Each photo needs a few buffers of tens of megabytes (the decoded picture, a turned or
// doubled copy, the resized page) and one of about a megabyte for every PNG band. Blocks that large are mapped by the allocator on their
// own and unmapped when freed, so every photo used to fault all of its pages in anew. A
// buffer that a photo lets go is kept here instead (a few of them, up to a fixed total) and
// handed to the next image of about its size, on whichever pool thread asks. Buffers are kept
// only while a photo is in the print road (a KeepPixelBuffers exists); at other times, and
// once releasePooledBuffers() ran at the end of a burst, they go straight back to the system.
//
// The pool is the one piece of state that the worker threads share: a buffer is freed on the
// thread that drops its last image and wanted again on any other, so a cache per thread would
// mostly miss and strand memory where nobody asks. A mutex guards only the taking and the
// returning of a pointer (allocation and freeing happen outside it).

#include <QImage>

namespace halvex::imaging {

// An image of the size and format whose pixels live in a kept buffer when one fits, else in a
// fresh one. Its pixels are not initialised: the caller writes every row. Null when the
// memory cannot be had.
[[nodiscard]] QImage pooledImage(int width, int height, QImage::Format format);

// A block of at least `size` bytes from the pool (not initialised), given back when it goes.
// Empty (data() null) when the memory cannot be had.
class PooledBytes
{
public:
    PooledBytes() = default;
    explicit PooledBytes(size_t size);
    PooledBytes(PooledBytes &&other) noexcept;
    PooledBytes &operator=(PooledBytes &&other) noexcept;
    PooledBytes(const PooledBytes &) = delete;
    PooledBytes &operator=(const PooledBytes &) = delete;
    ~PooledBytes();

    [[nodiscard]] uchar *data() const;
    [[nodiscard]] size_t capacity() const;

private:
    void *m_block = nullptr;
};

// While one of these exists, buffers that images let go are kept for the next image.
class KeepPixelBuffers
{
public:
    KeepPixelBuffers();
    ~KeepPixelBuffers();
    KeepPixelBuffers(const KeepPixelBuffers &) = delete;
    KeepPixelBuffers &operator=(const KeepPixelBuffers &) = delete;
};

// Gives every kept buffer back to the system (when a burst of photos is over).
void releasePooledBuffers();

// What the pool keeps now, for tests and benchmarks.
struct PooledBufferStats {
    int buffers = 0;
    qint64 bytes = 0;
    qint64 reused = 0;  // images given a kept buffer since the start
    qint64 fresh = 0;   // images given a new one
};
[[nodiscard]] PooledBufferStats pooledBufferStats();

} // namespace halvex::imaging
