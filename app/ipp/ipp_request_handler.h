#pragma once

// The IPP endpoint's request handling, independent of the HTTP layer: it picks the emulated
// printer from the request path, bounds and decodes the body, checks the version, dispatches
// the operation, hands a job that has its document to the job intake (IppJobIntake) and
// encodes the reply. How many requests bring documents at once is the admission's
// (IppAdmission) to decide; the endpoint waits for its places.
// The web server's IPP endpoint (ippEndpoint) feeds it the method, the target and the body
// chunks and sends what it answers.

#include "ipp/ipp_admission.h"
#include "ipp/ipp_body_buffer.h"
#include "ipp/ipp_codec.h"
#include "ipp/ipp_job.h"
#include "ipp/ipp_message.h"
#include "ipp/ipp_printer_registry.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace halvex {

// The hand-off from the IPP service to the web server's job intake: a job that has its
// document and the entry of the emulated printer named in the path (none on any other path).
// Never waited for.
using IppJobIntake = std::function<QCoro::Task<void>(IppJobPtr job, std::optional<VirtualPrinterEntry> entry)>;

// What to send back for one request.
struct IppHttpReply {
    int status = 200;            // 200 for every IPP answer; 500 for an unexpected failure
    QByteArray contentType;      // "application/ipp", or "text/plain" with the 500
    QByteArray body;
};

// A reply that waits for the intake to keep the job's document (answerHold): sent as built
// once it is kept, replaced by the IPP error the job was refused with otherwise.
struct IppHeldReply {
    IppHttpReply reply;
    IppJobPtr job;              // the job the request handed to the intake, if any
    QByteArray requestHeader;   // the request's first 8 bytes, for the error's request id
    [[nodiscard]] IppHttpReply settle() const;
};

class IppRequestHandler
{
public:
    // At most this many documents are worked on at once (IppAdmission's work places).
    static constexpr int kMaxInFlight = IppAdmission::kWorkPlaces;
    // Documents' buffers kept for later documents: one per work place and one for the body
    // that arrives while they are all taken (with three, every fourth document of a burst from
    // four guests was written into fresh pages).
    static constexpr int kKeptBodies = kMaxInFlight + 1;
    // A body above this many bytes is more than any status request needs: it holds its
    // client's upload place like a document does.
    static constexpr qint64 kStatusBodyBytes = 1024 * 1024;
    // A request body above this many bytes is refused as it arrives.
    static constexpr qint64 kMaxBodyBytes = 52'428'800;
    // The attribute groups of one request: real clients send a few hundred values in some tens
    // of kilobytes at most. Beyond these the request is refused as it arrives, before any of
    // it is decoded, so that one request cannot hold the event loop or fill memory.
    static constexpr qsizetype kMaxAttributes = 10'000;
    static constexpr qsizetype kMaxAttributeBytes = 1024 * 1024;
    static constexpr IppDecodeLimits kDecodeLimits{kMaxAttributes, kMaxAttributeBytes};

    IppRequestHandler(IppPrinterRegistry *registry, IppJobIntake intake,
                      std::chrono::milliseconds maxWait = IppAdmission::kDefaultWait);

    // Whether this handler answers the request: a POST whose content type begins with
    // "application/ipp". Every other request goes on to the next stage.
    static bool accepts(QByteArrayView method, QByteArrayView contentType);

    // One request whose printer is known; it reads the body and answers.
    class Exchange
    {
    public:
        ~Exchange() = default;
        Exchange(const Exchange &) = delete;
        Exchange &operator=(const Exchange &) = delete;

        // Adds one chunk of the body; false once the body or its attribute groups are over the
        // caps (then answer tooLarge()).
        bool append(QByteArray chunk);
        // The body so far, with room beyond it for the rest of an announced body, else for the
        // next piece of a streamed one: a reader writes the bytes that come straight into that
        // room and hands the body back with filled().
        [[nodiscard]] QByteArray takeBody();
        // The body back from its reader, grown by what came; false once it or its attribute
        // groups are over the caps (then answer tooLarge()).
        bool filled(QByteArray body);
        // The body's announced length, when the request has one.
        void expect(qint64 length);
        // The operation id, once the body's first 8 bytes are in.
        [[nodiscard]] std::optional<int> operation() const;
        // Print-Job and Send-Document: they bring a document to work on.
        [[nodiscard]] bool bringsDocument() const;
        // Whether the request must hold its client's upload place: it brings a document, or
        // its body has grown beyond what a status request needs.
        [[nodiscard]] bool needsUploadPlace() const;
        // The answer when no place came free in time (logged; the request id echoed).
        [[nodiscard]] IppHttpReply busy(int holding) const;
        // The answer to a body over the caps.
        [[nodiscard]] IppHttpReply tooLarge() const;
        // The answer when the body stream failed.
        [[nodiscard]] IppHttpReply failed(const QString &error) const;
        // Decodes the body, runs the operation and answers the reply.
        IppHttpReply finish();
        // What the reply must wait for before it is sent (the intake keeping a received
        // document); finished when there is nothing to wait for. The request itself is over:
        // the exchange may go (and its in-flight slot with it) before the wait.
        [[nodiscard]] QFuture<void> answerHold() const { return m_answerHold; }
        // The reply finish() built, to be settled once answerHold() finished.
        [[nodiscard]] IppHeldReply held(IppHttpReply reply) const { return {std::move(reply), m_handed, m_requestHeader}; }

    private:
        friend class IppRequestHandler;
        Exchange(const IppRequestHandler &owner, std::optional<VirtualPrinterEntry> entry, IppPrinterPtr printer,
                 QString clientAddress);
        // Room in the body for more bytes.
        void makeRoomFor(qsizetype more);
        // Scans what came since the last call up to the end of the attribute groups; false
        // when they are over their caps.
        bool scanned();

        IppJobIntake m_intake;
        std::shared_ptr<IppBodyBuffer> m_bodies;
        std::optional<VirtualPrinterEntry> m_entry; // none on the fallback path
        IppPrinterPtr m_printer;
        QString m_clientAddress;
        // The body in one piece as it grows; scanned up to the end of the attribute groups.
        QByteArray m_body;
        qint64 m_expected = 0;
        QByteArray m_header;  // the body's first 8 bytes, once they are in
        qint64 m_received = 0;
        IppGroupScanner m_scanner{kDecodeLimits};
        // The header of a request refused for its attribute groups (its request id is answered).
        QByteArray m_refusedHeader;
        QFuture<void> m_answerHold;
        IppJobPtr m_handed;
        QByteArray m_requestHeader;
    };

    // Chooses the printer. Answers the exchange that reads the body, or the reply when the
    // request is refused before its body is read. clientAddress is the remote address of the
    // request's connection ("" when not known): the jobs it makes are that client's.
    std::variant<std::unique_ptr<Exchange>, IppHttpReply> begin(QByteArrayView method, QByteArrayView target,
                                                                QString clientAddress = {});

    // The whole exchange for a body already at hand (begin, append, finish).
    IppHttpReply handle(QByteArrayView method, QByteArrayView target, QByteArrayView body,
                        QString clientAddress = {});

    // Places (upload and work) held now, across the process.
    static int inFlight();

    [[nodiscard]] const std::shared_ptr<IppAdmission> &admission() const { return m_admission; }

    // The reply message as HTTP: status 200, "application/ipp" and the encoded body.
    static IppHttpReply ippResponse(const IppMessage &message);
    // An error reply: version 1.1, the status, the request id of the body's bytes 4 to 7
    // (0 when shorter than 8 bytes) and the operation group.
    static IppHttpReply ippErrorResponse(QByteArrayView body, int status, const QString &statusMessage = {});

private:
    QPointer<IppPrinterRegistry> m_registry;
    IppJobIntake m_intake;
    std::shared_ptr<IppAdmission> m_admission;
    // A document's buffer, lent on to the next document.
    // A document's buffer, lent on to a later document.
    std::shared_ptr<IppBodyBuffer> m_bodies = std::make_shared<IppBodyBuffer>(kKeptBodies);
};

} // namespace halvex
