// DNS-SD advertising and the emulated printer registry, with stand-in tools on PATH that
// record their arguments and wait to be stopped.

#include "ipp/ipp_advertiser.h"
#include "ipp/ipp_printer_registry.h"
#include "ipp_test_support.h"
#include "platform/log.h"

#include <QDir>
#include <gtest/gtest.h>

#include <csignal>

using namespace halvex;
using namespace halvex::test;

namespace {

// Records its arguments in $STUB_LOG/<pid>.args, one a line, then does what `tail` says.
QString recordingStub(const QString &tail = QStringLiteral("exec sleep 600"))
{
    // The script writes under a ".tmp" name and then renames, and a rename within one directory is
    // atomic, so a polling test finds either no ".args" file or a complete one. "$$" is the
    // shell's pid. The default tail's `exec` puts sleep in the shell's place under that same pid,
    // so the file name goes on naming the process that a signal has to reach.
    return QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$STUB_LOG/$$.args.tmp\"\n"
                          "mv \"$STUB_LOG/$$.args.tmp\" \"$STUB_LOG/$$.args\"\n")
        + tail + QLatin1Char('\n');
}

// The pid in a record's file name ties the two halves of this fixture together: invocations()
// reads what a tool was asked to do, alive() probes whether that same process still runs.
class StubTools : public ::testing::Test
{
protected:
    void SetUp() override
    {
        logDir = freshDir(QStringLiteral("stub-log"));
        // The script expands $STUB_LOG when it runs and gets it from the environment of its
        // parent, so this must be set before a test starts a tool.
        qputenv("STUB_LOG", logDir.toLocal8Bit());
    }

    // Every recorded invocation: pid → arguments.
    QMap<qint64, QStringList> invocations() const
    {
        // The map is sorted by pid, which need not be the order in which the tools were started. A
        // test that reads several records must not rely on their order.
        QMap<qint64, QStringList> out;
        // The pattern has to match the whole name, so a record still being written
        // ("123.args.tmp") is left out.
        for (const auto &name : QDir(logDir).entryList({QStringLiteral("*.args")})) {
            QFile f(logDir + QLatin1Char('/') + name);
            f.open(QIODevice::ReadOnly);
            // printf ends each argument with a newline, so "-R\n80\n" splits into "-R", "80" and
            // an empty piece that is no argument.
            QStringList args = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
            // One empty piece is removed, not all of them: an empty last argument ("a\n\n") still
            // comes back as "a" and "".
            if (!args.isEmpty() && args.last().isEmpty())
                args.removeLast();
            out.insert(name.section(QLatin1Char('.'), 0, 0).toLongLong(), args);
        }
        return out;
    }
    bool waitForInvocations(int count) const
    {
        // A tool writes its record some time after it was started, hence the polling. More records
        // than asked for also satisfy this, so a test that cares about an upper bound checks the
        // number itself.
        return waitUntil([&] { return invocations().size() >= count; }, std::chrono::seconds(5));
    }
    // Signal 0 sends nothing and only checks that the process exists. A child that has exited but
    // has not been waited for still counts as existing, so false means it has been reaped too.
    static bool alive(qint64 pid) { return ::kill(pid_t(pid), 0) == 0; }

    QString logDir;
};

// The expected TXT entries for the name and path used in the dns-sd test, compared as a list, so
// their order counts. "rp" carries the path, "ty" and "product" the name.
const QStringList kTxt{
    "txtvers=1",
    "qtotal=1",
    "rp=ipp/print/4x6-normal",
    "ty=Studio – 4x6 Normal",
    "pdl=image/urf,image/jpeg,image/png,application/octet-stream",
    "printer-state=3",
    "URF=SRGB24,W8,CP1,PQ3-4-5,RS300,IS1,MT1-2-3-8-11,OB10,DM1",
    "Color=T",
    "Duplex=F",
    "printer-type=0x809016",
    "product=(Studio – 4x6 Normal)",
    "Transparent=T",
    "Binary=T",
};

// Follows one announcement from start to stop: the arguments the tool got, the log lines, and the
// end of the process.
TEST_F(StubTools, DnsSdWhereItExists)
{
    installStubAdvertiser(recordingStub());
    log::ScopedLogCapture capture;
    IppAdvertiser advertiser(nullptr, std::chrono::milliseconds(50));
    await(advertiser.start(QStringLiteral("Studio – 4x6 Normal"), 80, QStringLiteral("ipp/print/4x6-normal")));
    // That start has finished does not mean the script has already written its record.
    ASSERT_TRUE(waitForInvocations(1));
    const QStringList args = invocations().first();
    // dns-sd -R takes name, type, domain and port, then the TXT entries. The part after the comma
    // in the type is a subtype, and the name is passed as a single argument, spaces and dash
    // included.
    EXPECT_EQ(args, QStringList({"-R", "Studio – 4x6 Normal", "_ipp._tcp,_universal", ".", "80"}) + kTxt);
    EXPECT_TRUE(capture.contains(
        QStringLiteral("[IppAdvertiser] Advertising \"Studio – 4x6 Normal._ipp._tcp,_universal\" on port 80")));
    ASSERT_NE(advertiser.process(), nullptr);
    // Read now because the advertiser has no process to ask once it has stopped.
    const qint64 pid = advertiser.process()->processId();

    await(advertiser.stop());
    EXPECT_EQ(advertiser.process(), nullptr);
    EXPECT_TRUE(capture.contains(QStringLiteral("[IppAdvertiser] Stopped advertising")));
    // Signal 15 is SIGTERM, and a death by signal is logged as the negative number. The line may
    // come after stop has finished, so it is polled for. Only after it does the pid check below
    // make sense, since a process not yet reaped would still be found.
    EXPECT_TRUE(waitUntil([&] { return capture.contains(QStringLiteral("dns-sd exited with code -15")); }));
    EXPECT_FALSE(alive(pid));

    // A second stop does nothing.
    capture.clear();
    await(advertiser.stop());
    EXPECT_TRUE(capture.lines().isEmpty());
}

TEST_F(StubTools, AvahiPublishOtherwise)
{
    // Only avahi-publish is installed as a stub here, to reach the choice made when there is no
    // dns-sd.
    installStubAdvertiser(recordingStub(), {QStringLiteral("avahi-publish")});
    // Goes on when no dns-sd is found or when the one found lies in the stub directory. A dns-sd
    // from anywhere else on PATH would be started instead of the stub and leave no record.
    if (!QStandardPaths::findExecutable(QStringLiteral("dns-sd")).endsWith(QStringLiteral("stub-bin/dns-sd"))
        && !QStandardPaths::findExecutable(QStringLiteral("dns-sd")).isEmpty())
        GTEST_SKIP() << "a real dns-sd is installed and would be preferred";
    IppAdvertiser advertiser(nullptr, std::chrono::milliseconds(0));
    // A name that begins with "-" stays a name.
    await(advertiser.start(QStringLiteral("-Studio"), 8080, QStringLiteral("ipp/print/4x6-normal")));
    ASSERT_TRUE(waitForInvocations(1));
    const QStringList args = invocations().first();
    ASSERT_GE(args.size(), 7);
    // The "--" ends the options; without it avahi-publish would read "-Studio" as one. Unlike
    // dns-sd it takes the subtype as an option in its full form and gets no domain here.
    // "--no-fail" lets it go on when the daemon is not running.
    EXPECT_EQ(args.mid(0, 7),
              QStringList({"-s", "--no-fail", "--subtype=_universal._sub._ipp._tcp", "--", "-Studio", "_ipp._tcp", "8080"}));
    // Seven leading arguments and then the 13 TXT entries, the same number as in kTxt.
    EXPECT_EQ(args.size(), 7 + 13);
    // "ty" is at index 3 of the TXT entries, after "txtvers", "qtotal" and "rp".
    EXPECT_EQ(args[7 + 3], QStringLiteral("ty=-Studio"));
    await(advertiser.stop());
}

TEST_F(StubTools, NoToolAtAll)
{
    // PATH belongs to the whole test process, so the old value is kept and put back for the tests
    // that follow.
    const QByteArray path = qgetenv("PATH");
    // An existing directory with nothing in it, so that the lookup finds neither tool, whatever
    // the machine has installed.
    qputenv("PATH", freshDir(QStringLiteral("empty-bin")).toLocal8Bit());
    log::ScopedLogCapture capture;
    IppAdvertiser advertiser;
    await(advertiser.start(QStringLiteral("P"), 80, QStringLiteral("ipp/print/x")));
    qputenv("PATH", path);
    // A missing tool is reported in the log alone: start still completes, there is no process
    // afterwards, and stop has nothing to withdraw or to report.
    EXPECT_TRUE(capture.contains(QStringLiteral("[IppAdvertiser] Failed to start advertising: ")));
    EXPECT_EQ(advertiser.process(), nullptr);
    capture.clear();
    await(advertiser.stop());
    EXPECT_TRUE(capture.lines().isEmpty());
}

TEST_F(StubTools, ToolsThatEndByThemselves)
{
    {
        // Without `exec sleep` the script ends right after its record, here with a message on
        // stderr and a failure code.
        installStubAdvertiser(recordingStub(QStringLiteral("echo 'Name collision' >&2; exit 3")));
        log::ScopedLogCapture capture;
        // The log is read as soon as start has finished, so the exit must be noticed while start
        // is still under way. The 300 ms leave the script time to record, print and exit.
        IppAdvertiser advertiser(nullptr, std::chrono::milliseconds(300));
        await(advertiser.start(QStringLiteral("P"), 80, QStringLiteral("ipp/print/x")));
        EXPECT_TRUE(capture.contains(QStringLiteral("[IppAdvertiser] dns-sd exited with code 3")));
        EXPECT_TRUE(capture.contains(QStringLiteral("[IppAdvertiser] ERROR: Name collision")));
        // A tool that failed this early must not be reported as advertising.
        EXPECT_FALSE(capture.contains(QStringLiteral("[IppAdvertiser] Advertising")));
        EXPECT_EQ(advertiser.process(), nullptr);
    }
    {
        installStubAdvertiser(recordingStub(QStringLiteral("exit 0")));
        log::ScopedLogCapture capture;
        IppAdvertiser advertiser(nullptr, std::chrono::milliseconds(300));
        await(advertiser.start(QStringLiteral("P"), 80, QStringLiteral("ipp/print/x")));
        // Exit code 0 is not acted on: the process is still known, and stop still reports.
        EXPECT_FALSE(capture.contains(QStringLiteral("exited with code")));
        EXPECT_NE(advertiser.process(), nullptr);
        await(advertiser.stop());
        EXPECT_TRUE(capture.contains(QStringLiteral("[IppAdvertiser] Stopped advertising")));
    }
}

// ---- registry ---------------------------------------------------------------------------

PrintSizePtr size(const char *name, const char *keyword, double w, double h)
{
    // Width and height are millimetres: 4 inches are 101.6. The size is shared by pointer, so a
    // test can tell which of two equal sizes an entry took.
    return std::make_shared<const PrintSize>(PrintSize{QString::fromUtf8(name), QLatin1String(keyword), w, h});
}

QStringList keys(const IppPrinterRegistry &registry)
{
    // Keeps the registry's order, so comparing the result with a list checks the order of the
    // printers as well as their keys.
    QStringList out;
    for (const auto &e : registry.entries())
        out << e.key;
    return out;
}

QStringList registryLines(const log::ScopedLogCapture &capture)
{
    // The advertisers write to the same log, and a stopped tool's exit line can come late.
    // Filtering by prefix lets a test claim that the registry itself stayed silent.
    QStringList out;
    for (const auto &l : capture.lines())
        if (l.message.startsWith(QStringLiteral("[IppRegistry]")))
            out << l.message;
    return out;
}

class Registry : public StubTools
{
protected:
    void SetUp() override
    {
        // The base goes first: it makes the log directory and sets the variable that the stub
        // script needs.
        StubTools::SetUp();
        installStubAdvertiser(recordingStub());
    }
    // Gives three printers, since a size counts once per mode: 4x6 and 5x7 as normal prints, 4x6
    // again as strips.
    PrintSizesByMode studioSizes() const { return {{PrintMode::normal, {s4x6, s5x7}}, {PrintMode::strip, {s4x6}}}; }

    // Members rather than temporaries, so that each studioSizes() call passes the very same
    // objects and a repeated reconcile sees nothing new.
    PrintSizePtr s4x6 = size("4x6", "4x6", 101.6, 152.4);
    PrintSizePtr s5x7 = size("5x7", "5x7", 127, 177.8);
};

TEST_F(Registry, OnePrinterPerSizeAndMode)
{
    IppPrinterRegistry registry(nullptr, std::chrono::milliseconds(0));
    await(registry.reconcile(studioSizes(), QStringLiteral("booth"), 80, QStringLiteral("Studio")));
    // A key is the size's keyword and the mode. The order goes by mode first and by size within a
    // mode.
    EXPECT_EQ(keys(registry), QStringList({"4x6-normal", "5x7-normal", "4x6-strip"}));
    const auto entries = registry.entries();
    EXPECT_EQ(entries[0].name, QStringLiteral("Studio – 4x6 Normal"));
    EXPECT_EQ(entries[2].name, QStringLiteral("Studio – 4x6 Strip"));
    // The registry adds ".local" to the host name and writes the port out even when it is 80.
    EXPECT_EQ(entries[1].printer->printerUri(), QStringLiteral("ipp://booth.local:80/ipp/print/5x7-normal"));
    EXPECT_EQ(entries[2].printMode, PrintMode::strip);
    EXPECT_EQ(entries[2].printSize, s4x6);
    // The printer counts in hundredths of a millimetre: 127 mm become 12700, 177.8 mm become
    // 17780.
    EXPECT_EQ(entries[1].printer->mediaWidth(), 12700);
    EXPECT_EQ(entries[1].printer->mediaHeight(), 17780);
    EXPECT_EQ(entries[1].printer->mediaKeyword(), QStringLiteral("na_5x7_5x7in"));

    // Each printer is announced under its name with its resource path.
    ASSERT_TRUE(waitForInvocations(3));
    QStringList announced;
    // With dns-sd the name is argument 1. The TXT entries start at 5, which puts "rp" at 7.
    for (const auto &args : invocations())
        announced << args[1] + QLatin1Char('|') + args[7];
    // The records come in pid order, so they are sorted before the comparison.
    announced.sort();
    EXPECT_EQ(announced, QStringList({"Studio – 4x6 Normal|rp=ipp/print/4x6-normal",
                                      "Studio – 4x6 Strip|rp=ipp/print/4x6-strip",
                                      "Studio – 5x7 Normal|rp=ipp/print/5x7-normal"}));
    // Ends the stub tools, which would otherwise sleep on for ten minutes.
    await(registry.stopAll());
}

TEST_F(Registry, ChangesRecreateOnlyWhatChanged)
{
    IppPrinterRegistry registry(nullptr, std::chrono::milliseconds(0));
    await(registry.reconcile(studioSizes(), QStringLiteral("booth"), 80, QStringLiteral("Studio")));
    // Holding the pointer keeps the old printer alive, so a new one cannot get its address and
    // pass for it in the comparisons below.
    const IppPrinterPtr first = registry.entries()[0].printer;
    // The job serves as a marker: a printer that was built anew would have none.
    first->createJob("x", IppMessage{});

    log::ScopedLogCapture capture;
    await(registry.reconcile(studioSizes(), QStringLiteral("booth"), 80, QStringLiteral("Studio")));
    EXPECT_TRUE(registryLines(capture).isEmpty());
    EXPECT_EQ(registry.entries()[0].printer, first);
    EXPECT_EQ(first->jobs().size(), 1);

    // The port is part of the printer's URI, so changing it alone replaces the printer, and the
    // jobs of the old one do not move over.
    await(registry.reconcile(studioSizes(), QStringLiteral("booth"), 8080, QStringLiteral("Studio")));
    EXPECT_TRUE(capture.contains(QStringLiteral("[IppRegistry] Updating virtual printer 4x6-normal (URI changed)")));
    EXPECT_NE(registry.entries()[0].printer, first);
    EXPECT_TRUE(registry.entries()[0].printer->jobs().isEmpty());

    capture.clear();
    // Two things change at once: the name from "Studio" to "Lab" and the port from 8080 back to
    // 80. Hence both reasons in one line, while the key, made of size and mode, stays.
    await(registry.reconcile(studioSizes(), QStringLiteral("booth"), 80, QStringLiteral("Lab")));
    EXPECT_TRUE(capture.contains(
        QStringLiteral("[IppRegistry] Updating virtual printer 5x7-normal (name changed) (URI changed)")));
    EXPECT_TRUE(capture.contains(QStringLiteral("[IppRegistry] Added virtual printer: Lab – 5x7 Normal (5x7-normal)")));
    EXPECT_EQ(keys(registry), QStringList({"4x6-normal", "5x7-normal", "4x6-strip"}));

    // Dropping a size removes its printer and stops its announcement.
    QMap<qint64, QStringList> before = invocations();
    capture.clear();
    await(registry.reconcile({{PrintMode::normal, {s5x7}}}, QStringLiteral("booth"), 80, QStringLiteral("Lab")));
    EXPECT_EQ(keys(registry), QStringList{"5x7-normal"});
    EXPECT_TRUE(capture.contains(QStringLiteral("[IppRegistry] Removing virtual printer: 4x6-normal")));
    EXPECT_TRUE(capture.contains(QStringLiteral("[IppRegistry] Removing virtual printer: 4x6-strip")));

    await(registry.reconcile({}, QStringLiteral("booth"), 80, QStringLiteral("Lab")));
    EXPECT_TRUE(registry.isEmpty());
    // Every announcement made so far has been withdrawn.
    EXPECT_TRUE(waitUntil([&] {
        // Covers the announcements of earlier configurations too, because the records were read
        // before the last two reconciles. Processes take a moment to end, hence the polling.
        for (auto it = before.cbegin(); it != before.cend(); ++it)
            if (alive(it.key()))
                return false;
        return true;
    }));
}

TEST_F(Registry, ALaterEqualKeyKeepsThePlace)
{
    IppPrinterRegistry registry(nullptr, std::chrono::milliseconds(0));
    // Another name but the same keyword, and so the same key "4x6-normal" as s4x6.
    const PrintSizePtr again = size("4x6 again", "4x6", 101.6, 152.4);
    await(registry.reconcile({{PrintMode::normal, {s4x6, s5x7, again}}}, QStringLiteral("b"), 80, QStringLiteral("S")));
    EXPECT_EQ(keys(registry), QStringList({"4x6-normal", "5x7-normal"}));
    // The later size takes over the entry, while the entry stays at the place of the earlier one.
    EXPECT_EQ(registry.entries()[0].printSize, again);
    await(registry.stopAll());
}

TEST_F(Registry, CallsDuringARunLeadToOneMoreRun)
{
    // The 100 ms keep the first run busy with its first announcement, long enough for the calls
    // below to arrive during it.
    IppPrinterRegistry registry(nullptr, std::chrono::milliseconds(100));
    log::ScopedLogCapture capture;
    // Not awaited yet: a QCoro task starts running at the call, so the run is under way when this
    // returns.
    auto running = registry.reconcile(studioSizes(), QStringLiteral("b"), 80, QStringLiteral("First"));
    // A call during a run leaves its arguments behind and returns. Each replaces the ones before,
    // so only "Fourth" is still there when the run ends.
    for (const char *name : {"Second", "Third", "Fourth"})
        await(registry.reconcile({{PrintMode::normal, {s5x7}}}, QStringLiteral("b"), 80, QString::fromLatin1(name)));
    // The first call's task also covers the additional run, so the final state can be checked
    // right after it.
    await(std::move(running));
    EXPECT_EQ(keys(registry), QStringList{"5x7-normal"});
    EXPECT_EQ(registry.entries()[0].name, QStringLiteral("Fourth – 5x7 Normal"));
    // An added printer is logged with its name, so a run for "Second" or "Third" would show here.
    EXPECT_FALSE(capture.contains(QStringLiteral("Second")));
    EXPECT_FALSE(capture.contains(QStringLiteral("Third")));
    await(registry.stopAll());
}

TEST_F(Registry, StopAllDuringARun)
{
    IppPrinterRegistry registry(nullptr, std::chrono::milliseconds(150));
    auto running = registry.reconcile(studioSizes(), QStringLiteral("b"), 80, QStringLiteral("Studio"));
    // The first printer's announcement is starting now; a parked run is dropped too.
    auto parked = registry.reconcile({{PrintMode::normal, {s5x7}}}, QStringLiteral("b"), 80, QStringLiteral("Other"));
    await(std::move(parked));
    await(registry.stopAll());
    // The interrupted run has to end before the registry goes out of scope, and it must not add
    // anything after the stop.
    await(std::move(running));
    EXPECT_TRUE(registry.isEmpty());
    // Nothing announced outlives the stop.
    EXPECT_TRUE(waitUntil([&] {
        // Read anew at each poll, because a tool may write its record after the stop.
        const auto all = invocations();
        for (auto it = all.cbegin(); it != all.cend(); ++it)
            if (alive(it.key()))
                return false;
        return true;
    }));
    // At most the one announcement that was starting ran, and it may have been stopped
    // before it got going; the printers after it were never announced.
    EXPECT_LE(invocations().size(), 1);

    // A later reconcile builds the whole set again.
    await(registry.reconcile(studioSizes(), QStringLiteral("b"), 80, QStringLiteral("Studio")));
    // The stop is not final: the registry takes new configurations afterwards.
    EXPECT_EQ(keys(registry).size(), 3);
    await(registry.stopAll());
}

TEST(RegistryNames, DisplayNamesFitSixtyThreeBytesAndKeepTheirSizeAndMode)
{
    const PrintSize s{QStringLiteral("4x6"), QStringLiteral("4x6"), 101.6, 152.4};
    const PrintSize strip2x6{QStringLiteral("2x6 Strip"), QStringLiteral("Strip2x6"), 50.8, 152.4};
    const QString suffix = QStringLiteral(" \u2013 4x6 Normal");  // 15 bytes
    const QString ascii(70, QLatin1Char('a'));
    // A 70-character printer name is shortened; the size and mode stay whole, so every
    // emulated printer of a long-named queue still has a name of its own.
    const QString normal = IppPrinterRegistry::displayName(ascii, s, PrintMode::normal);
    // A DNS-SD instance name is one DNS label of at most 63 bytes. The suffix takes 15, its dash
    // alone three, which leaves 48 for the printer's name.
    EXPECT_EQ(normal, ascii.left(63 - 15) + suffix);
    EXPECT_EQ(normal.toUtf8().size(), 63);
    const QStringList names{normal, IppPrinterRegistry::displayName(ascii, s, PrintMode::strip),
                            IppPrinterRegistry::displayName(ascii, strip2x6, PrintMode::normal),
                            IppPrinterRegistry::displayName(ascii, strip2x6, PrintMode::strip)};
    for (const QString &name : names)
        EXPECT_LE(name.toUtf8().size(), 63) << name.toStdString();
    // Shortening must not make two names equal: four pairs of size and mode, four different names.
    EXPECT_EQ(QSet<QString>(names.begin(), names.end()).size(), 4);
    EXPECT_TRUE(names[3].endsWith(QStringLiteral(" \u2013 2x6 Strip Strip")));

    // The base is cut at a character boundary, never inside a character.
    const QString twoByte(40, QChar(0x00E9)); // é: two bytes each
    const QString cut = IppPrinterRegistry::displayName(twoByte, s, PrintMode::strip);
    // The suffix " – 4x6 Strip" takes 14 bytes, which leaves 49. That is room for 24 two-byte
    // characters, 48 bytes, and the odd byte stays unused: 62 in all.
    EXPECT_EQ(cut, twoByte.left(24) + QStringLiteral(" \u2013 4x6 Strip"));
    EXPECT_EQ(cut.toUtf8().size(), 62);

    // Characters outside the BMP are dropped whole.
    QString emoji;
    for (int i = 0; i < 20; ++i)
        emoji += QString::fromUtf8("\xF0\x9F\x93\xB7"); // 4 bytes, 2 UTF-16 units
    const QString cutEmoji = IppPrinterRegistry::displayName(emoji, s, PrintMode::strip);
    // Of the 20 characters 12 fit into the 49 bytes, as 48 bytes. Half a surrogate pair kept at
    // the cut would change this count.
    EXPECT_EQ(cutEmoji.toUtf8().size(), 48 + 14);
    EXPECT_TRUE(cutEmoji.endsWith(QStringLiteral(" \u2013 4x6 Strip")));

    // A cut that ends on a space leaves no space before the dash.
    const QString words = QStringLiteral("Studio ") + QString(40, QLatin1Char('b')) + QStringLiteral(" Printer");
    // The 48 bytes left hold "Studio ", the 40 letters and the space after them. That space is
    // dropped, so the name has 47 + 15 = 62 bytes.
    EXPECT_EQ(IppPrinterRegistry::displayName(words, s, PrintMode::normal),
              QStringLiteral("Studio ") + QString(40, QLatin1Char('b')) + suffix);

    // A size name with no room left for the printer's keeps the mode.
    const PrintSize longSize{QString(70, QLatin1Char('z')), QStringLiteral("L"), 100, 150};
    const QString sizeCut = IppPrinterRegistry::displayName(QStringLiteral("Studio"), longSize, PrintMode::strip);
    // " Strip" takes 6 of the 63 bytes and the size name gets the other 57. The printer's name and
    // the dash are gone altogether.
    EXPECT_EQ(sizeCut, QString(57, QLatin1Char('z')) + QStringLiteral(" Strip"));

    // Short names are as they were.
    EXPECT_EQ(IppPrinterRegistry::displayName(QStringLiteral("Studio"), s, PrintMode::strip),
              QStringLiteral("Studio – 4x6 Strip"));
    // The boundary: 48 + 15 is exactly 63, so nothing is cut.
    EXPECT_EQ(IppPrinterRegistry::displayName(QString(48, QLatin1Char('c')), s, PrintMode::normal),
              QString(48, QLatin1Char('c')) + suffix);
}

} // namespace
