// What g++ 12 does with the values of a statement that awaits (README, Conventions): it
// destroys twice the members of an aggregate or of a lambda made there. Each form below counts
// the lifetimes of a value that only counts them, so a second destruction frees nothing.

#include "test_env.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include <chrono>
#include <functional>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

// g++ does, as of 12.2 (GCC bugs 99576, 100611, 101367 and 101976); clang does not.
constexpr bool compilerDestroysTwice =
#if defined(__GNUC__) && !defined(__clang__)
    true;
#else
    false;
#endif

int made = 0;
int destroyed = 0;

class Counted
{
public:
    explicit Counted(int value)
        : m_value(value)
    {
        ++made;
    }
    Counted(const Counted &other)
        : m_value(other.m_value)
    {
        ++made;
    }
    ~Counted() { ++destroyed; }
    Counted &operator=(const Counted &) = delete;

    int value() const { return m_value; }

private:
    int m_value;
};

// An aggregate, as the options structs of App are.
struct Options {
    Counted counted{1};
    int retries = 3;
};

// Each callee waits on the event loop before it answers, as the awaited calls of App do.
QCoro::Task<int> valueOf(Counted counted)
{
    co_await QCoro::sleepFor(1ms);
    co_return counted.value();
}

QCoro::Task<int> valueOfRef(const Counted &counted)
{
    co_await QCoro::sleepFor(1ms);
    co_return counted.value();
}

QCoro::Task<int> valueOfOptions(Options options)
{
    co_await QCoro::sleepFor(1ms);
    co_return options.counted.value();
}

template<typename F>
QCoro::Task<int> resultOf(F work)
{
    co_await QCoro::sleepFor(1ms);
    co_return work();
}

struct Form {
    const char *name;
    std::function<QCoro::Task<int>()> await;
};

// Destructions beyond constructions while the form runs; every form answers 1.
int extraDestructions(const Form &form)
{
    made = 0;
    destroyed = 0;
    EXPECT_EQ(halvex::test::await(form.await()), 1);
    return destroyed - made;
}

} // namespace

TEST(CoroutineTemporaries, FormsTheConventionAllowsDestroyEveryValueOnce)
{
    const std::vector<Form> forms = {
        {"a temporary of a class with constructors",
         []() -> QCoro::Task<int> { co_return co_await valueOf(Counted(1)); }},
        {"a temporary bound to a const reference",
         []() -> QCoro::Task<int> { co_return co_await valueOfRef(Counted(1)); }},
        {"a named aggregate moved in",
         []() -> QCoro::Task<int> {
             Options options;
             co_return co_await valueOfOptions(std::move(options));
         }},
        {"a capturing lambda whose task is named first",
         []() -> QCoro::Task<int> {
             QCoro::Task<int> running = resultOf([counted = Counted(1)] { return counted.value(); });
             co_return co_await std::move(running);
         }},
    };
    for (const Form &form : forms) {
        SCOPED_TRACE(form.name);
        EXPECT_EQ(extraDestructions(form), 0);
    }
}

// Should this fail with no extra destructions, this g++ no longer destroys twice: the convention
// can be relaxed for it.
TEST(CoroutineTemporaries, AggregatesAndLambdasMadeInAStatementThatAwaitsAreDestroyedTwiceByGcc12)
{
    const std::vector<Form> forms = {
        {"an aggregate temporary",
         []() -> QCoro::Task<int> { co_return co_await valueOfOptions(Options{}); }},
        {"a lambda capturing a copy",
         []() -> QCoro::Task<int> {
             co_return co_await resultOf([counted = Counted(1)] { return counted.value(); });
         }},
        {"a class value chosen by ?:",
         []() -> QCoro::Task<int> {
             const bool first = made >= 0;
             co_return co_await valueOf(first ? Counted(1) : Counted(2));
         }},
    };
    for (const Form &form : forms) {
        SCOPED_TRACE(form.name);
        EXPECT_EQ(extraDestructions(form), compilerDestroysTwice ? 1 : 0);
    }
}
