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

namespace {

// Runs this program again under the wrapper script; answers the child's exit status, or
// none when the wrapper could not provide what it is for (exit 77).
std::optional<int> reexecUnder(const char *script, int argc, char **argv)
{
    const QByteArray wrapper = QByteArray(HALVEX_SOURCE_DIR) + "/tests/support/" + script;
    std::vector<char *> args{const_cast<char *>(wrapper.constData())};
    for (int i = 0; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        ::execv(wrapper.constData(), args.data());
        _exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        return std::nullopt;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

quint16 freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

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

QByteArray request(quint16 port, const QByteArray &path)
{
    const QByteArray uri = "ipp://127.0.0.1:" + QByteArray::number(port) + path;
    QByteArray body = QByteArray::fromHex("0101000b0000000101");
    const auto attribute = [&body](char tag, const QByteArray &name, const QByteArray &value) {
        body.append(tag);
        body.append(char(name.size() >> 8)).append(char(name.size() & 0xFF)).append(name);
        body.append(char(value.size() >> 8)).append(char(value.size() & 0xFF)).append(value);
    };
    attribute('\x47', "attributes-charset", "utf-8");
    attribute('\x48', "attributes-natural-language", "en");
    attribute('\x45', "printer-uri", uri);
    body.append('\x03');
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
           + "\r\nContent-Type: application/ipp\r\nContent-Length: " + QByteArray::number(body.size())
           + "\r\nConnection: close\r\n\r\n" + body;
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

// Polls every millisecond until the program answers; gives up after 30 s.
Round waitForFirstAnswer(QProcess &program, quint16 port, const QByteArray &path, const QElapsedTimer &since,
                         const QString &log = {})
{
    Round round;
    const QByteArray message = request(port, path);
    while (since.elapsed() < 30000 && program.state() != QProcess::NotRunning) {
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
    while (!log.isEmpty() && since.elapsed() < 30000 && program.state() != QProcess::NotRunning) {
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

void stop(QProcess &program)
{
    if (program.state() == QProcess::NotRunning)
        return;
    program.terminate();
    if (!program.waitForFinished(10000)) {
        program.kill();
        program.waitForFinished(3000);
    }
}

Round startHalvex(const QString &root, int n)
{
    const QString home = root + QStringLiteral("/halvex-%1").arg(n);
    const QString folder = home + QStringLiteral("/home/Documents/pellora");
    QDir().mkpath(folder);
    const quint16 port = freePort();
    QFile db(folder + QStringLiteral("/.halvex.db"));
    db.open(QIODevice::WriteOnly);
    db.write(QStringLiteral("{\"version\":1,\"norvane\":1}\n"
                            "{\"key\":\"server_port\",\"store\":\"settings\",\"value\":%1}\n"
                            "{\"key\":\"selectedPrinter\",\"store\":\"settings\",\"value\":\"halvex_photo\"}\n")
                 .arg(port)
                 .toUtf8());
    db.close();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home + QStringLiteral("/home"));
    for (const auto &[name, dir] : {std::pair{"XDG_CONFIG_HOME", "/config"}, std::pair{"XDG_CACHE_HOME", "/cache"},
                                    std::pair{"XDG_DATA_HOME", "/data"}, std::pair{"XDG_RUNTIME_DIR", "/run"}}) {
        QDir().mkpath(home + QLatin1String(dir));
        env.insert(QLatin1String(name), home + QLatin1String(dir));
    }
    QFile::setPermissions(home + QStringLiteral("/run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HALVEX_CLOUD_URL"), QStringLiteral("http://127.0.0.1:9"));
    env.insert(QStringLiteral("HALVEX_REMOTE_CONFIG_URL"), QStringLiteral("http://127.0.0.1:9/halvex/config.json"));
    env.insert(QStringLiteral("HALVEX_DISCOVERY_INTERFACES"), QString());

    QProcess program;
    program.setProcessEnvironment(env);
    program.setWorkingDirectory(home);
    program.setProcessChannelMode(QProcess::MergedChannels);
    const QString log = home + QStringLiteral("/halvex.log");
    program.setStandardOutputFile(log);
    QElapsedTimer since;
    since.start();
    program.start(QStringLiteral(HALVEX_BINARY_DIR "/bin/halvex"), {});
    const Round round = waitForFirstAnswer(program, port, "/ipp/print/w288h432-normal", since, log);
    stop(program);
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
    const Round round = waitForFirstAnswer(program, port, "/ipp/print", since);
    stop(program);
    return round;
}

double median(std::vector<double> values)
{
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return v < 0; }), values.end());
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    if (!qEnvironmentVariableIsSet("HALVEX_AVAHI_NS")) {
        const std::optional<int> status = reexecUnder("avahi-ns", argc, argv);
        if (status)
            return *status;
        std::printf("no network namespace here: cannot run both programs with their announcements\n");
        return 0;
    }
    if (!qEnvironmentVariableIsSet("HALVEX_CUPSD_PID"))
        return reexecUnder("cupsd-fixture", argc, argv).value_or(1);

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
