// How log lines reach standard error: lines of one event-loop turn go out together when the
// loop next waits, in the order they were written whichever thread wrote them, lines outside a
// running loop at once, and a process ended by a signal still writes what it kept.
#include "platform/log.h"

#include <QEventLoop>
#include <QFile>
#include <QTemporaryFile>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <unistd.h>

using namespace halvex;

namespace {

// Standard error goes to a file while this lives.
class StderrToFile
{
public:
    StderrToFile()
    {
        m_file.open();
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        ::dup2(m_file.handle(), STDERR_FILENO);
    }
    ~StderrToFile()
    {
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
    }
    // What reached the file so far.
    [[nodiscard]] QByteArray written() const
    {
        QFile f(m_file.fileName());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

private:
    QTemporaryFile m_file;
    int m_saved = -1;
};

// Runs `work` inside one turn of a running event loop, then lets the loop wait once.
template <typename Work>
void inOneTurn(Work work)
{
    QEventLoop loop;
    QTimer::singleShot(0, &loop, [&] {
        work();
        // A later turn: the loop waits for this timer first.
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
    });
    loop.exec();
}

TEST(LogOutput, LinesOutsideARunningLoopGoOutAtOnce)
{
    StderrToFile output;
    log::debug(QStringLiteral("[test] before any loop"));
    EXPECT_EQ(output.written(), "[test] before any loop\n");
}

TEST(LogOutput, LinesOfATurnAreWrittenInOrderOnceTheLoopWaits)
{
    StderrToFile output;
    QByteArray afterTheTurn;
    QEventLoop loop;
    QTimer::singleShot(0, &loop, [&] {
        log::debug(QStringLiteral("[test] first, from the loop"));
        // Another thread's line goes out at once, after what the loop's thread wrote before it.
        QThread *other = QThread::create([] { log::info(QStringLiteral("second, from another thread"), QStringLiteral("pool")); });
        other->start();
        other->wait();
        delete other;
        log::debug(QStringLiteral("[test] third, from the loop"));
        log::error(QStringLiteral("fourth, an error"));
        log::debug(QStringLiteral("[test] fifth, from the loop"));
        QTimer::singleShot(20, &loop, [&] {
            afterTheTurn = output.written();
            loop.quit();
        });
    });
    loop.exec();
    EXPECT_EQ(afterTheTurn, "[test] first, from the loop\n"
                            "pool: second, from another thread\n"
                            "[test] third, from the loop\n"
                            "fourth, an error\n"
                            "[test] fifth, from the loop\n");
}

TEST(LogOutput, ALineKeptForTheTurnsEndIsWrittenWhenASignalEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const int signal : {SIGTERM, SIGABRT, SIGSEGV}) {
        SCOPED_TRACE(signal);
        EXPECT_EXIT(inOneTurn([signal] {
                        log::debug(QStringLiteral("[test] written just before the end"));
                        ::raise(signal);
                    }),
                    ::testing::KilledBySignal(signal), "written just before the end");
    }
}

} // namespace
