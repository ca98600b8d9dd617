#include "platform/log.h"
#include "platform/log_detail.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QPointer>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace halvex::log {
namespace {

Sink &sink()
{
    static Sink s;
    return s;
}

// Standard error is written once per event-loop turn rather than once per line: a busy station
// logs a line for every request, and each line was a write of its own. Lines from the event
// loop's thread while its loop runs stay in standard error's buffer until the loop next goes
// to wait (or the buffer fills); every other line, and every error, goes out at once with what
// was kept before it, so the order of the lines holds. A process ended by a signal (SIGTERM,
// an abort, a crash) writes what was kept before it ends; exit() flushes anyway. Only SIGKILL
// or a power cut loses lines, those of the turn it cut short.
class TurnBatch
{
public:
    // Whether a line written now on this thread may wait for the end of the turn.
    static bool mayWait()
    {
#if defined(__GLIBC__)
        QCoreApplication *app = QCoreApplication::instance();
        if (!app)
            return false;
        QThread *thread = QThread::currentThread();
        if (thread != app->thread() || thread->loopLevel() == 0)
            return false;
        QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance(thread);
        if (!dispatcher)
            return false;
        static QPointer<QAbstractEventDispatcher> watched;
        if (dispatcher != watched) {
            start();
            watched = dispatcher;
            QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, dispatcher,
                             [] { std::fflush(stderr); });
        }
        return true;
#else
        return false;
#endif
    }

private:
#if defined(__GLIBC__)
    static void start()
    {
        static bool started = false;
        if (started)
            return;
        started = true;
        static char buffer[64 * 1024];
        std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
        for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE}) {
            struct sigaction old {};
            // A handler someone installed stays theirs.
            if (::sigaction(signal, nullptr, &old) != 0 || old.sa_handler != SIG_DFL || (old.sa_flags & SA_SIGINFO))
                continue;
            struct sigaction action {};
            action.sa_handler = &writeKeptAndEnd;
            sigemptyset(&action.sa_mask);
            ::sigaction(signal, &action, nullptr);
        }
    }

    // The lines standard error still holds, written with nothing but write(); then the
    // signal's own ending.
    static void writeKeptAndEnd(int signal)
    {
        const char *from = stderr->_IO_write_base;
        const char *const to = stderr->_IO_write_ptr;
        while (from && from < to) {
            const ssize_t n = ::write(STDERR_FILENO, from, size_t(to - from));
            if (n <= 0)
                break;
            from += n;
        }
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
        ::raise(signal);
    }
#endif
};

void writeOut(const QByteArray &out, bool urgent)
{
    // Asked first: the first line that may wait sets standard error's buffer up.
    const bool mayWait = !urgent && TurnBatch::mayWait();
    std::fwrite(out.constData(), 1, size_t(out.size()), stderr);
    if (!mayWait)
        std::fflush(stderr);
}

bool detailOnStderr()
{
    static const bool on = !qEnvironmentVariableIsEmpty("HALVEX_LOG_DETAIL");
    return on;
}

void emitLine(Level level, const QString &origin, const QString &message)
{
    QByteArray out;
    if (!origin.isEmpty())
        out = origin.toUtf8() + ": ";
    out += message.toUtf8();
    out += '\n';
    writeOut(out, level == Level::error);
    if (auto &s = sink())
        s(Line{level, origin, message});
}

} // namespace

void debug(const QString &line) { emitLine(Level::debug, {}, line); }
void detail(const QString &line)
{
    if (detailOnStderr()) {
        writeOut(line.toUtf8() + '\n', false);
    }
    if (auto &s = sink())
        s(Line{Level::debug, detailOrigin(), line});
}
QString detailOrigin() { return QStringLiteral("detail"); }
bool detailWanted() { return detailOnStderr() || bool(sink()); }
void info(const QString &message, const QString &origin) { emitLine(Level::info, origin, message); }
void error(const QString &message, const QString &origin) { emitLine(Level::error, origin, message); }

Sink setSink(Sink s)
{
    Sink previous = std::move(sink());
    sink() = std::move(s);
    return previous;
}

ScopedLogCapture::ScopedLogCapture()
{
    m_previous = setSink([this](const Line &line) {
        m_lines.append(line);
        if (m_previous)
            m_previous(line);
    });
}

ScopedLogCapture::~ScopedLogCapture() { setSink(std::move(m_previous)); }

bool ScopedLogCapture::contains(const QString &text) const
{
    for (const auto &l : m_lines)
        if (l.message.contains(text))
            return true;
    return false;
}

QString ScopedLogCapture::text() const
{
    QStringList all;
    for (const auto &l : m_lines)
        all << l.message;
    return all.join(QLatin1Char('\n'));
}

} // namespace halvex::log
