#pragma once

// The buffers of the last large request bodies, each lent to a later body once nothing else
// holds it: its pages are in memory already. A block this size is mapped on its own and each
// of its pages is faulted in when first written (some tens of microseconds a page on a virtual
// machine, about 20 ms for a 3 MB document, paid on the event loop while the body arrives).
// A few are kept, so that uploads that come together each find one. All are let go after a
// quiet while, so a station without uploads holds nothing.

#include <QByteArray>
#include <QTimer>

#include <chrono>
#include <vector>

namespace halvex {

class IppBodyBuffer
{
public:
    // Bodies from this size on are worth lending (smaller ones come from the heap).
    static constexpr qsizetype kLentFrom = 1024 * 1024;

    explicit IppBodyBuffer(int buffers, std::chrono::milliseconds keptFor = std::chrono::seconds(60));

    // An empty buffer with room for at least `room` bytes when a kept one is free (nothing
    // else holds it), otherwise a null one.
    [[nodiscard]] QByteArray lend(qsizetype room);
    // Remembers a large body's buffer (shared with whoever holds the body) for a later one;
    // beyond the few kept, the one remembered longest ago is let go.
    void remember(QByteArray body);
    // How many buffers are kept now.
    [[nodiscard]] int kept() const { return int(m_kept.size()); }

private:
    int m_buffers;
    std::vector<QByteArray> m_kept;  // oldest first
    QTimer m_release;
};

} // namespace halvex
