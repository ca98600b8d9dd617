// Emulated printers announced for real: avahi-publish against an avahi-daemon in a private
// network namespace (tests/support/avahi-ns), found again with avahi-browse and ippfind.

#include "ipp/ipp_advertiser.h"
#include "ipp/ipp_printer_registry.h"
#include "ipp_test_support.h"
#include "platform/log.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTest>
#include <gtest/gtest.h>

using namespace halvex;
using namespace halvex::test;

namespace {

// avahi-browse writes bytes outside printable ASCII as \DDD (decimal).
QString unescape(const QString &field)
{
    // Bytes are gathered first and decoded as UTF-8 at the end, because one character can span
    // several escapes: the dash in the printer names arrives as \226\128\147, three bytes that
    // mean nothing one by one.
    QByteArray out;
    const QByteArray in = field.toUtf8();
    for (qsizetype i = 0; i < in.size(); ++i) {
        if (in[i] == '\\' && i + 3 < in.size() + 0 && std::isdigit(uchar(in[i + 1])) && std::isdigit(uchar(in[i + 2]))
            && std::isdigit(uchar(in[i + 3]))) {
            // The three digits are a decimal byte value. Adding 3 here and 1 in the loop header
            // steps over the four characters of the escape.
            out.append(char(in.mid(i + 1, 3).toInt()));
            i += 3;
        } else if (in[i] == '\\' && i + 1 < in.size()) {
            // A backslash before anything else stands for the character after it, so the backslash
            // is dropped and that character kept as it is.
            out.append(in[++i]);
        } else {
            out.append(in[i]);
        }
    }
    return QString::fromUtf8(out);
}

// The quoted strings of a TXT field: "a=b" "c=d e".
QStringList txtEntries(const QString &field)
{
    QStringList out;
    qsizetype i = 0;
    while ((i = field.indexOf(QLatin1Char('"'), i)) >= 0) {
        QString entry;
        ++i;
        while (i < field.size() && field[i] != QLatin1Char('"')) {
            // An escaped character is copied together with its backslash, so an escaped quote does
            // not end the entry. The backslash has to stay until unescape sees the finished entry.
            if (field[i] == QLatin1Char('\\') && i + 1 < field.size())
                entry += field[i++];
            entry += field[i++];
        }
        out << unescape(entry);
        // Steps past the closing quote; otherwise the next search would take it for the opening
        // quote of another entry.
        ++i;
    }
    return out;
}

struct Resolved {
    QString name;
    int port = 0;
    QStringList txt;
};

// The resolved services of a type, as avahi-browse reports them ("=" lines).
QList<Resolved> browse(const QString &type)
{
    // The options ask for resolved services (r) in the semicolon-separated form (p), and for the
    // tool to exit once it has listed what it knows (t) instead of watching for changes.
    const ToolResult r =
        runTool(QStandardPaths::findExecutable(QStringLiteral("avahi-browse")), {QStringLiteral("-rpt"), type});
    QList<Resolved> out;
    for (const QString &line : r.output.split(QLatin1Char('\n'))) {
        const QStringList f = line.split(QLatin1Char(';'));
        if (f.size() < 10 || f[0] != QLatin1String("="))
            continue;
        // Field 3 is the name, 8 the port and 9 the start of the TXT data. A semicolon inside the
        // TXT data was split too, so the rest is joined again before parsing. One service can
        // yield several entries, since the tool reports per interface and protocol.
        out.append(Resolved{unescape(f[3]), f[8].toInt(), txtEntries(f.mid(9).join(QLatin1Char(';')))});
    }
    return out;
}

class AvahiTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, so this guard covers each test of the
        // fixture, including the helper AnnouncingStation.
        if (!qEnvironmentVariableIsSet("HALVEX_AVAHI_NS"))
            GTEST_SKIP() << "runs only inside tests/support/avahi-ns (it announces services)";
        if (QStandardPaths::findExecutable(QStringLiteral("avahi-publish")).isEmpty())
            GTEST_SKIP() << "avahi-publish is not installed";
    }
};

TEST_F(AvahiTest, EmulatedPrintersCanBeFound)
{
    // Opened before the registry does anything, so that the lines logged during reconcile are
    // caught.
    log::ScopedLogCapture capture;
    IppPrinterRegistry registry;
    // Width and height are in millimetres: 4x6 inches is 101.6 by 152.4.
    auto size = [](const char *name, const char *keyword, double w, double h) {
        return std::make_shared<const PrintSize>(PrintSize{QLatin1String(name), QLatin1String(keyword), w, h});
    };
    await(registry.reconcile({{PrintMode::normal, {size("4x6", "w288h432", 101.6, 152.4)}},
                              {PrintMode::strip, {size("2x6", "Strip2x6", 50.8, 152.4)}}},
                             QStringLiteral("booth"), 8631, QStringLiteral("-Studio")));
    ASSERT_EQ(registry.entries().size(), 2);
    EXPECT_TRUE(capture.contains(QStringLiteral("[IppAdvertiser] Advertising \"-Studio – 4x6 Normal._ipp._tcp,_universal\"")))
        << capture.text().toStdString();

    const QList<Resolved> found = browse(QStringLiteral("_ipp._tcp"));
    const auto normal = std::find_if(found.begin(), found.end(),
                                     [](const Resolved &r) { return r.name == QStringLiteral("-Studio – 4x6 Normal"); });
    // Has to stop the test on failure, because the iterator is dereferenced below.
    ASSERT_NE(normal, found.end()) << capture.text().toStdString();
    EXPECT_EQ(normal->port, 8631);
    // The tool's report that the name stands is progress, not an error.
    EXPECT_TRUE(waitUntil([&] { return capture.contains(QStringLiteral("[IppAdvertiser] Established under name")); },
                          std::chrono::seconds(10)))
        << capture.text().toStdString();
    EXPECT_FALSE(capture.contains(QStringLiteral("ERROR: Established"))) << capture.text().toStdString();
    // The resource path joins the size's keyword and the print mode: w288h432 and normal here,
    // Strip2x6 and strip for the other printer.
    const QStringList expectedTxt{
        "txtvers=1",
        "qtotal=1",
        "rp=ipp/print/w288h432-normal",
        "ty=-Studio – 4x6 Normal",
        "pdl=image/urf,image/jpeg,image/png,application/octet-stream",
        "printer-state=3",
        "URF=SRGB24,W8,CP1,PQ3-4-5,RS300,IS1,MT1-2-3-8-11,OB10,DM1",
        "Color=T",
        "Duplex=F",
        "printer-type=0x809016",
        "product=(-Studio – 4x6 Normal)",
        "Transparent=T",
        "Binary=T",
    };
    QStringList txt = normal->txt;
    // Both lists are sorted before comparing, so the order of the TXT entries does not matter, but
    // a missing, extra or repeated entry still fails.
    txt.sort();
    QStringList expected = expectedTxt;
    expected.sort();
    EXPECT_EQ(txt, expected);

    // Both printers are under the "universal" subtype as well.
    QStringList universal;
    for (const auto &r : browse(QStringLiteral("_universal._sub._ipp._tcp")))
        universal << r.name;
    // A printer seen on more than one interface or protocol is listed more than once; here it
    // matters just that both names appear.
    universal.removeDuplicates();
    universal.sort();
    EXPECT_EQ(universal, QStringList({"-Studio – 2x6 Strip", "-Studio – 4x6 Normal"}));

    // CUPS's own discovery tool finds them with their resource paths.
    const QString ippfind = QStandardPaths::findExecutable(QStringLiteral("ippfind"));
    if (!ippfind.isEmpty()) {
        // Searches for three seconds and runs echo for each match with the braces filled in. The
        // lone semicolon ends the echo command and is an argument of its own, with no shell
        // quoting.
        const ToolResult r = runTool(ippfind, {"-T", "3", "_ipp._tcp,_universal", "-x", "echo", "{service_name}|{txt_rp}|{service_port}", ";"});
        EXPECT_TRUE(r.output.contains(QStringLiteral("-Studio – 2x6 Strip|ipp/print/Strip2x6-strip|8631")))
            << r.output.toStdString();
    }

    // Withdrawn when the registry stops.
    await(registry.stopAll());
    // Polled with a fresh browse each time, since the daemon may take a moment to drop the
    // services.
    EXPECT_TRUE(waitUntil([] { return browse(QStringLiteral("_ipp._tcp")).isEmpty(); }, std::chrono::seconds(10)));
}

// Not a test of its own: the program that the next test runs and kills. It announces one
// printer, named by HALVEX_ADVERTISER_HELPER, until it is killed.
TEST_F(AvahiTest, AnnouncingStation)
{
    const QString name = qEnvironmentVariable("HALVEX_ADVERTISER_HELPER");
    // Without the variable this is an ordinary run of the suite, which must not sit through the
    // two-minute wait below.
    if (name.isEmpty())
        GTEST_SKIP() << "run by NoAnnouncementOutlivesAKilledStation";
    IppAdvertiser advertiser(nullptr, std::chrono::milliseconds(0));
    await(advertiser.start(name, 8631, QStringLiteral("ipp/print/w288h432-normal")));
    // Keeps the event loop running while the parent test looks and kills. The limit lets the
    // helper end by itself if the parent dies first.
    QTest::qWait(120'000);
}

// The processes of avahi-publish that announce this name, anywhere on the machine.
int publishersOf(const QString &name)
{
    int count = 0;
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList({QStringLiteral("[0-9]*")}, QDir::Dirs)) {
        QFile f(QStringLiteral("/proc/") + pid + QStringLiteral("/cmdline"));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        // Arguments are separated by zero bytes, but the name is a single argument, so a plain
        // search finds it. The station itself is not counted: it gets the name through its
        // environment, not its command line.
        const QByteArray cmdline = f.readAll();
        if (cmdline.contains("avahi-publish") && cmdline.contains(name.toUtf8()))
            ++count;
    }
    return count;
}

TEST_F(AvahiTest, NoAnnouncementOutlivesAKilledStation)
{
    // A random name of eight hex digits keeps the count apart from other publishers, as
    // publishersOf looks at the whole machine.
    const QString name = QStringLiteral("Crash %1").arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
    auto announced = [&] {
        int n = 0;
        for (const auto &r : browse(QStringLiteral("_ipp._tcp")))
            n += r.name == name;
        return n;
    };
    // A station killed without warning, twice: each time its announcement goes with it, and the
    // restarted station's printer shows once.
    for (int round = 0; round < 2; ++round) {
        QProcess station;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HALVEX_ADVERTISER_HELPER"), name);
        station.setProcessEnvironment(env);
        station.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Runs this same test program again, narrowed to the helper test.
        station.start(QCoreApplication::applicationFilePath(),
                      {QStringLiteral("--gtest_filter=AvahiTest.AnnouncingStation")});
        ASSERT_TRUE(station.waitForStarted());
        // The announcement must be up before the kill, or the checks for zero below would pass
        // without proving anything.
        ASSERT_TRUE(waitUntil([&] { return announced() == 1; }, std::chrono::seconds(15))) << "round " << round;
        EXPECT_EQ(publishersOf(name), 1);

        // On Linux this is SIGKILL: no destructor or handler runs in the station, so it cannot
        // withdraw the announcement itself.
        station.kill();
        ASSERT_TRUE(station.waitForFinished(5000));
        EXPECT_TRUE(waitUntil([&] { return publishersOf(name) == 0; }, std::chrono::seconds(5))) << "round " << round;
        EXPECT_TRUE(waitUntil([&] { return announced() == 0; }, std::chrono::seconds(10))) << "round " << round;
    }
}

} // namespace
