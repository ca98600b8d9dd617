#include "platform/pending_operation.h"

#include <QJSEngine>
#include <QMetaObject>

namespace halvex {

PendingOperation::PendingOperation(QObject *owner)
    : QObject(owner)
{
}

PendingOperation *PendingOperation::start(QObject *owner, QCoro::Task<void> task)
{
    auto *operation = new PendingOperation(owner);
    run(QPointer<PendingOperation>(operation), std::move(task), [] { return QVariant(); });
    return operation;
}

PendingOperation *PendingOperation::failed(QObject *owner, const QString &error)
{
    auto *operation = new PendingOperation(owner);
    operation->complete(false, error, {});
    return operation;
}

void PendingOperation::complete(bool ok, QString error, QVariant value)
{
    // Deferred, so the caller holds the object (and QML owns it) before it finishes.
    QMetaObject::invokeMethod(
        this, [this, ok, error = std::move(error), value = std::move(value)]() mutable {
            settle(ok, std::move(error), std::move(value));
        },
        Qt::QueuedConnection);
}

void PendingOperation::settle(bool ok, QString error, QVariant value)
{
    m_running = false;
    m_ok = ok;
    m_error = std::move(error);
    m_value = std::move(value);
    Q_EMIT finished(m_ok, m_error, m_value);
    callHandlers();
    if (QJSEngine::objectOwnership(this) == QJSEngine::JavaScriptOwnership) {
        // QML holds it: its garbage collector frees it once no view refers to it.
        setParent(nullptr);
    } else {
        // Nobody outside C++ ever saw it; its finished signal was the whole answer.
        deleteLater();
    }
}

void PendingOperation::then(const QJSValue &onOk, const QJSValue &onError)
{
    m_handlers.append({onOk, onError});
    if (!m_running)
        callHandlers();
}

void PendingOperation::callHandlers()
{
    const auto handlers = std::exchange(m_handlers, {});
    QJSEngine *engine = qjsEngine(this);
    for (const auto &[onOk, onError] : handlers) {
        if (m_ok && onOk.isCallable())
            onOk.call({engine ? engine->toScriptValue(m_value) : QJSValue()});
        else if (!m_ok && onError.isCallable())
            onError.call({QJSValue(m_error)});
    }
}

} // namespace halvex
