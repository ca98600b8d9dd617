// Start-up: the time from exec to the first answer of a Get-Printer-Attributes, for the
// real halvex program (an emulated printer of its photo printer) against CUPS's
// ippeveprinter started the same way. Also prints when halvex's port first accepts a
// connection and when its DNS-SD announcements are done, so the answer can be seen to come
// before the announcements.
//
// The program runs itself inside tests/support/avahi-ns (a private network namespace with
// its own avahi-daemon, so both programs really announce, on that namespace's loopback
// only) and there next to a private cupsd (tests/support/cupsd-fixture).
//
//   bench_startup_first_answer [rounds]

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
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace halvex::test;

namespace {

int connectTo(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A successful Get-Printer-Attributes answer on the connection (status 0 in the IPP reply).
bool answers(int fd, const QByteArray &message)
{
    if (::send(fd, message.constData(), size_t(message.size()), MSG_NOSIGNAL) != message.size())
        return false;
    // Read until the whole body is in: ippeveprinter keeps the connection open whatever
    // the request says.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    QByteArray reply;
    char buffer[8192];
    for (;;) {
        const qsizetype headEnd = reply.indexOf("\r\n\r\n");
        if (headEnd >= 0) {
            const QByteArray head = reply.left(headEnd).toLower();
            const qsizetype at = head.indexOf("content-length:");
            if (at >= 0) {
                const qsizetype eol = head.indexOf("\r\n", at);
                const qsizetype length = head.mid(at + 15, eol < 0 ? -1 : eol - at - 15).trimmed().toLongLong();
                if (reply.size() >= headEnd + 4 + length)
                    break;
            }
        }
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0)
            break;
        reply.append(buffer, n);
    }
    const qsizetype end = reply.indexOf("\r\n\r\n");
    if (!reply.startsWith("HTTP/1.1 200") || end < 0)
        return false;
    qsizetype body = end + 4;
    // A chunked body starts with the size line of its first chunk.
    if (reply.left(end).toLower().contains("transfer-encoding: chunked")) {
        const qsizetype line = reply.indexOf("\r\n", body);
        if (line < 0)
            return false;
        body = line + 2;
    }
    // The IPP reply: version, then the status code, 0 for successful-ok.
    return reply.size() >= body + 4 && reply[body + 2] == 0 && reply[body + 3] == 0;
}

struct Round {
    double bound = -1;      // ms from exec until the port accepted a connection
    double answered = -1;   // ms until the first successful Get-Printer-Attributes
    double announced = -1;  // ms until the last announcement was reported done (halvex only)
};

// Polls every millisecond until the program answers; gives up after 30 s or when it ended.
Round waitForFirstAnswer(const std::function<bool()> &running, quint16 port, const QString &path,
                         const QElapsedTimer &since, const QString &log = {})
{
    Round round;
    const QByteArray message = getPrinterAttributesRequest(port, path);
    while (since.elapsed() < 30000 && running()) {
        const int fd = connectTo(port);
        if (fd >= 0) {
            if (round.bound < 0)
                round.bound = double(since.nsecsElapsed()) / 1e6;
            const bool ok = answers(fd, message);
            ::close(fd);
            if (ok) {
                round.answered = double(since.nsecsElapsed()) / 1e6;
                break;
            }
        }
        QThread::usleep(1000);
    }
    // The announcements, as the program's log reports them: the web service and one per
    // emulated printer.
    while (!log.isEmpty() && since.elapsed() < 30000 && running()) {
        QFile f(log);
        const QByteArray text = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        const qsizetype printers = text.count("[IppRegistry] Added virtual printer");
        if (printers > 0 && text.count("[IppAdvertiser] Advertising") >= printers
            && (text.contains("mDNS service registered") || text.contains("Failed to register mDNS service"))) {
            round.announced = double(since.nsecsElapsed()) / 1e6;
            break;
        }
        QThread::usleep(2000);
    }
    return round;
}

Round startHalvex(const QString &root, int n)
{
    const QString home = root + QStringLiteral("/halvex-%1").arg(n);
    const quint16 port = freePort();
    writeDatabaseFile(programDataFolder(home), {{"settings", "server_port", QByteArray::number(port)},
                                                {"settings", "selectedPrinter", "\"halvex_photo\""}});
    // The runtime folder on tmpfs, as a login session's is: the single-instance lock there is
    // synced on start, which on the temporary folder's disk would wait for the disk.
    QTemporaryDir runtime(QStringLiteral("/dev/shm/halvex-bench-run-XXXXXX"));
    QProcessEnvironment environment = programEnvironment(home);
    if (runtime.isValid())
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    HalvexProgram program;
    program.start(home, environment);
    const Round round = waitForFirstAnswer([&] { return program.isRunning(); }, port,
                                           QStringLiteral("/ipp/print/w288h432-normal"), program.sinceStart(),
                                           home + QStringLiteral("/halvex.log"));
    program.stop();
    return round;
}

Round startIppeveprinter(const QString &root, int n)
{
    const QString spool = root + QStringLiteral("/eve-%1").arg(n);
    QDir().mkpath(spool);
    const quint16 port = freePort();
    QProcess program;
    program.setStandardOutputFile(QProcess::nullDevice());
    program.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer since;
    since.start();
    program.start(QStandardPaths::findExecutable(QStringLiteral("ippeveprinter"),
                                                 {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")}),
                  {"-p", QString::number(port), "-d", spool, "-f", "image/jpeg,image/urf", "-k",
                   QStringLiteral("Bench Start %1").arg(n)});
    const Round round = waitForFirstAnswer([&] { return program.state() != QProcess::NotRunning; }, port,
                                           QStringLiteral("/ipp/print"), since);
    stopProcess(program);
    return round;
}

using halvex::bench::median;

} // namespace

int main(int argc, char **argv)
{
    if (const std::optional<int> status = halvex::bench::runInsideAvahiAndCupsd(argc, argv))
        return *status;

    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    QTemporaryDir root;

    // One photo printer, chosen at start-up.
    QProcess::execute(QStringLiteral("lpadmin"), {QStringLiteral("-x"), QStringLiteral("halvex_hires")});

    std::vector<double> bound, answered, announced, reference;
    for (int n = 0; n < rounds; ++n) {
        const Round ours = startHalvex(root.path(), n);
        const Round theirs = startIppeveprinter(root.path(), n);
        bound.push_back(ours.bound);
        answered.push_back(ours.answered);
        announced.push_back(ours.announced);
        reference.push_back(theirs.answered);
        std::printf("round %d: halvex bound %.0f ms, first answer %.0f ms, announcements done %.0f ms; "
                    "ippeveprinter first answer %.0f ms\n",
                    n + 1, ours.bound, ours.answered, ours.announced, theirs.answered);
        std::fflush(stdout);
    }
    const double ourAnswer = median(answered);
    const double theirAnswer = median(reference);
    std::printf("median of %d: halvex bound %.0f ms, first answer %.0f ms, announcements done %.0f ms\n", rounds,
                median(bound), ourAnswer, median(announced));
    std::printf("              ippeveprinter first answer %.0f ms\n", theirAnswer);
    if (ourAnswer > 0 && theirAnswer > 0)
        std::printf("ratio %.1fx (halvex first answer / ippeveprinter first answer)\n", ourAnswer / theirAnswer);
    const double done = median(announced);
    if (ourAnswer > 0 && done > 0)
        std::printf("first answer %s the announcements finished\n", ourAnswer < done ? "came before" : "came AFTER");
    return ourAnswer > 0 ? 0 : 1;
}
