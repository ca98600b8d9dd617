#include "ipp/ipp_advertiser.h"

#include "platform/log.h"

#include <QStandardPaths>
#include <QTimer>
#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorotimer.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <sys/prctl.h>
#include <unistd.h>

namespace halvex {
namespace {

const QString kServiceType = QStringLiteral("_ipp._tcp");
const QString kDnsSdServiceType = QStringLiteral("_ipp._tcp,_universal");
const QString kAvahiSubtype = QStringLiteral("_universal._sub._ipp._tcp");

// avahi-publish's report that the service stands, e.g. "Established under name 'Photo 4x6'".
bool isToolProgressReport(const QString &line)
{
    return line.startsWith(QLatin1String("Established under name"));
}

} // namespace

IppAdvertiser::IppAdvertiser(QObject *parent, std::chrono::milliseconds settle)
    : QObject(parent)
    , m_settle(settle)
{
}

IppAdvertiser::~IppAdvertiser()
{
    // Tools still running (a stopped one that has not ended yet, or one never stopped) end
    // with the advertiser; their exit is no longer reported.
    for (QProcess *p : findChildren<QProcess *>()) {
        p->disconnect(this);
        if (p->state() != QProcess::NotRunning) {
            p->terminate();
            if (!p->waitForFinished(500)) {
                p->kill();
                p->waitForFinished(500);
            }
        }
    }
}

QStringList IppAdvertiser::txtRecord(const QString &name, const QString &resourcePath)
{
    return {
        QStringLiteral("txtvers=1"),
        QStringLiteral("qtotal=1"),
        QStringLiteral("rp=") + resourcePath,
        QStringLiteral("ty=") + name,
        QStringLiteral("pdl=image/urf,image/jpeg,image/png,application/octet-stream"),
        QStringLiteral("printer-state=3"),
        QStringLiteral("URF=SRGB24,W8,CP1,PQ3-4-5,RS300,IS1,MT1-2-3-8-11,OB10,DM1"),
        QStringLiteral("Color=T"),
        QStringLiteral("Duplex=F"),
        QStringLiteral("printer-type=0x809016"),
        QStringLiteral("product=(") + name + QLatin1Char(')'),
        QStringLiteral("Transparent=T"),
        QStringLiteral("Binary=T"),
    };
}

QStringList IppAdvertiser::dnsSdArguments(const QString &name, int port, const QString &resourcePath)
{
    return QStringList{QStringLiteral("-R"), name, kDnsSdServiceType, QStringLiteral("."), QString::number(port)}
        + txtRecord(name, resourcePath);
}

QStringList IppAdvertiser::avahiArguments(const QString &name, int port, const QString &resourcePath)
{
    // "--no-fail": when the daemon restarts, the tool waits for it and announces again.
    // "--" keeps a name that begins with "-" from being read as an option.
    return QStringList{QStringLiteral("-s"), QStringLiteral("--no-fail"), QStringLiteral("--subtype=") + kAvahiSubtype,
                       QStringLiteral("--"), name, kServiceType, QString::number(port)}
        + txtRecord(name, resourcePath);
}

QCoro::Task<void> IppAdvertiser::start(QString name, int port, QString resourcePath)
{
    QPointer<IppAdvertiser> self(this);
    co_await stop();
    if (!self)
        co_return;

    try {
        QString tool = QStandardPaths::findExecutable(QStringLiteral("dns-sd"));
        QStringList arguments;
        if (!tool.isEmpty()) {
            arguments = dnsSdArguments(name, port, resourcePath);
        } else {
            tool = QStandardPaths::findExecutable(QStringLiteral("avahi-publish"));
            if (tool.isEmpty())
                throw std::runtime_error("neither dns-sd nor avahi-publish was found on the search path");
            arguments = avahiArguments(name, port, resourcePath);
        }
        const QString toolName = tool.section(QLatin1Char('/'), -1);

        auto *process = new QProcess(this);
        process->setProgram(tool);
        process->setArguments(arguments);
        // The announcement must not outlive us, even when we are killed: the tool is sent
        // SIGTERM (and withdraws it) the moment this process ends.
        const pid_t parent = ::getpid();
        process->setChildProcessModifier([parent] {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent)
                ::_exit(0);  // we ended before the tool was told to follow us
        });
        connect(process, &QProcess::readyReadStandardOutput, this, [process]() {
            log::debug(QStringLiteral("[IppAdvertiser] ") + QString::fromUtf8(process->readAllStandardOutput()).trimmed());
        });
        connect(process, &QProcess::readyReadStandardError, this, [process]() {
            // avahi-publish reports its normal progress on standard error too: each line is
            // an error only when it is not one of those reports.
            const QStringList lines = QString::fromUtf8(process->readAllStandardError()).split(QLatin1Char('\n'));
            for (QString line : lines) {
                line = line.trimmed();
                if (line.isEmpty())
                    continue;
                if (isToolProgressReport(line))
                    log::debug(QStringLiteral("[IppAdvertiser] ") + line);
                else
                    log::debug(QStringLiteral("[IppAdvertiser] ERROR: ") + line);
            }
        });
        connect(process, &QProcess::finished, this, [this, process, toolName](int exitCode, QProcess::ExitStatus status) {
            // A tool ended by a signal reports the negative signal number.
            const int code = status == QProcess::CrashExit ? -exitCode : exitCode;
            if (code != 0) {
                log::debug(QStringLiteral("[IppAdvertiser] %1 exited with code %2").arg(toolName).arg(code));
                if (m_process == process)
                    m_process = nullptr;
            }
            if (m_process != process)
                process->deleteLater();
        });
        m_process = process;
        const bool started = co_await qCoro(process).start();
        if (!self)
            co_return;
        if (!started) {
            const QString error = process->errorString();
            if (m_process == process)
                m_process = nullptr;
            process->deleteLater();
            throw std::runtime_error(error.toStdString());
        }

        co_await QCoro::sleepFor(m_settle);
        if (!self)
            co_return;
        if (m_process)
            log::debug(QStringLiteral("[IppAdvertiser] Advertising \"%1%2\" on port %3")
                           .arg(name, QStringLiteral("._ipp._tcp,_universal"))
                           .arg(port));
    } catch (const std::exception &e) {
        log::debug(QStringLiteral("[IppAdvertiser] Failed to start advertising: ") + QString::fromUtf8(e.what()));
        if (self)
            m_process = nullptr;
    }
}

QCoro::Task<void> IppAdvertiser::stop()
{
    QProcess *process = m_process;
    if (!process)
        co_return;
    m_process = nullptr;
    const qint64 pid = process->processId();
    if (pid > 0 && ::kill(pid_t(pid), SIGTERM) != 0)
        log::debug(QStringLiteral("[IppAdvertiser] Error stopping: ") + QString::fromLocal8Bit(std::strerror(errno)));
    else
        log::debug(QStringLiteral("[IppAdvertiser] Stopped advertising"));
    if (process->state() == QProcess::NotRunning)
        process->deleteLater();
    co_return;
}

} // namespace halvex
