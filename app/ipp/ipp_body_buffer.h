#pragma once

// The buffer of the last large request body, lent to the next one once nothing else holds it:
// its pages are in memory already. A block this size is mapped on its own and each of its
// pages is faulted in when first written (some tens of microseconds a page on a virtual
// machine, about 20 ms for a 3 MB document, paid while the client waits for its answer).
// Let go after a quiet while, so a station without uploads holds nothing.

#include <QByteArray>
#include <QTimer>

#include <chrono>

namespace halvex {

class IppBodyBuffer
{
public:
    // Bodies from this size on are worth lending (smaller ones come from the heap).
    static constexpr qsizetype kLentFrom = 1024 * 1024;

    explicit IppBodyBuffer(std::chrono::milliseconds keptFor = std::chrono::seconds(60));

    // An empty buffer with room for at least `room` bytes when the last large one is free
    // (nothing else holds it), otherwise a null one.
    [[nodiscard]] QByteArray lend(qsizetype room);
    // Remembers a large body's buffer (shared with whoever holds the body) for the next one.
    void remember(const QByteArray &body);
    [[nodiscard]] bool holds() const { return !m_kept.isNull(); }

private:
    QByteArray m_kept;
    QTimer m_release;
};

} // namespace halvex
