#include "server/ipp_endpoint.h"

#include "platform/log.h"

#include <qcoro/qcorofuture.h>

namespace halvex {
namespace {

http::HttpResponse toHttp(const IppHttpReply &reply)
{
    http::HttpResponse response(reply.status, reply.body);
    response.setHeader(QByteArrayLiteral("Content-Type"), reply.contentType);
    response.setHeader(QByteArrayLiteral("Content-Length"), QByteArray::number(reply.body.size()));
    return response;
}

QCoro::Task<http::HttpResponse> serve(std::shared_ptr<IppRequestHandler> ipp, http::Handler next,
                                      http::HttpRequest request)
{
    if (!IppRequestHandler::accepts(request.method(), request.header("content-type")))
        co_return co_await next(std::move(request));

    // The jobs a request makes belong to its client (only it may cancel them).
    auto begun = ipp->begin(request.method(), request.target(), request.remoteAddress().toString());
    // Refused before the body is read: the server drains or closes as it sees fit.
    if (auto *reply = std::get_if<IppHttpReply>(&begun))
        co_return toHttp(*reply);
    std::unique_ptr<IppRequestHandler::Exchange> exchange = std::move(std::get<0>(begun));
    const std::shared_ptr<IppAdmission> admission = ipp->admission();
    // Only a request that brings a document needs the client's name (its upload place).
    const auto client = [&request] { return request.remoteAddress().toString(); };

    // The body is bounded as it arrives: an announced length over the cap is refused before
    // anything is read (no "100 Continue"), a streamed one, or attribute groups over their caps,
    // stop the reading there.
    if (const auto length = request.contentLength(); length && *length > IppRequestHandler::kMaxBodyBytes) {
        log::debug(QStringLiteral("[IPP] Request body too large (>50 MB)"));
        request.cancelBody();
        co_return toHttp(exchange->tooLarge());
    }
    if (const auto length = request.contentLength())
        exchange->expect(*length);
    // Held from the moment the request shows it brings a document until it is answered: one
    // body at a time per client, however many connections it opens.
    IppAdmission::Place upload;
    try {
        // The body is read from the socket straight into the room the exchange gives it (one
        // buffer of the announced length, a document's kept buffer when one is free), not
        // through the connection's buffers and a copy.
        while (true) {
            QByteArray body = exchange->takeBody();
            const bool more = co_await request.readInto(body);
            if (!exchange->filled(std::move(body))) {
                request.cancelBody();
                co_return toHttp(exchange->tooLarge());
            }
            if (!more)
                break;
            if (!upload && exchange->needsUploadPlace()) {
                upload = co_await admission->upload(client());
                if (!upload) {
                    request.cancelBody();
                    co_return toHttp(exchange->busy(admission->uploading(client())));
                }
            }
        }
    } catch (const http::HttpBodyTooLarge &) {
        log::debug(QStringLiteral("[IPP] Request body too large (>50 MB)"));
        request.cancelBody();
        co_return toHttp(exchange->tooLarge());
    } catch (const http::HttpBodyError &e) {
        // The client's fault (a malformed chunked body, a stalled upload): its HTTP status, and
        // the connection closes.
        log::debug(QStringLiteral("[IPP] Request body failed: ") + QString::fromUtf8(e.what()));
        co_return http::HttpResponse::text(e.status(), QString::fromLatin1(http::HttpResponse::standardReason(e.status())));
    } catch (const std::exception &e) {
        co_return toHttp(exchange->failed(QString::fromUtf8(e.what())));
    }
    // A whole document is worked on (decoded, run, kept) in one of the few work places; status
    // requests need none and are answered at once.
    IppAdmission::Place work;
    if (exchange->bringsDocument()) {
        work = co_await admission->work();
        if (!work)
            co_return toHttp(exchange->busy(admission->working()));
    }
    const IppHeldReply reply = exchange->held(exchange->finish());
    QFuture<void> hold = exchange->answerHold();
    exchange.reset();
    co_await hold;
    co_return toHttp(reply.settle());
}

} // namespace

http::Middleware ippEndpoint(IppPrinterRegistry *registry, IppJobIntake intake,
                             std::chrono::milliseconds maxWait)
{
    auto ipp = std::make_shared<IppRequestHandler>(registry, std::move(intake), maxWait);
    return [ipp](http::Handler next) -> http::Handler {
        return [ipp, next](http::HttpRequest request) { return serve(ipp, next, std::move(request)); };
    };
}

} // namespace halvex
