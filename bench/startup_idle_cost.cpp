// At rest: what the real halvex program costs while nothing happens, headless (no display,
// so no interface), next to a private cupsd with one photo printer and inside a private
// Avahi namespace, against CUPS's ippeveprinter started the same way. After the first IPP
// answer each program is left to settle, then watched for a window of seconds:
//   - CPU: user + system time of the whole process over the window, as a share of one core;
//   - wake-ups: voluntary context switches of all its threads over the window (each one is
//     a sleep that something ended: a timer, a socket, another thread);
//   - memory at the end: resident, proportional and private (smaps_rollup).
//
//   bench_startup_idle_cost [window-seconds [settle-seconds]]     (60 and 20 by default)

#include "bench_support.h"
#include "halvex_program.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <unistd.h>

using namespace halvex::test;

namespace {

// CPU time of the whole process (its ended threads included), in clock ticks.
long long cpuTicks(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = f.readAll();
    // The command name may hold blanks: the fields are counted after its closing parenthesis.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 12 ? fields[11].toLongLong() + fields[12].toLongLong() : -1;
}

// Voluntary context switches per live thread.
std::map<QString, long long> voluntarySwitches(qint64 pid)
{
    std::map<QString, long long> perThread;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &tid : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(tasks + QLatin1Char('/') + tid + QStringLiteral("/status"));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : f.readAll().split('\n'))
            if (line.startsWith("voluntary_ctxt_switches:"))
                perThread[tid] = line.mid(24).trimmed().toLongLong();
    }
    return perThread;
}

// One member of smaps_rollup, in kB.
long long rollup(qint64 pid, const QByteArray &name)
{
    QFile f(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(name + ':'))
            return line.mid(name.size() + 1).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

struct AtRest {
    double cpuPercent = -1;
    double wakeupsPerSecond = -1;
    int threads = 0;
    int threadsEnded = 0;  // their switches in the window are not counted
    long long rssKb = -1, pssKb = -1, privateKb = -1;
};

AtRest watch(qint64 pid, int windowSeconds)
{
    AtRest rest;
    const long long ticks0 = cpuTicks(pid);
    const auto switches0 = voluntarySwitches(pid);
    QElapsedTimer clock;
    clock.start();
    QThread::sleep(windowSeconds);
    const long long ticks1 = cpuTicks(pid);
    const auto switches1 = voluntarySwitches(pid);
    const double seconds = double(clock.nsecsElapsed()) / 1e9;
    if (ticks0 < 0 || ticks1 < 0)
        return rest;
    rest.cpuPercent = double(ticks1 - ticks0) / double(::sysconf(_SC_CLK_TCK)) / seconds * 100.0;
    long long woken = 0;
    for (const auto &[tid, count] : switches1) {
        const auto before = switches0.find(tid);
        woken += count - (before == switches0.end() ? 0 : before->second);
    }
    for (const auto &[tid, count] : switches0)
        rest.threadsEnded += switches1.count(tid) ? 0 : 1;
    rest.wakeupsPerSecond = double(woken) / seconds;
    rest.threads = int(switches1.size());
    rest.rssKb = rollup(pid, "Rss");
    rest.pssKb = rollup(pid, "Pss");
    rest.privateKb = rollup(pid, "Private_Clean") + rollup(pid, "Private_Dirty");
    return rest;
}

// Polls until the program answers a Get-Printer-Attributes (or 60 s passed).
bool waitForAnswer(const std::function<bool()> &running, quint16 port, const QString &path)
{
    QElapsedTimer since;
    since.start();
    while (since.elapsed() < 60000 && running()) {
        if (!printerAttributes(port, path, 2000).isEmpty())
            return true;
        QThread::msleep(50);
    }
    return false;
}

void print(const char *who, const AtRest &rest)
{
    std::printf("%-14s CPU %.3f %% of a core, %.2f wake-ups/s (%d threads, %d ended in the window), "
                "RSS %.1f MB, PSS %.1f MB, private %.1f MB\n",
                who, rest.cpuPercent, rest.wakeupsPerSecond, rest.threads, rest.threadsEnded, double(rest.rssKb) / 1024,
                double(rest.pssKb) / 1024, double(rest.privateKb) / 1024);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    if (const std::optional<int> status = halvex::bench::runInsideAvahiAndCupsd(argc, argv))
        return *status;

    QCoreApplication app(argc, argv);
    const int window = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;
    const int settle = argc > 2 ? std::max(0, std::atoi(argv[2])) : 20;
    QTemporaryDir root;
    // One photo printer, chosen at start-up.
    QProcess::execute(QStringLiteral("lpadmin"), {QStringLiteral("-x"), QStringLiteral("halvex_hires")});
    std::printf("each program: first IPP answer, %d s to settle, then %d s watched\n", settle, window);

    AtRest ours;
    {
        const QString home = root.path() + QStringLiteral("/halvex");
        const quint16 port = freePort();
        writeDatabaseFile(programDataFolder(home), {{"settings", "server_port", QByteArray::number(port)},
                                                    {"settings", "selectedPrinter", "\"halvex_photo\""}});
        HalvexProgram program;
        program.start(home, programEnvironment(home));
        if (!waitForAnswer([&] { return program.isRunning(); }, port, QStringLiteral("/ipp/print/w288h432-normal"))) {
            std::printf("halvex never answered:\n%s\n", program.log().right(4000).constData());
            return 1;
        }
        QThread::sleep(settle);
        ours = watch(program.processId(), window);
        print("halvex", ours);
        program.stop();
    }

    AtRest theirs;
    {
        const QString spool = root.path() + QStringLiteral("/eve");
        QDir().mkpath(spool);
        const quint16 port = freePort();
        QProcess program;
        program.setStandardOutputFile(QProcess::nullDevice());
        program.setStandardErrorFile(QProcess::nullDevice());
        program.start(QStandardPaths::findExecutable(QStringLiteral("ippeveprinter"),
                                                     {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")}),
                      {"-p", QString::number(port), "-d", spool, "-f", "image/jpeg,image/urf", "-k",
                       QStringLiteral("Bench Idle")});
        if (waitForAnswer([&] { return program.state() != QProcess::NotRunning; }, port, QStringLiteral("/ipp/print"))) {
            QThread::sleep(settle);
            theirs = watch(program.processId(), window);
            print("ippeveprinter", theirs);
        } else {
            std::printf("ippeveprinter never answered\n");
        }
        stopProcess(program);
    }

    std::printf("halvex at rest: %.3f %% of a core (target 0.1), %.2f wake-ups/s (target 2), RSS %.1f MB (target 80)\n",
                ours.cpuPercent, ours.wakeupsPerSecond, double(ours.rssKb) / 1024);
    if (theirs.wakeupsPerSecond > 0)
        std::printf("against ippeveprinter: CPU %.1fx, wake-ups %.1fx, RSS %.1fx\n",
                    theirs.cpuPercent > 0 ? ours.cpuPercent / theirs.cpuPercent : 0.0,
                    ours.wakeupsPerSecond / theirs.wakeupsPerSecond, double(ours.rssKb) / double(theirs.rssKb));
    return ours.cpuPercent >= 0 ? 0 : 1;
}
