#include "platform/reactive.h"
#include "test_env.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

using namespace halvex;

TEST(Signal, NotifiesOnEverySetEvenOfAnEqualValue)
{
    Signal<int> s(1);
    int notified = 0;
    QObject ctx;
    onChange(s, &ctx, [&] { ++notified; });
    s.set(1);
    s.set(2);
    s.set(2);
    EXPECT_EQ(notified, 3);
    EXPECT_EQ(s.get(), 2);
}

TEST(Signal, WriteBackRunsOnceWhenMadeAndAfterEveryChange)
{
    Signal<QString> s(QStringLiteral("a"));
    QStringList written;
    {
        QObject ctx;
        writeBack(s, &ctx, [&](const QString &v) { written << v; });
        s.set(QStringLiteral("b"));
        s.set(QStringLiteral("b"));
    }
    s.set(QStringLiteral("c"));  // the reaction died with its context
    EXPECT_EQ(written, (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("b")}));
}

TEST(Resource, LoadsFailsAndRefreshes)
{
    int calls = 0;
    bool fail = false;
    Resource<int> r([&]() -> QCoro::Task<int> {
        ++calls;
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
        if (fail)
            throw std::runtime_error("no luck");
        co_return calls * 10;
    });
    EXPECT_TRUE(r.isLoading());
    EXPECT_FALSE(r.hasValue());
    test::await(r.refresh());
    EXPECT_EQ(r.state(), ResourceState::ready);
    EXPECT_EQ(r.value(), 10);

    fail = true;
    test::await(r.refresh());
    EXPECT_EQ(r.state(), ResourceState::failed);
    EXPECT_EQ(r.error(), QStringLiteral("no luck"));
    EXPECT_EQ(r.value(), 10);  // the last good value stays readable
}

TEST(Resource, OverlappingRefreshesEndWithTheLastStarted)
{
    int started = 0;
    Resource<int> r([&]() -> QCoro::Task<int> {
        const int mine = ++started;
        // The first load is the slowest: it must not overwrite the newer result.
        co_await QCoro::sleepFor(std::chrono::milliseconds(mine == 1 ? 60 : 5));
        co_return mine;
    });
    auto first = r.refresh();
    auto second = r.refresh();
    test::await(std::move(second));
    test::await(std::move(first));
    EXPECT_EQ(r.value(), 2);
    EXPECT_EQ(r.state(), ResourceState::ready);
}
