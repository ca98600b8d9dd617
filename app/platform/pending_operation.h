#pragma once

// How a view waits for an asynchronous operation of a controller.
//
// Every Q_INVOKABLE operation that takes time answers a PendingOperation. It finishes once,
// always on a later event-loop turn than the call (so a handler connected right after the
// call never misses it), with ok, the error text on failure, and the value on success:
//
//     providers.printController.refresh().then(
//         function() { ... },                       // ok
//         function(error) { toast.show(error) })    // failed: the error text
//
//     const op = providers.pelloraApiController.login(email, password)
//     op.finished.connect(function(ok, error, value) { ... })
//
// `then` makes it a thenable, so `Promise.resolve(op)` (or returning it from a promise's
// handler) adopts its outcome. While it runs the operation is a child of the controller
// that made it; once it finished and was handed to QML, the QML engine owns it.

#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <utility>

namespace halvex {

class PendingOperation : public QObject
{
    Q_OBJECT
    /// Whether the operation has not finished yet.
    Q_PROPERTY(bool running READ running NOTIFY finished)
    /// Whether it finished successfully (false while running).
    Q_PROPERTY(bool ok READ ok NOTIFY finished)
    /// The failure's text; empty unless it failed.
    Q_PROPERTY(QString error READ error NOTIFY finished)
    /// The answer of a successful operation (undefined for operations without one).
    Q_PROPERTY(QVariant value READ value NOTIFY finished)

public:
    // Runs the task for owner; convert turns its result into what QML sees.
    template<typename T, typename Convert>
    static PendingOperation *start(QObject *owner, QCoro::Task<T> task, Convert convert)
    {
        auto *operation = new PendingOperation(owner);
        run(QPointer<PendingOperation>(operation), std::move(task), std::move(convert));
        return operation;
    }
    template<typename T>
    static PendingOperation *start(QObject *owner, QCoro::Task<T> task)
    {
        return start(owner, std::move(task), [](const T &value) { return QVariant::fromValue(value); });
    }
    static PendingOperation *start(QObject *owner, QCoro::Task<void> task);
    // An operation that already failed (for arguments a view got wrong).
    static PendingOperation *failed(QObject *owner, const QString &error);

    [[nodiscard]] bool running() const { return m_running; }
    [[nodiscard]] bool ok() const { return m_ok; }
    [[nodiscard]] QString error() const { return m_error; }
    [[nodiscard]] QVariant value() const { return m_value; }

    // Calls onOk(value) or onError(error) once it finished (at once when it already has).
    Q_INVOKABLE void then(const QJSValue &onOk, const QJSValue &onError = QJSValue());

Q_SIGNALS:
    void finished(bool ok, const QString &error, const QVariant &value);

private:
    explicit PendingOperation(QObject *owner);

    // Records the outcome on the next event-loop turn.
    void complete(bool ok, QString error, QVariant value);
    void settle(bool ok, QString error, QVariant value);
    void callHandlers();

    template<typename T, typename Convert>
    static QCoro::Task<void> run(QPointer<PendingOperation> operation, QCoro::Task<T> task, Convert convert)
    {
        QVariant value;
        QString error;
        bool ok = false;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
            } else {
                value = convert(co_await std::move(task));
            }
            ok = true;
        } catch (const std::exception &e) {
            error = QString::fromUtf8(e.what());
        } catch (...) {
            error = QStringLiteral("unknown error");
        }
        if (operation)
            operation->complete(ok, std::move(error), std::move(value));
    }

    bool m_running = true;
    bool m_ok = false;
    QString m_error;
    QVariant m_value;
    QList<std::pair<QJSValue, QJSValue>> m_handlers;
};

} // namespace halvex
