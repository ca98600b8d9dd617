#pragma once

// The eight IPP operations an emulated printer understands, one handler each, and the
// builders of their replies. Handlers never wait: the reply is complete on return.

#include "ipp/ipp_job.h"
#include "ipp/ipp_message.h"
#include "ipp/ipp_printer.h"

#include <functional>

namespace halvex {

class IppOperations
{
public:
    // Called by Print-Job and Send-Document with the job once it has its document, before the
    // reply is built; returns at once. The request handler passes the job on to the job intake.
    using JobReady = std::function<void(const IppJobPtr &job)>;
    // clientAddress: the remote address of the connection the request came on ("" when not
    // known); the jobs a request makes belong to it, and only it may cancel them.
    using Handler = IppMessage (*)(IppPrinter &printer, const IppMessage &request, const JobReady &jobReady,
                                   const QString &clientAddress);

    static IppMessage printJob(IppPrinter &printer, const IppMessage &request, const JobReady &jobReady,
                               const QString &clientAddress = {});
    static IppMessage validateJob(IppPrinter &printer, const IppMessage &request,
                                  const JobReady &jobReady = {}, const QString &clientAddress = {});
    static IppMessage createJob(IppPrinter &printer, const IppMessage &request,
                                const JobReady &jobReady = {}, const QString &clientAddress = {});
    static IppMessage sendDocument(IppPrinter &printer, const IppMessage &request, const JobReady &jobReady,
                                   const QString &clientAddress = {});
    static IppMessage cancelJob(IppPrinter &printer, const IppMessage &request,
                                const JobReady &jobReady = {}, const QString &clientAddress = {});
    static IppMessage getJobAttributes(IppPrinter &printer, const IppMessage &request,
                                       const JobReady &jobReady = {}, const QString &clientAddress = {});
    static IppMessage getJobs(IppPrinter &printer, const IppMessage &request,
                              const JobReady &jobReady = {}, const QString &clientAddress = {});
    static IppMessage getPrinterAttributes(IppPrinter &printer, const IppMessage &request,
                                           const JobReady &jobReady = {}, const QString &clientAddress = {});

    // The encoded answer to a Get-Printer-Attributes request, the same bytes as the encoded
    // getPrinterAttributes() reply: kept by the printer for each list of requested names, with
    // the request id and the changing values written in anew.
    static QByteArray encodedPrinterAttributes(IppPrinter &printer, const IppMessage &request);

    // The handler of an operation-id, or null for one the printers do not support.
    static Handler handlerFor(int operationId);

    // Runs a handler; a request it refuses for its content (IppRequestError) is answered
    // with that status instead of escaping.
    static IppMessage run(Handler handler, IppPrinter &printer, const IppMessage &request,
                          const JobReady &jobReady, const QString &clientAddress = {});

    // A reply: version 1.1, the status, the request's id, the operation group, then groups.
    static IppMessage response(const IppMessage &request, int status = IppStatus::ok,
                               QList<IppAttributeGroup> groups = {});
    // An error reply with the operation group only (logged).
    static IppMessage errorResponse(const IppMessage &request, int status);
    // The reply's operation group: charset, natural language and the status name.
    static IppAttributeGroup operationAttributesGroup(const QString &statusMessage);

    // Whether the job intake takes documents of this format (an absent one included).
    static bool isAcceptedFormat(const std::optional<QString> &format);
};

} // namespace halvex
