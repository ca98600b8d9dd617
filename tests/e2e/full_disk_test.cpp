// The real program with its data folder on a small disk of its own (a tmpfs mounted in the
// private mount namespace the test runs in), printing through the station's private cupsd:
// the disk fills in the middle of a burst of Print-Jobs and of settings writes, then has room
// again. Nothing acknowledged is lost, nothing lost is acknowledged. Also: the data folder and
// the database file are its owner's only, job ids keep rising across starts, a start on a
// nearly full disk serves, and settings acknowledged just before a SIGKILL are on disk.

#include "printing/print_fixture.h"
#include "server/web_test_support.h"
#include "support/halvex_program.h"
#include "support/small_disk.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <optional>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace halvex;
using namespace halvex::test;
using namespace std::chrono_literals;
using Json = db::Json;

namespace {

const QString queue = QStringLiteral("halvex_photo");
const QString printerPath = QStringLiteral("/ipp/print/w288h432-normal");

QRgb colourOf(int n)
{
    return qRgb(40 + n % 200, 10 + n / 200, 90);
}

QByteArray photo(int n)
{
    QImage image(300, 450, QImage::Format_RGB32);
    image.fill(colourOf(n));
    return imageBytes(image, "PNG");
}

struct PrintJobAnswer {
    int httpStatus = 0;
    int ippStatus = -1;
    int jobId = 0;
};

// One Print-Job of a picture (a PNG unless told), as a phone sends it.
PrintJobAnswer sendPrintJob(quint16 port, const QByteArray &png, int requestId, const QByteArray &format = "image/png")
{
    const QByteArray uri = QStringLiteral("ipp://127.0.0.1:%1%2").arg(port).arg(printerPath).toUtf8();
    QByteArray body = QByteArray::fromHex("01010002");
    for (int shift = 24; shift >= 0; shift -= 8)
        body.append(char((requestId >> shift) & 0xFF));
    body.append('\x01');
    appendIppAttribute(body, '\x47', "attributes-charset", "utf-8");
    appendIppAttribute(body, '\x48', "attributes-natural-language", "en");
    appendIppAttribute(body, '\x45', "printer-uri", uri);
    appendIppAttribute(body, '\x42', "requesting-user-name", "guest");
    appendIppAttribute(body, '\x49', "document-format", format);
    body.append('\x03');
    body.append(png);
    const HttpResult result = fetch("POST", QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(printerPath),
                                    {{"Content-Type", "application/ipp"}}, body);
    PrintJobAnswer answer;
    answer.httpStatus = result.status;
    if (result.status != 200 || result.body.size() < 8)
        return answer;
    const auto *d = reinterpret_cast<const quint8 *>(result.body.constData());
    answer.ippStatus = (d[2] << 8) | d[3];
    const QByteArray tag("\x21\x00\x06job-id\x00\x04", 11);
    if (const qsizetype at = result.body.indexOf(tag); at >= 0 && at + 15 <= result.body.size()) {
        const auto *v = d + at + 11;
        answer.jobId = int((quint32(v[0]) << 24) | (quint32(v[1]) << 16) | (quint32(v[2]) << 8) | v[3]);
    }
    return answer;
}

unsigned modeOf(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 0777 : 0;
}

QProcessEnvironment stationEnvironment(const QString &home)
{
    QProcessEnvironment env = programEnvironment(home);
    keepOffTheBus(env, true);
    return env;
}

// The centre colour of every captured job of the queue.
QList<QRgb> capturedColours()
{
    QList<QRgb> found;
    for (const CapturedJob &job : capturedJobs(queue)) {
        const QImage image = pngImage(job.data());
        found.append(image.isNull() ? 0 : image.pixel(image.width() / 2, image.height() / 2) | 0xFF000000);
    }
    return found;
}

// The data folder, seeded with the printer, the port and enough stored records that a
// compaction needs far more room than a few appends; its modes as an older version left them.
void seedStation(const QString &data, int webPort)
{
    auto db = await(db::Database::open(data + QStringLiteral("/.halvex.db")));
    await(db->put(QStringLiteral("settings"), QStringLiteral("selectedPrinter"), Json(queue.toStdString())));
    await(db->put(QStringLiteral("settings"), QStringLiteral("server_port"), Json(webPort)));
    await(db->put(QStringLiteral("analytics-padding"), QStringLiteral("x"), Json(std::string(400'000, 'p'))));
    await(db->close());
    ::chmod(QFile::encodeName(data).constData(), 0755);
    ::chmod(QFile::encodeName(data + QStringLiteral("/.halvex.db")).constData(), 0644);
}

} // namespace

TEST(FullDiskStation, NothingAcknowledgedIsLostNothingLostIsAcknowledged)
{
    if (qEnvironmentVariableIsEmpty("HALVEX_CUPS_CAPTURE_DIR"))
        GTEST_SKIP() << "runs only inside tests/support/cupsd-fixture";
    waitForIdleQueue(queue);
    clearCaptured(queue);

    const quint16 webPort = freePort();
    const QString home = freshDir(QStringLiteral("full-disk-home"));
    const QString data = programDataFolder(home);
    QDir().mkpath(data);
    ASSERT_TRUE(mountSmallDisk(data, QStringLiteral("24m"))) << "needs a private mount namespace (unshare -m)";
    seedStation(data, webPort);
    const QString filler = data + QStringLiteral("/filler");
    const QString api = QStringLiteral("http://127.0.0.1:%1/api").arg(webPort);

    HalvexProgram halvex;
    int runs = 0;
    const auto start = [&] { halvex.start(home, stationEnvironment(home), QStringLiteral("halvex-%1.log").arg(++runs)); };
    const auto log = [&] { return halvex.log().right(6000).toStdString(); };
    start();
    ASSERT_TRUE(waitUntil([&] { return printerAttributes(webPort, printerPath, 3000).contains("w288h432-normal"); }, 40s))
        << log();

    // Only the owner reads the data folder and the database (which holds the web PIN).
    EXPECT_EQ(modeOf(data), 0700u);
    EXPECT_EQ(modeOf(data + QStringLiteral("/.halvex.db")), 0600u);

    QList<int> acknowledged;  // photo numbers answered successful-ok
    QList<int> refused;
    QList<int> ids;
    int n = 0;
    const auto send = [&] {
        const PrintJobAnswer answer = sendPrintJob(webPort, photo(n), n + 1);
        EXPECT_EQ(answer.httpStatus, 200) << "job " << n;
        if (answer.ippStatus == 0) {
            acknowledged.append(n);
            EXPECT_GT(answer.jobId, 0);
            ids.append(answer.jobId);
        } else {
            // Not kept, so not accepted: the client is told to try again later.
            EXPECT_EQ(answer.ippStatus, 0x0507) << "job " << n;
            refused.append(n);
        }
        ++n;
    };
    for (int i = 0; i < 3; ++i)
        send();
    ASSERT_EQ(acknowledged.size(), 3) << log();

    // The disk fills while the jobs keep coming.
    QProcess dd;
    dd.start(QStringLiteral("dd"), {QStringLiteral("if=/dev/zero"), QStringLiteral("of=") + filler, QStringLiteral("bs=64k")});
    ASSERT_TRUE(dd.waitForStarted());
    while (dd.state() != QProcess::NotRunning)
        send();
    // (What jobs under way freed meanwhile is taken too.)
    fillDisk(data + QStringLiteral("/filler-2"), 0);
    const int refusedBefore = int(refused.size());
    for (int i = 0; i < 5; ++i)
        send();
    // A job on the full disk is refused; one that still found room prints (checked below).
    EXPECT_GT(refused.size(), refusedBefore) << "no job was refused on a full disk";

    // Settings on the full disk: each answer tells what the station holds.
    bool autoprint = true;  // the default
    int settingsRefused = 0;
    for (int i = 0; i < 300 && settingsRefused < 2; ++i) {
        const bool wanted = !autoprint;
        const HttpResult put = fetch("PUT", api + QStringLiteral("/settings/autoprint"), {{"Content-Type", "application/json"}},
                                     QByteArray::fromStdString(Json{{"enabled", wanted}}.dump()));
        ASSERT_TRUE(put.status == 200 || put.status == 500) << put.status;
        if (put.status == 200) {
            autoprint = wanted;
        } else {
            ++settingsRefused;
            EXPECT_TRUE(put.body.contains("Not saved")) << put.body.toStdString();
        }
        const HttpResult get = fetch("GET", api + QStringLiteral("/settings/autoprint"));
        EXPECT_EQ(get.json()["autoprint"], autoprint) << "write " << i;
    }
    EXPECT_GT(settingsRefused, 0);

    // Room again: the station takes jobs, and what it acknowledged before prints.
    ASSERT_TRUE(QFile::remove(filler));
    ASSERT_TRUE(QFile::remove(data + QStringLiteral("/filler-2")));
    for (int i = 0; i < 3; ++i)
        send();
    for (int i = n - 3; i < n; ++i)
        EXPECT_TRUE(acknowledged.contains(i)) << "job " << i << " refused with room on the disk";
    EXPECT_EQ(fetch("PUT", api + QStringLiteral("/settings/autoprint"), {{"Content-Type", "application/json"}},
                    QByteArray::fromStdString(Json{{"enabled", !autoprint}}.dump())).status, 200);
    autoprint = !autoprint;

    const auto allPrinted = [&] {
        const QList<QRgb> found = capturedColours();
        return std::all_of(acknowledged.begin(), acknowledged.end(), [&](int j) { return found.contains(colourOf(j)); });
    };
    EXPECT_TRUE(waitUntil(allPrinted, 120s)) << log();
    QTest::qWait(2000);
    const QList<QRgb> found = capturedColours();
    for (const int j : std::as_const(acknowledged))
        EXPECT_EQ(found.count(colourOf(j)), 1) << "photo " << j;
    for (const int j : std::as_const(refused))
        EXPECT_EQ(found.count(colourOf(j)), 0) << "refused photo " << j << " printed";

    // Job ids keep rising across a start.
    halvex.stop();
    EXPECT_EQ(storeRecords(data + QStringLiteral("/.halvex.db"), "settings")["autoprint"], autoprint);
    start();
    ASSERT_TRUE(waitUntil([&] { return printerAttributes(webPort, printerPath, 3000).contains("w288h432-normal"); }, 40s))
        << log();
    const PrintJobAnswer after = sendPrintJob(webPort, photo(n), n + 1);
    ++n;
    ASSERT_EQ(after.ippStatus, 0) << log();
    EXPECT_GT(after.jobId, *std::max_element(ids.begin(), ids.end()));

    // A start on a nearly full disk opens the store and serves, and says that space is short.
    halvex.stop();
    fillDisk(filler, 16384);
    start();
    EXPECT_TRUE(waitUntil([&] { return printerAttributes(webPort, printerPath, 3000).contains("w288h432-normal"); }, 40s))
        << log();
    EXPECT_EQ(fetch("GET", api + QStringLiteral("/settings/autoprint")).json()["autoprint"], autoprint);
    EXPECT_TRUE(halvex.log().contains("Disk space is short")) << log();
    halvex.stop();
}

// The disk fills in the middle of a burst, right after some jobs were acknowledged, and has
// room again a few seconds later: the acknowledged jobs then are at every step of their road
// (storing the photo, writing the file handed to CUPS, which no longer fits) and each waits
// for room, so every one prints once; what came once not even its document fitted was refused
// with a status to try again.
TEST(FullDiskStation, AcknowledgedJobsWaitForRoomAtEveryStepAndPrintOnce)
{
    if (qEnvironmentVariableIsEmpty("HALVEX_CUPS_CAPTURE_DIR"))
        GTEST_SKIP() << "runs only inside tests/support/cupsd-fixture";
    waitForIdleQueue(queue);
    clearCaptured(queue);

    const quint16 webPort = freePort();
    const QString home = freshDir(QStringLiteral("burst-disk-home"));
    const QString data = programDataFolder(home);
    QDir().mkpath(data);
    ASSERT_TRUE(mountSmallDisk(data, QStringLiteral("40m"))) << "needs a private mount namespace (unshare -m)";
    seedStation(data, webPort);
    const QString filler = data + QStringLiteral("/filler");

    HalvexProgram halvex;
    ASSERT_TRUE(halvex.start(home, stationEnvironment(home), QStringLiteral("halvex-burst.log")));
    const auto log = [&] { return halvex.log().right(8000).toStdString(); };
    ASSERT_TRUE(waitUntil([&] { return printerAttributes(webPort, printerPath, 3000).contains("w288h432-normal"); }, 40s))
        << log();

    // JPEGs, as phones send them, of about 150 kB: each is turned on the road into the PNG
    // handed to CUPS, of about 1.3 MB.
    QImage picture(1200, 1800, QImage::Format_RGB32);
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            picture.setPixel(x, y, qRgb(int(127 + 120 * std::sin(x / 23.0) * std::cos(y / 31.0)),
                                        int(127 + 120 * std::sin((x + y) / 41.0)),
                                        int(127 + 120 * std::cos(x * y / 90000.0))));
    const QByteArray jpeg = imageBytes(picture, "JPEG");

    QList<int> acknowledged;  // IPP job ids answered successful-ok
    int refused = 0;
    bool full = false;
    QElapsedTimer sinceFull;
    for (int n = 0; n < 40; ++n) {
        const PrintJobAnswer answer = sendPrintJob(webPort, jpeg, n + 1, "image/jpeg");
        ASSERT_EQ(answer.httpStatus, 200) << "job " << n;
        if (answer.ippStatus == 0) {
            ASSERT_GT(answer.jobId, 0);
            acknowledged.append(answer.jobId);
        } else {
            EXPECT_EQ(answer.ippStatus, 0x0507) << "job " << n << " refused without telling the client to try again";
            ++refused;
        }
        if (!full && acknowledged.size() == 5) {
            // Room left for a few documents and photos, none for a print file.
            fillDisk(filler, 1024 * 1024);
            full = true;
            sinceFull.start();
        } else if (full && sinceFull.isValid() && sinceFull.elapsed() >= 4000) {
            ASSERT_TRUE(QFile::remove(filler));
            sinceFull.invalidate();
        } else if (sinceFull.isValid()) {
            QTest::qWait(150);  // the burst goes on while the disk is full
        }
    }
    if (sinceFull.isValid())
        ASSERT_TRUE(QFile::remove(filler));
    EXPECT_GT(refused, 0) << "the disk was never full for a job";

    // Each acknowledged job is printed once (its CUPS job is named after the photo's file,
    // "print-ipp_<job>_..."), and nothing else is.
    const auto printedOf = [](int jobId) {
        int count = 0;
        for (const CapturedJob &job : capturedJobs(queue))
            count += job.title.contains(QStringLiteral("ipp_%1_").arg(jobId));
        return count;
    };
    EXPECT_TRUE(waitUntil([&] { return std::all_of(acknowledged.begin(), acknowledged.end(),
                                                   [&](int id) { return printedOf(id) > 0; }); },
                          180s))
        << log();
    QTest::qWait(2000);
    for (const int id : std::as_const(acknowledged))
        EXPECT_EQ(printedOf(id), 1) << "job " << id << "\n" << log();
    EXPECT_EQ(capturedJobs(queue).size(), size_t(acknowledged.size()));
    halvex.stop();
}

TEST(FullDiskStation, SettingsAcknowledgedBeforeASigkillAreStored)
{
    const quint16 webPort = freePort();
    const QString home = freshDir(QStringLiteral("settings-kill-home"));
    const QString data = programDataFolder(home);
    QDir().mkpath(data);
    seedStation(data, webPort);
    const QString api = QStringLiteral("http://127.0.0.1:%1/api").arg(webPort);

    HalvexProgram halvex;
    ASSERT_TRUE(halvex.start(home, stationEnvironment(home)));
    ASSERT_TRUE(waitUntil([&] { return fetch("GET", api + QStringLiteral("/health")).status == 200; }, 40s))
        << halvex.log().toStdString();

    // Margins and auto-print written in turn; the kill comes in the middle of a request.
    int lastMargin = -1;
    std::optional<bool> lastAutoprint;
    bool killed = false;
    QTimer::singleShot(3000, [&] {
        halvex.kill();
        killed = true;
    });
    for (int i = 0; i < 100000 && !killed; ++i) {
        const HttpResult margins = fetch("PUT", api + QStringLiteral("/settings/margins"), {{"Content-Type", "application/json"}},
                                         QByteArray::fromStdString(Json{{"margins", {{"topMm", double(i)}}}}.dump()));
        if (margins.status == 200)
            lastMargin = i;
        const HttpResult auto_ = fetch("PUT", api + QStringLiteral("/settings/autoprint"), {{"Content-Type", "application/json"}},
                                       QByteArray::fromStdString(Json{{"enabled", i % 2 == 0}}.dump()));
        if (auto_.status == 200)
            lastAutoprint = i % 2 == 0;
    }
    ASSERT_TRUE(waitUntil([&] { return killed && !halvex.isRunning(); }, 30s));
    ASSERT_GE(lastMargin, 3) << "too few writes before the kill";
    ASSERT_TRUE(lastAutoprint);

    // Every acknowledged write is in the file (a later one may be there too: its answer was cut).
    auto settings = storeRecords(data + QStringLiteral("/.halvex.db"), "settings");
    ASSERT_TRUE(settings.count("defaultMargins"));
    const double top = settings["defaultMargins"].value("topMm", -1.0);
    EXPECT_TRUE(top == lastMargin || top == lastMargin + 1) << "stored " << top << ", acknowledged " << lastMargin;
    ASSERT_TRUE(settings.count("autoprint"));
    // Written in turn: auto-print differs from its last acknowledged value only when the kill
    // cut the next auto-print write, which came after the last acknowledged margins.
    if (settings["autoprint"] != *lastAutoprint) {
        EXPECT_EQ(top, lastMargin) << "auto-print acknowledged as " << *lastAutoprint << " but not stored";
    }
}
