#include "server/http/http_request.h"

#include "server/http/http_body_stream.h"

#include <QMetaObject>

#include <algorithm>
#include <coroutine>
#include <limits>

namespace halvex::http {

void HttpBodyStream::notify()
{
    if (m_notifyQueued)
        return;
    m_notifyQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_notifyQueued = false;
            emit changed();
        },
        Qt::QueuedConnection);
}

void HttpBodyStream::wake()
{
    emit changed();
}

void HttpBodyStream::demand()
{
    // A copy: the connection may clear onDemand while it runs (the client went away meanwhile).
    if (onDemand) {
        const auto callback = onDemand;
        callback();
    }
}

void HttpBodyStream::fail(const std::string &message, int status)
{
    if (complete || error)
        return;
    error = message;
    errorStatus = status;
    onDemand = {};
    onTakeOver = {};
    notify();
}

namespace {

// The least free room a whole body read by readAll is given before each read.
constexpr qint64 kReadStep = 16 * 1024;

// Waits for the next change of the body. Resumes the reader right inside the wake-up (the
// connection wakes readers only where that is safe), and not at all when there is already
// something to read, so a change that came first is never missed.
class BodyChange
{
public:
    explicit BodyChange(HttpBodyStream *body) : m_body(body) {}
    ~BodyChange() { QObject::disconnect(m_connection); }

    bool await_ready() const noexcept { return m_body->readable(); }
    void await_suspend(std::coroutine_handle<> reader)
    {
        m_connection = QObject::connect(
            m_body, &HttpBodyStream::changed, m_body,
            [this, reader] {
                QObject::disconnect(m_connection);
                reader.resume();
            },
            Qt::DirectConnection);
    }
    void await_resume() const noexcept {}

private:
    HttpBodyStream *m_body;
    QMetaObject::Connection m_connection;
};

QCoro::Task<std::optional<QByteArray>> readChunkFrom(std::shared_ptr<HttpBodyStream> body)
{
    body->started = true;
    while (true) {
        if (!body->pending.isEmpty()) {
            QByteArray chunk = std::move(body->pending);
            body->pending.clear();
            body->demand();
            co_return chunk;
        }
        if (body->overflow)
            throw HttpBodyTooLarge(body->serverLimit);
        if (body->error)
            throw HttpBodyError(*body->error, body->errorStatus);
        if (body->complete)
            co_return std::nullopt;
        ++body->waiting;
        body->demand();
        co_await BodyChange(body.get());
        --body->waiting;
    }
}

QCoro::Task<bool> readIntoFrom(std::shared_ptr<HttpBodyStream> body, QByteArray &out)
{
    body->started = true;
    const qsizetype before = out.size();
    while (true) {
        if (!body->pending.isEmpty()) {
            // Bytes the connection read before the buffer was offered. Appended as a view, so
            // that `out` never ends up sharing the connection's buffer (it would have no room).
            out.append(QByteArrayView(body->pending));
            body->pending.clear();
        }
        if (out.size() > before) {
            body->demand();
            co_return true;
        }
        if (body->overflow)
            throw HttpBodyTooLarge(body->serverLimit);
        if (body->error)
            throw HttpBodyError(*body->error, body->errorStatus);
        if (body->complete)
            co_return false;
        body->into = std::move(out);
        body->intoFrom = body->into.size();
        body->intoOffered = true;
        ++body->waiting;
        body->demand();
        co_await BodyChange(body.get());
        --body->waiting;
        out = std::move(body->into);
        body->into = QByteArray();
        body->intoOffered = false;
    }
}

QCoro::Task<QByteArray> readAllFrom(std::shared_ptr<HttpBodyStream> body, qint64 limit)
{
    if (body->serverLimit >= 0 && (limit < 0 || limit > body->serverLimit))
        limit = body->serverLimit;
    if (body->fullyRead) {
        if (limit >= 0 && body->all.size() > limit)
            throw HttpBodyTooLarge(limit);
        co_return QByteArray(body->all);  // a copy: QCoro moves from an lvalue co_returned
    }
    // An announced length over the limit is refused before anything is read (no "100 Continue").
    if (limit >= 0 && body->contentLength && *body->contentLength > limit) {
        body->cancelled = true;
        throw HttpBodyTooLarge(limit);
    }
    // Read straight into one buffer: of the announced length, or grown in steps that double
    // (never past one byte over the limit, which is enough to refuse it).
    QByteArray all;
    if (body->contentLength)
        all.reserve(*body->contentLength);
    const qint64 most = limit >= 0 ? limit + 1 : std::numeric_limits<qsizetype>::max();
    while (true) {
        const bool hasRoom = body->contentLength ? all.capacity() >= *body->contentLength
                                                 : all.capacity() - all.size() >= kReadStep;
        if (!hasRoom && all.size() < most)
            all.reserve(std::min<qint64>(std::max<qint64>(all.size() + kReadStep, 2 * all.size()), most));
        const bool more = co_await readIntoFrom(body, all);
        if (!more)
            break;
        if (limit >= 0 && all.size() > limit) {
            body->cancelled = true;
            throw HttpBodyTooLarge(limit);
        }
    }
    body->all = all;
    body->fullyRead = true;
    co_return all;
}

QList<QPair<QString, QString>> parseQuery(const QByteArray &query)
{
    QList<QPair<QString, QString>> items;
    if (query.isEmpty())
        return items;
    for (const QByteArray &part : query.split('&')) {
        if (part.isEmpty())
            continue;
        const qsizetype eq = part.indexOf('=');
        QByteArray name = eq < 0 ? part : part.left(eq);
        QByteArray value = eq < 0 ? QByteArray() : part.mid(eq + 1);
        name.replace('+', ' ');
        value.replace('+', ' ');
        items.append({QString::fromUtf8(QByteArray::fromPercentEncoding(name)),
                      QString::fromUtf8(QByteArray::fromPercentEncoding(value))});
    }
    return items;
}

} // namespace

HttpRequest::HttpRequest() : m_body(std::make_shared<HttpBodyStream>())
{
    m_body->complete = true;
}

QString HttpRequest::path() const
{
    if (m_mountPrefix.isEmpty())
        return m_fullPath;
    QString rest = m_fullPath.mid(m_mountPrefix.size());
    return rest.isEmpty() ? QStringLiteral("/") : rest;
}

std::optional<QString> HttpRequest::queryParameter(const QString &name) const
{
    for (const auto &item : m_queryItems)
        if (item.first == name)
            return item.second;
    return std::nullopt;
}

bool HttpRequest::hasBody() const
{
    return m_chunked || (m_contentLength && *m_contentLength > 0);
}

QByteArray HttpRequest::body() const
{
    return m_body->fullyRead ? m_body->all : QByteArray();
}

bool HttpRequest::isBodyComplete() const
{
    return m_body->fullyRead;
}

QCoro::Task<std::optional<QByteArray>> HttpRequest::readChunk() const
{
    return readChunkFrom(m_body);
}

QCoro::Task<bool> HttpRequest::readInto(QByteArray &body) const
{
    return readIntoFrom(m_body, body);
}

QCoro::Task<QByteArray> HttpRequest::readAll(qint64 limit) const
{
    return readAllFrom(m_body, limit);
}

void HttpRequest::cancelBody() const
{
    m_body->cancelled = true;
    m_body->demand();
}

QTcpSocket *HttpRequest::takeOver() const
{
    if (!m_body->onTakeOver)
        return nullptr;
    return m_body->onTakeOver();
}

bool HttpRequest::isTakenOver() const
{
    return m_body->takenOver;
}

HttpRequest HttpRequest::withParams(QMap<QString, QString> params) const
{
    HttpRequest copy = *this;
    copy.m_params = std::move(params);
    return copy;
}

HttpRequest HttpRequest::mountedAt(const QString &prefix) const
{
    HttpRequest copy = *this;
    QString p = prefix;
    while (p.endsWith(QLatin1Char('/')))
        p.chop(1);
    copy.m_mountPrefix += p;
    return copy;
}

void HttpRequest::setTarget(QByteArray target, QString fullPath, QByteArray rawQuery)
{
    m_target = std::move(target);
    m_fullPath = std::move(fullPath);
    m_rawQuery = std::move(rawQuery);
    m_queryItems = parseQuery(m_rawQuery);
}

HttpRequest HttpRequest::make(QByteArray method, QByteArray target, HttpHeaders headers, QByteArray body)
{
    HttpRequest request;
    request.m_method = std::move(method);
    const qsizetype hash = target.indexOf('#');
    QByteArray withoutFragment = hash < 0 ? target : target.left(hash);
    const qsizetype q = withoutFragment.indexOf('?');
    QByteArray path = q < 0 ? withoutFragment : withoutFragment.left(q);
    QByteArray query = q < 0 ? QByteArray() : withoutFragment.mid(q + 1);
    request.setTarget(std::move(target), QString::fromUtf8(path.isEmpty() ? QByteArray("/") : path),
                      std::move(query));
    request.m_headers = std::move(headers);
    request.m_contentLength = body.size();
    request.m_body->all = std::move(body);
    request.m_body->received = request.m_body->all.size();
    request.m_body->pending = request.m_body->all;
    request.m_body->fullyRead = true;
    return request;
}

} // namespace halvex::http
