#include "ipp/ipp_request_handler.h"

#include "ipp/ipp_codec.h"
#include "ipp/ipp_operations.h"
#include "platform/log.h"
#include "platform/log_detail.h"
#include "platform/worker_pool.h"

#include <QUrl>

#include <algorithm>
#include <utility>

namespace halvex {
namespace {

const QByteArray kIppType = QByteArrayLiteral("application/ipp");
// A body beyond this brings more than attribute groups.
constexpr qsizetype kSmallBodyBytes = 64 * 1024;
// The least room a streamed body (no length announced) is given for its next piece. Small
// enough that a status request never takes a document's buffer for it.
constexpr qsizetype kStreamedStep = 16 * 1024;
const QString kPathPrefix = QStringLiteral("/ipp/print/");

// The path of a request target: without query or fragment, an absolute URI reduced to its path.
QString targetPath(QByteArrayView target)
{
    QByteArray t = target.toByteArray();
    const qsizetype cut = t.indexOf('?');
    if (cut >= 0)
        t.truncate(cut);
    const qsizetype hash = t.indexOf('#');
    if (hash >= 0)
        t.truncate(hash);
    if (!t.startsWith('/')) {
        const QUrl url(QString::fromUtf8(t));
        return url.path();
    }
    return QUrl::fromPercentEncoding(t);
}

} // namespace

IppRequestHandler::IppRequestHandler(IppPrinterRegistry *registry, IppJobIntake intake,
                                     std::chrono::milliseconds maxWait)
    : m_registry(registry)
    , m_intake(std::move(intake))
    , m_admission(std::make_shared<IppAdmission>(maxWait))
{
}

bool IppRequestHandler::accepts(QByteArrayView method, QByteArrayView contentType)
{
    return method == "POST" && contentType.startsWith(kIppType);
}

int IppRequestHandler::inFlight() { return IppAdmission::heldAnywhere(); }

IppHttpReply IppRequestHandler::ippResponse(const IppMessage &message)
{
    return IppHttpReply{200, kIppType, IppCodec::encode(message)};
}

IppHttpReply IppHeldReply::settle() const
{
    if (!job || !job->answerRefusal())
        return reply;
    const auto &[status, message] = *job->answerRefusal();
    return IppRequestHandler::ippErrorResponse(requestHeader, status, message);
}

IppHttpReply IppRequestHandler::ippErrorResponse(QByteArrayView body, int status, const QString &statusMessage)
{
    IppMessage reply;
    reply.versionMajor = 1;
    reply.versionMinor = 1;
    reply.operationOrStatus = status;
    if (body.size() >= 8) {
        const auto *d = reinterpret_cast<const quint8 *>(body.data());
        reply.requestId = qint32((quint32(d[4]) << 24) | (quint32(d[5]) << 16) | (quint32(d[6]) << 8) | d[7]);
    }
    reply.groups.append(IppOperations::operationAttributesGroup(statusMessage.isEmpty() ? ippStatusName(status) : statusMessage));
    return ippResponse(reply);
}

std::variant<std::unique_ptr<IppRequestHandler::Exchange>, IppHttpReply>
IppRequestHandler::begin(QByteArrayView method, QByteArrayView target, QString clientAddress)
{
    if (log::detailWanted())
        log::detail(QStringLiteral("[IPP] Received %1 %2")
                        .arg(QString::fromUtf8(method.data(), method.size()),
                             QString::fromUtf8(target.data(), target.size())));

    const QString path = targetPath(target);
    std::optional<VirtualPrinterEntry> entry;
    IppPrinterPtr printer;
    if (path.startsWith(kPathPrefix) && path.size() > kPathPrefix.size()) {
        const QString key = path.mid(kPathPrefix.size());
        entry = m_registry ? m_registry->entry(key) : std::nullopt;
        if (!entry) {
            log::debug(QStringLiteral("[IPP] No virtual printer for path ID: ") + key);
            return ippErrorResponse({}, IppStatus::notFound);
        }
        printer = entry->printer;
    } else {
        if (!m_registry || m_registry->isEmpty()) {
            log::debug(QStringLiteral("[IPP] No virtual printers registered"));
            return ippErrorResponse({}, IppStatus::notAcceptingJobs);
        }
        printer = m_registry->entries().first().printer;
    }
    return std::unique_ptr<Exchange>(new Exchange(*this, std::move(entry), std::move(printer), std::move(clientAddress)));
}

IppHttpReply IppRequestHandler::handle(QByteArrayView method, QByteArrayView target, QByteArrayView body,
                                       QString clientAddress)
{
    auto begun = begin(method, target, std::move(clientAddress));
    if (auto *reply = std::get_if<IppHttpReply>(&begun))
        return *reply;
    auto &exchange = std::get<std::unique_ptr<Exchange>>(begun);
    if (!exchange->append(body.toByteArray()))
        return exchange->tooLarge();
    return exchange->finish();
}

IppRequestHandler::Exchange::Exchange(const IppRequestHandler &owner, std::optional<VirtualPrinterEntry> entry,
                                      IppPrinterPtr printer, QString clientAddress)
    : m_intake(owner.m_intake)
    , m_bodies(owner.m_bodies)
    , m_entry(std::move(entry))
    , m_printer(std::move(printer))
    , m_clientAddress(std::move(clientAddress))
{
}

std::optional<int> IppRequestHandler::Exchange::operation() const
{
    if (m_header.size() < 8)
        return std::nullopt;
    return (quint8(m_header[2]) << 8) | quint8(m_header[3]);
}

bool IppRequestHandler::Exchange::bringsDocument() const
{
    const auto op = operation();
    return op && (*op == IppOp::printJob || *op == IppOp::sendDocument);
}

bool IppRequestHandler::Exchange::needsUploadPlace() const
{
    return bringsDocument() || m_received > kStatusBodyBytes;
}

IppHttpReply IppRequestHandler::Exchange::busy(int holding) const
{
    log::debug(QStringLiteral("[IPP] Too many concurrent requests (%1), rejecting").arg(holding));
    return ippErrorResponse(m_header, IppStatus::busy);
}

void IppRequestHandler::Exchange::expect(qint64 length)
{
    // The body gets one buffer of the announced size instead of growing by copies.
    if (length > 0 && length <= kMaxBodyBytes)
        m_expected = length;
}

void IppRequestHandler::Exchange::makeRoomFor(qsizetype more)
{
    // The room after the body's start (a lent buffer may begin further in).
    const auto room = [this] { return m_body.capacity() - m_body.data_ptr().freeSpaceAtBegin(); };
    const qsizetype needed = m_body.size() + more;
    const qsizetype wanted = std::max<qsizetype>(needed, m_expected);
    // (A body that shares its buffer has no room of its own: a reader can't write into it.)
    if (wanted <= room() && m_body.isDetached())
        return;
    // A document's body goes into the last document's buffer when that is free: its pages
    // are in memory already. (Only a body that outgrows what a status request needs: a
    // small one would take the buffer and let it go.)
    if (room() < IppBodyBuffer::kLentFrom && wanted > kSmallBodyBytes) {
        QByteArray lent = m_bodies->lend(m_expected);
        if (!lent.isNull()) {
            lent.append(m_body);
            m_body = std::move(lent);
            if (wanted <= room())
                return;
        }
    }
    if (m_expected > room() || !m_body.isDetached())
        m_body.reserve(std::max<qsizetype>(m_expected, room()));
    if (needed <= room())
        return;
    // No length announced (a chunked body): grown here, in steps that double (never much past
    // the cap: one byte over it is enough to refuse it). reserve() reallocates the buffer,
    // which moves a large block's pages; append() alone would copy the body so far into a
    // fresh block at each step, touching its pages anew (a 3 MB document touched 7 MB and
    // waited on the freed blocks' unmapping).
    m_body.reserve(std::max(needed, std::min<qsizetype>(2 * room(), kMaxBodyBytes + 1)));
}

QByteArray IppRequestHandler::Exchange::takeBody()
{
    const qsizetype more = m_expected > 0 ? qsizetype(m_expected) - m_body.size()
                                          : std::min<qsizetype>(kStreamedStep, kMaxBodyBytes + 1 - m_body.size());
    makeRoomFor(std::max<qsizetype>(more, 0));
    return std::move(m_body);
}

bool IppRequestHandler::Exchange::filled(QByteArray body)
{
    m_body = std::move(body);
    if (m_body.size() > kMaxBodyBytes) {
        log::debug(QStringLiteral("[IPP] Request body too large (>50 MB)"));
        m_body.clear();
        return false;
    }
    m_received = m_body.size();
    return scanned();
}

bool IppRequestHandler::Exchange::append(QByteArray chunk)
{
    if (m_received + chunk.size() > kMaxBodyBytes) {
        log::debug(QStringLiteral("[IPP] Request body too large (>50 MB)"));
        m_body.clear();
        return false;
    }
    m_received += chunk.size();
    makeRoomFor(chunk.size());
    m_body.append(chunk);
    return scanned();
}

bool IppRequestHandler::Exchange::scanned()
{
    // Nothing after the attribute groups is scanned.
    if (m_scanner.reachedDocument())
        return true;
    if (m_header.size() < 8)
        m_header = m_body.left(8);
    if (!m_scanner.scan(m_body)) {
        log::debug(QStringLiteral("[IPP] Request attributes too large (more than %1 values or %2 bytes)")
                       .arg(kMaxAttributes)
                       .arg(kMaxAttributeBytes));
        m_refusedHeader = m_body.left(8);
        m_body.clear();
        return false;
    }
    return true;
}

IppHttpReply IppRequestHandler::Exchange::tooLarge() const
{
    return ippErrorResponse(m_refusedHeader, IppStatus::requestEntityTooLarge);
}

IppHttpReply IppRequestHandler::Exchange::failed(const QString &error) const
{
    log::debug(QStringLiteral("[IPP] Unhandled error: ") + error);
    return IppHttpReply{500, QByteArrayLiteral("text/plain"), QByteArrayLiteral("Internal server error")};
}

IppHttpReply IppRequestHandler::Exchange::finish()
{
    if (m_body.size() < 8) {
        log::debug(QStringLiteral("[IPP] Request body too short (%1 bytes)").arg(m_body.size()));
        return ippErrorResponse(m_body, IppStatus::badRequest);
    }

    IppMessage request;
    m_requestHeader = m_body.left(8);
    try {
        request = IppCodec::decode(std::move(m_body), kDecodeLimits);
    } catch (const IppRequestTooLarge &e) {
        log::debug(QStringLiteral("[IPP] Request attributes too large: ") + QString::fromUtf8(e.what()));
        return ippErrorResponse(m_body, IppStatus::requestEntityTooLarge);
    } catch (const std::exception &e) {
        log::debug(QStringLiteral("[IPP] Failed to decode IPP request: ") + QString::fromUtf8(e.what()));
        return ippErrorResponse(m_body, IppStatus::badRequest);
    }
    // The document now lives in the message; the raw body is not needed any more.
    m_body = QByteArray();
    if (request.data)
        m_bodies->remember(*request.data);

    try {
        if (log::detailWanted())
            log::detail(QStringLiteral("[IPP] Operation: 0x%1 (request #%2)%3")
                            .arg(request.operationOrStatus, 0, 16)
                            .arg(request.requestId)
                            .arg(m_entry ? QStringLiteral(" [") + m_entry->key + QLatin1Char(']')
                                         : QStringLiteral(" [legacy]")));

        if (request.versionMajor != 1 && request.versionMajor != 2) {
            IppMessage reply = IppOperations::response(request, IppStatus::versionNotSupported);
            return ippResponse(reply);
        }

        const IppOperations::Handler handler = IppOperations::handlerFor(request.operationOrStatus);
        if (!handler) {
            log::debug(QStringLiteral("[IPP] Unsupported operation: 0x%1").arg(request.operationOrStatus, 0, 16));
            IppMessage reply = IppOperations::response(request, IppStatus::operationNotSupported);
            reply.versionMajor = request.versionMajor;
            reply.versionMinor = request.versionMinor;
            return ippResponse(reply);
        }

        // The printer's description is asked for far more often than anything else: its
        // encoded answer is kept.
        if (request.operationOrStatus == IppOp::getPrinterAttributes)
            return IppHttpReply{200, kIppType, IppOperations::encodedPrinterAttributes(*m_printer, request)};

        // Hands the job to the intake without waiting for it; the task runs on by itself.
        IppJobPtr handed;
        const IppOperations::JobReady jobReady = [intake = m_intake, entry = m_entry, &handed](const IppJobPtr &job) {
            handed = job;
            if (!intake)
                return;
            try {
                (void)intake(job, entry);
            } catch (const std::exception &e) {
                // An intake that fails before it even starts must not leave the job processing.
                log::debug(QStringLiteral("[IPP] Job #%1 intake failed: %2").arg(job->id()).arg(QString::fromUtf8(e.what())));
                job->abort();
            }
        };
        IppHttpReply reply = ippResponse(IppOperations::run(handler, *m_printer, request, jobReady, m_clientAddress));
        if (handed) {
            m_answerHold = handed->answerHold();
            m_handed = handed;
        }
        return reply;
    } catch (const std::exception &e) {
        return failed(QString::fromUtf8(e.what()));
    }
}

} // namespace halvex
