#pragma once

// Reading the jobs that the private cupsd of tests/support/cupsd-fixture captured, and
// running CUPS's command-line tools against it. Header-only; link a target that brings
// libcups (halvex_printing does) and run the test under the fixture:
//   halvex_add_test(NAME x SOURCES ... LIBS halvex_printing WRAPPER ${HALVEX_TEST_SCRIPTS}/cupsd-fixture)

#include "support/test_env.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStandardPaths>
#include <QStringList>

#include <cups/cups.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace halvex::test {

// One job as the capture backend received it.
struct CapturedJob {
    int id = 0;
    QString user;
    QString title;
    int copies = 0;
    QMap<QString, QString> options;  // argv[5], parsed as CUPS parses it
    QString contentType;
    QString printer;
    QString dataPath;  // the document exactly as the backend got it

    [[nodiscard]] QByteArray data() const
    {
        QFile f(dataPath);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

// Whether the test runs under the fixture.
inline bool underCupsFixture()
{
    return !qEnvironmentVariableIsEmpty("HALVEX_CUPS_CAPTURE_DIR");
}

inline QString cupsCaptureDir()
{
    return qEnvironmentVariable("HALVEX_CUPS_CAPTURE_DIR");
}

// The folder the capture backend fills for one queue.
inline QString captureDir(const QString &queue)
{
    return cupsCaptureDir() + QLatin1Char('/') + queue;
}

inline QMap<QString, QString> parseCupsOptions(const QByteArray &text)
{
    QMap<QString, QString> result;
    cups_option_t *options = nullptr;
    const int count = cupsParseOptions(text.constData(), 0, &options);
    for (int i = 0; i < count; ++i)
        result.insert(QString::fromUtf8(options[i].name), QString::fromUtf8(options[i].value));
    cupsFreeOptions(count, options);
    return result;
}

// The captured jobs of a queue, by job id.
inline std::vector<CapturedJob> capturedJobs(const QString &queue)
{
    std::vector<CapturedJob> jobs;
    QDir dir(captureDir(queue));
    for (const QString &name : dir.entryList({QStringLiteral("job-*.info")}, QDir::Files)) {
        QFile f(dir.filePath(name));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        CapturedJob job;
        for (const QByteArray &line : f.readAll().split('\n')) {
            const qsizetype eq = line.indexOf('=');
            if (eq < 0)
                continue;
            const QByteArray key = line.left(eq);
            const QByteArray value = line.mid(eq + 1);
            if (key == "job-id")
                job.id = value.toInt();
            else if (key == "user")
                job.user = QString::fromUtf8(value);
            else if (key == "title")
                job.title = QString::fromUtf8(value);
            else if (key == "copies")
                job.copies = value.toInt();
            else if (key == "options")
                job.options = parseCupsOptions(value);
            else if (key == "content-type")
                job.contentType = QString::fromUtf8(value);
            else if (key == "printer")
                job.printer = QString::fromUtf8(value);
        }
        job.dataPath = dir.filePath(QStringLiteral("job-%1.data").arg(job.id));
        jobs.push_back(std::move(job));
    }
    std::sort(jobs.begin(), jobs.end(), [](const CapturedJob &a, const CapturedJob &b) { return a.id < b.id; });
    return jobs;
}

// Waits (spinning the event loop) until the queue has captured at least `count` jobs.
inline std::vector<CapturedJob> waitForCapturedJobs(const QString &queue, size_t count = 1,
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(15))
{
    waitUntil([&] { return capturedJobs(queue).size() >= count; }, timeout);
    return capturedJobs(queue);
}

// Runs a CUPS tool (lpadmin, cupsdisable, lpstat, ...) against the fixture's server.
inline int runCupsTool(const QString &program, const QStringList &arguments, QString *output = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    if (output)
        *output = QString::fromUtf8(process.readAll());
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// Adds an enabled queue that prints to the capture backend, from a fixture PPD file name
// ("halvex-photo.ppd").
inline bool addCupsQueue(const QString &name, const QString &ppdFile)
{
    return runCupsTool(QStringLiteral("lpadmin"),
                       {QStringLiteral("-p"), name, QStringLiteral("-E"), QStringLiteral("-v"),
                        QStringLiteral("capture:") + captureDir(name), QStringLiteral("-P"),
                        qEnvironmentVariable("HALVEX_CUPS_PPD_DIR") + QLatin1Char('/') + ppdFile})
           == 0;
}

inline bool removeCupsQueue(const QString &name)
{
    return runCupsTool(QStringLiteral("lpadmin"), {QStringLiteral("-x"), name}) == 0;
}

// The colour at the middle of each captured job of the queue, in job order (0 for a job
// that doesn't decode): tests that send solid-colour photos read which ones came through.
inline QList<QRgb> capturedCentreColours(const QString &queue)
{
    QList<QRgb> found;
    for (const CapturedJob &job : capturedJobs(queue)) {
        const QImage image = QImage::fromData(job.data());
        found.append(image.isNull() ? 0 : image.pixel(image.width() / 2, image.height() / 2) | 0xFF000000);
    }
    return found;
}

// Runs a CUPS tool named without its folder (lpadmin, lpstat, cupsenable, ...); its exit code.
inline int runCupsCommand(const QString &name, const QStringList &arguments)
{
    return runCupsTool(QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")}),
                       arguments);
}

} // namespace halvex::test
