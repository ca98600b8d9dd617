#include "ipp/ipp_body_buffer.h"

#include <algorithm>

namespace halvex {

IppBodyBuffer::IppBodyBuffer(int buffers, std::chrono::milliseconds keptFor) : m_buffers(std::max(1, buffers))
{
    m_release.setSingleShot(true);
    m_release.setInterval(keptFor);
    QObject::connect(&m_release, &QTimer::timeout, [this] { m_kept.clear(); });
}

QByteArray IppBodyBuffer::lend(qsizetype room)
{
    // One still held (by a job on its road) is not ours to write. Of those free, the smallest
    // that has the room: a larger one may yet fit a larger body.
    auto free = m_kept.end();
    for (auto it = m_kept.begin(); it != m_kept.end(); ++it)
        if (it->isDetached() && it->capacity() >= room && (free == m_kept.end() || it->capacity() < free->capacity()))
            free = it;
    if (free == m_kept.end())
        return {};
    QByteArray lent = std::move(*free);
    m_kept.erase(free);
    lent.truncate(0);
    // A document begins after its request's attribute groups: the buffer is lent from its
    // very start, or each lending would leave it that much shorter.
    auto &buffer = lent.data_ptr();
    buffer.setBegin(buffer.data() - buffer.freeSpaceAtBegin());
    return lent;
}

void IppBodyBuffer::remember(QByteArray body)
{
    if (body.capacity() < kLentFrom)
        return;
    const bool known = std::any_of(m_kept.begin(), m_kept.end(), [&body](QByteArray &buffer) {
        return buffer.data_ptr().d_ptr() == body.data_ptr().d_ptr();
    });
    if (!known) {
        if (int(m_kept.size()) >= m_buffers)
            m_kept.erase(m_kept.begin());
        m_kept.push_back(std::move(body));
    }
    m_release.start();
}

} // namespace halvex
