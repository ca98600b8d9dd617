#pragma once

// Thin reactive glue on Qt's signals:
//  - Signal<T>: an observable value that notifies on every set, even of an equal value;
//  - writeBack(): a reaction that runs once when made and after every change (how
//    persisted settings are written back);
//  - Resource<T>: an asynchronous value (loading / ready / failed) with refresh.
// Controllers keep their state in these and expose it to QML through Q_PROPERTY
// whose NOTIFY is forwarded from changed().

#include <QObject>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <optional>
#include <utility>

namespace halvex {

class SignalBase : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

Q_SIGNALS:
    void changed();
};

template<typename T>
class Signal : public SignalBase
{
public:
    explicit Signal(T initial = T{}, QObject *parent = nullptr)
        : SignalBase(parent)
        , m_value(std::move(initial))
    {
    }

    [[nodiscard]] const T &get() const { return m_value; }
    [[nodiscard]] const T &operator()() const { return m_value; }

    // Stores the value and notifies, whether or not it equals the old one.
    void set(T value)
    {
        m_value = std::move(value);
        Q_EMIT changed();
    }

    // Changes the value through fn and notifies.
    template<typename F>
    void update(F &&fn)
    {
        fn(m_value);
        Q_EMIT changed();
    }

private:
    T m_value;
};

// Calls fn(value) now and after every change of the signal, while context lives.
template<typename T, typename F>
QMetaObject::Connection writeBack(Signal<T> &signal, QObject *context, F fn)
{
    fn(signal.get());
    return QObject::connect(&signal, &SignalBase::changed, context, [&signal, fn]() { fn(signal.get()); });
}

// Calls fn() after every change of the signal (not now), while context lives.
template<typename F>
QMetaObject::Connection onChange(SignalBase &signal, QObject *context, F fn)
{
    return QObject::connect(&signal, &SignalBase::changed, context, std::move(fn));
}

enum class ResourceState { loading, ready, failed };

// An asynchronous value. The loader runs on start() and on every refresh(); while a
// refresh runs the previous value stays readable. When refreshes overlap, the one
// started last decides the outcome.
template<typename T>
class Resource : public SignalBase
{
public:
    using Loader = std::function<QCoro::Task<T>()>;

    explicit Resource(Loader loader, QObject *parent = nullptr)
        : SignalBase(parent)
        , m_loader(std::move(loader))
    {
    }

    [[nodiscard]] ResourceState state() const { return m_state; }
    [[nodiscard]] bool isLoading() const { return m_state == ResourceState::loading; }
    [[nodiscard]] bool hasValue() const { return m_value.has_value(); }
    // The last value loaded successfully, if any.
    [[nodiscard]] const std::optional<T> &value() const { return m_value; }
    // The text of the last failure (empty unless state() is failed).
    [[nodiscard]] const QString &error() const { return m_error; }

    // Begins loading without waiting for it.
    void start() { QCoro::connect(refresh(), this, []() {}); }

    // Loads again; completes when this load has finished (it never throws).
    QCoro::Task<void> refresh()
    {
        const quint64 generation = ++m_generation;
        QPointer<Resource> self(this);
        m_state = ResourceState::loading;
        Q_EMIT changed();
        std::optional<T> loaded;
        QString failure;
        try {
            loaded = co_await m_loader();
        } catch (const std::exception &e) {
            failure = QString::fromUtf8(e.what());
        } catch (...) {
            failure = QStringLiteral("unknown error");
        }
        if (!self || generation != m_generation)
            co_return;
        if (loaded) {
            m_value = std::move(loaded);
            m_error.clear();
            m_state = ResourceState::ready;
        } else {
            m_error = failure;
            m_state = ResourceState::failed;
        }
        Q_EMIT changed();
    }

    // Replaces the value directly (state becomes ready).
    void setValue(T value)
    {
        ++m_generation;
        m_value = std::move(value);
        m_error.clear();
        m_state = ResourceState::ready;
        Q_EMIT changed();
    }

private:
    Loader m_loader;
    ResourceState m_state = ResourceState::loading;
    std::optional<T> m_value;
    QString m_error;
    quint64 m_generation = 0;
};

} // namespace halvex
