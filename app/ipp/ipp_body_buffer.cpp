#include "ipp/ipp_body_buffer.h"

namespace halvex {

IppBodyBuffer::IppBodyBuffer(std::chrono::milliseconds keptFor)
{
    m_release.setSingleShot(true);
    m_release.setInterval(keptFor);
    QObject::connect(&m_release, &QTimer::timeout, [this] { m_kept = QByteArray(); });
}

QByteArray IppBodyBuffer::lend(qsizetype room)
{
    // Still held (by a job on its road): its pages are not ours to write.
    if (m_kept.isNull() || !m_kept.isDetached() || m_kept.capacity() < room)
        return {};
    QByteArray lent = std::move(m_kept);
    m_kept = QByteArray();
    lent.truncate(0);
    // A document begins after its request's attribute groups: the buffer is lent from its
    // very start, or each lending would leave it that much shorter.
    auto &buffer = lent.data_ptr();
    buffer.setBegin(buffer.data() - buffer.freeSpaceAtBegin());
    return lent;
}

void IppBodyBuffer::remember(const QByteArray &body)
{
    if (body.capacity() < kLentFrom)
        return;
    m_kept = body;
    m_release.start();
}

} // namespace halvex
