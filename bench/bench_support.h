#pragma once

// Shared by the benchmark programs: run a task to completion on a nested event loop, and
// wait for a condition the way the program itself waits — blocked in the event loop, not
// spinning it (a spinning main thread takes a core from the pool and hides real stalls).
// Also running the program again under a wrapper of tests/support (a private cupsd, a
// network namespace of its own), and keeping standard error quiet while measuring.

#include <QByteArray>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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

// The command line that runs this program again under tests/support/<script>: the script,
// this program, then the program's arguments.
inline std::vector<QByteArray> commandUnder(const char *script, int argc, char **argv)
{
    QByteArray root = qgetenv("HALVEX_SOURCE_DIR");
    if (root.isEmpty())
        root = HALVEX_SOURCE_DIR;
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = '\0';
    std::vector<QByteArray> command{root + "/tests/support/" + script, n > 0 ? QByteArray(self) : QByteArray(argv[0])};
    for (int i = 1; i < argc; ++i)
        command.emplace_back(argv[i]);
    return command;
}

inline std::vector<char *> argvOf(std::vector<QByteArray> &command)
{
    std::vector<char *> args;
    for (QByteArray &part : command)
        args.push_back(part.data());
    args.push_back(nullptr);
    return args;
}

// Re-runs this program under tests/support/cupsd-fixture (a private cupsd of its own with a
// capture backend) unless the variable is set, that is, unless it already runs under one.
inline void underCupsdFixture(int argc, char **argv, const char *unlessSet = "HALVEX_CUPS_CAPTURE_DIR")
{
    if (!qEnvironmentVariableIsEmpty(unlessSet))
        return;
    std::vector<QByteArray> command = commandUnder("cupsd-fixture", argc, argv);
    std::vector<char *> args = argvOf(command);
    execv(args[0], args.data());
    std::perror("cannot run cupsd-fixture");
    std::exit(1);
}

// Runs this program again under tests/support/<script> as a child and waits for it; answers
// its exit status, or none when the script could not provide what it is for (exit 77).
inline std::optional<int> runUnder(const char *script, int argc, char **argv)
{
    std::vector<QByteArray> command = commandUnder(script, argc, argv);
    std::vector<char *> args = argvOf(command);
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        ::execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        return std::nullopt;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// For the benchmarks that start the real program beside ippeveprinter: runs this program again
// inside a private Avahi namespace and there next to a private cupsd. Answers the exit status
// to end with, or none once this is the run inside both.
inline std::optional<int> runInsideAvahiAndCupsd(int argc, char **argv)
{
    if (!qEnvironmentVariableIsSet("HALVEX_AVAHI_NS")) {
        const std::optional<int> status = runUnder("avahi-ns", argc, argv);
        if (status)
            return status;
        std::printf("no network namespace here: cannot run both programs with their announcements\n");
        return 0;
    }
    if (!qEnvironmentVariableIsSet("HALVEX_CUPSD_PID"))
        return runUnder("cupsd-fixture", argc, argv).value_or(1);
    return std::nullopt;
}

// Sends standard error to /dev/null (the IPP layers log every request); answers a copy of the
// old one, for restoreStderr.
inline int silenceStderr()
{
    std::fflush(stderr);
    const int saved = ::dup(2);
    if (std::FILE *null = std::fopen("/dev/null", "w")) {
        ::dup2(::fileno(null), 2);
        std::fclose(null);
    }
    return saved;
}

inline void restoreStderr(int saved)
{
    ::dup2(saved, 2);
}

// The median of a benchmark's rounds; a failed round, marked by a negative figure, is left out
// (-1 when no round succeeded).
inline double median(std::vector<double> values)
{
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return v < 0; }), values.end());
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace halvex::bench
