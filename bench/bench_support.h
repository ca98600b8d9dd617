#pragma once

// Shared by the benchmark programs: run a task to completion on a nested event loop, and
// wait for a condition the way the program itself waits — blocked in the event loop, not
// spinning it (a spinning main thread takes a core from the pool and hides real stalls).

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace halvex::bench {

template<typename T>
T run(QCoro::Task<T> &&task)
{
    QEventLoop loop;
    std::optional<T> result;
    auto runner = [&]() -> QCoro::Task<void> {
        result.emplace(co_await std::move(task));
        loop.quit();
    };
    auto t = runner();
    if (!result)
        loop.exec();
    return std::move(*result);
}

inline void run(QCoro::Task<void> &&task)
{
    QEventLoop loop;
    bool done = false;
    auto runner = [&]() -> QCoro::Task<void> {
        co_await std::move(task);
        done = true;
        loop.quit();
    };
    auto t = runner();
    if (!done)
        loop.exec();
}

// Runs the event loop until condition() holds (checked every 2 ms) or timeoutMs passed.
inline bool spinUntil(const std::function<bool()> &condition, int timeoutMs)
{
    if (condition())
        return true;
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer check;
    check.setInterval(2);
    bool met = false;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        met = condition();
        if (met || clock.elapsed() > timeoutMs)
            loop.quit();
    });
    check.start();
    loop.exec();
    return met;
}

// Runs the event loop for ms milliseconds.
inline void spinFor(int ms)
{
    spinUntil([] { return false; }, ms);
}

} // namespace halvex::bench
