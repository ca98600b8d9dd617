#pragma once

// Shared by the benchmark programs: run a task to completion on a nested event loop.

#include <QEventLoop>
#include <qcoro/qcorotask.h>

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

} // namespace halvex::bench
