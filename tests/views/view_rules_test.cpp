// The rules behind the settings views: device addresses, link-local suggestions, the
// diagnostics report, the login and PIN checks, the update notice and the debug taps.
#include "widgets/common/desktop_opener.h"
#include "widgets/settings/data_wipe.h"
#include "widgets/settings/diagnostics_report.h"
#include "widgets/settings/form_rules.h"
#include "widgets/settings/manual_device_rules.h"
#include "test_env.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

using namespace halvex;

namespace {
// Reads the literal as UTF-8, which the non-ASCII email row further down depends on.
QString q(const char *s)
{
    return QString::fromUtf8(s);
}
} // namespace

// The rows describe a text cut at ':' into host, port and an ignored rest, with the host cut at
// '.' into exactly four numbers from 0 to 255. The port is judged first: in "fe80::1" the piece
// after the first colon is empty, so the port error is reported although the host has no four
// pieces either. Numbers may be hexadecimal, so 0x10 is 16 and passes, while 0x100 is 256 and
// fails; as a port, 0x1F90 is 8080.
TEST(ManualDeviceRules, AddressValidationTable)
{
    struct Case {
        const char *text;
        const char *error;  // nullptr: valid
    } cases[] = {
        {"", "Please enter an IP address"},
        {"192.168.1.100", nullptr},
        {"192.168.1.100:8080", nullptr},
        {"192.168.1.100:0", "Invalid port number"},
        {"192.168.1.100:65536", "Invalid port number"},
        {"192.168.1.100:65535", nullptr},
        {"192.168.1.100:", "Invalid port number"},
        {"192.168.1.100:6000:extra", nullptr},
        {"fe80::1", "Invalid port number"},
        {"192.168.1", "Invalid IP address format"},
        {"1.2.3.4.5", "Invalid IP address format"},
        {"192.168.1.256", "Invalid IP address"},
        {"192.168.one.1", "Invalid IP address"},
        {"192.168.1.-1", "Invalid IP address"},
        {" 192.168.1.1 ", nullptr},      // white space around a piece
        {"+192.168.1.1", nullptr},       // a leading sign
        {"0x10.0.0.1", nullptr},         // a hexadecimal piece
        {"0x100.0.0.1", "Invalid IP address"},
        {"10.0.0.1:0x1F90", nullptr},
        {"10.0.0.1: 80", nullptr},
        {"host.local", "Invalid IP address format"},
    };
    for (const auto &c : cases) {
        const auto error = validateDeviceAddress(q(c.text));
        // The "<valid>" fallback turns a wrongly accepted address into a readable mismatch, where
        // reading the empty optional would be undefined.
        if (c.error)
            EXPECT_EQ(error.value_or(QStringLiteral("<valid>")), q(c.error)) << c.text;
        else
            EXPECT_FALSE(error.has_value()) << c.text << " -> " << error->toStdString();
    }
}

TEST(ManualDeviceRules, ParsingAndTheDevice)
{
    struct Case {
        const char *text;
        const char *host;
        int port;
    } cases[] = {
        {"192.168.1.100", "192.168.1.100", 6000},
        {"192.168.1.100:8080", "192.168.1.100", 8080},
        {"192.168.1.100:6000:extra", "192.168.1.100", 6000},
        {" 10.0.0.1 :0x50", " 10.0.0.1 ", 80},
    };
    for (const auto &c : cases) {
        const auto [host, port] = parseDeviceAddress(q(c.text));
        EXPECT_EQ(host, q(c.host)) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
    // The id joins host and port, so the same host on another port counts as a different device.
    // The name is the bare host.
    const Device d = manualDevice(QStringLiteral("192.168.1.100"), 6000);
    EXPECT_EQ(d.id, QStringLiteral("manual-192.168.1.100-6000"));
    EXPECT_EQ(d.name, QStringLiteral("192.168.1.100"));
    EXPECT_FALSE(d.autoRemove);
    EXPECT_EQ(d.connection, DeviceConnection::wireless);
    EXPECT_FALSE(d.isLinkLocal);
    // The link-local flag follows from the 169.254 host; the caller does not pass it.
    EXPECT_TRUE(manualDevice(QStringLiteral("169.254.3.4"), 6000).isLinkLocal);
}

TEST(ManualDeviceRules, LinkLocalSuggestions)
{
    QList<NetworkInterfaceInfo> interfaces = {
        NetworkInterfaceInfo(QStringLiteral("en0"), {QStringLiteral("192.168.1.20"), QStringLiteral("fe80::1")}),
        NetworkInterfaceInfo(QStringLiteral("en5"),
                             {QStringLiteral("fe80::2"), QStringLiteral("169.254.17.200"), QStringLiteral("169.254.17.9")}),
        NetworkInterfaceInfo(QStringLiteral("en7"), {QStringLiteral("10.0.0.2")}),
    };
    // en0 is link-local through its fe80 address but has no 169.254 address.
    EXPECT_EQ(linkLocalSuggestions(interfaces),
              (QStringList{QStringLiteral("169.254.17.1"), QStringLiteral("169.254.17.1")}));
    EXPECT_TRUE(linkLocalSuggestions({}).isEmpty());
}

namespace {
// Sets just the fields that the label and report tests depend on; the others, such as the id, keep
// their defaults.
Device device(const char *name, const char *host, int port, DeviceConnection connection, bool linkLocal)
{
    Device d;
    d.name = q(name);
    d.host = q(host);
    d.port = port;
    d.connection = connection;
    d.isLinkLocal = linkLocal;
    return d;
}
} // namespace

// USB is decided first, so a link-local USB device is still labelled USB. For a wireless device
// the link-local flag chooses between Ethernet and Wi-Fi.
TEST(DiagnosticsReport, ConnectionLabels)
{
    EXPECT_EQ(deviceConnectionLabel(device("a", "169.254.1.2", 1, DeviceConnection::usb, true)), QStringLiteral("USB"));
    EXPECT_EQ(deviceConnectionLabel(device("a", "169.254.1.2", 1, DeviceConnection::wireless, true)),
              QStringLiteral("Ethernet"));
    EXPECT_EQ(deviceConnectionLabel(device("a", "10.0.0.2", 1, DeviceConnection::wireless, false)),
              QStringLiteral("Wi-Fi"));
}

TEST(DiagnosticsReport, StatesToReportLines)
{
    // A fixed moment, built in local time, so the expected text is the same in whatever time zone
    // the test runs. Its single-digit parts show the zero padding: 05:06:07.
    const QDateTime now(QDate(2026, 3, 4), QTime(5, 6, 7), Qt::LocalTime);
    // The part shared by all reports; each case below gives only what follows it.
    const QString head = QStringLiteral("=== Pellora Halvex Network Diagnostics ===\n"
                                        "Generated: 2026-03-04 05:06:07\n"
                                        "Platform: linux 6.1\n\n"
                                        "--- Discovery Status ---\n");
    struct Case {
        const char *name;
        DiscoveryDiagnostics state;
        QString body;
        bool errorState;
    };
    DiscoveryDiagnostics nothing;
    // An error text alone prints its line but is no error state, because the failure count is
    // still 0. The full case, with 2 failures, is one.
    DiscoveryDiagnostics errorWithoutFailures;
    errorWithoutFailures.lastError = QStringLiteral("mDNS timeout");
    errorWithoutFailures.mdnsAttempts = 3;
    DiscoveryDiagnostics full;
    // An afternoon hour, so a 12-hour clock in the report would show up as 05 in place of 17.
    full.lastSuccessfulDiscovery = QDateTime(QDate(2026, 3, 4), QTime(17, 0, 1), Qt::LocalTime);
    full.mdnsAttempts = 12;
    full.consecutiveFailures = 2;
    full.lastError = QStringLiteral("Browse failed");
    // One interface for each heading: en0 is plain Wi-Fi, en5 is Ethernet with the link-local tag.
    // Addresses are listed in the order given here.
    full.interfaces = {
        NetworkInterfaceInfo(QStringLiteral("en0"), {QStringLiteral("192.168.1.20")}),
        NetworkInterfaceInfo(QStringLiteral("en5"), {QStringLiteral("169.254.17.200"), QStringLiteral("fe80::5")}),
    };
    full.devices = {device("Booth iPad", "192.168.1.30", 6000, DeviceConnection::wireless, false),
                    device("USB Cam", "169.254.2.2", 6001, DeviceConnection::usb, true)};
    const Case cases[] = {
        {"never ran, nothing listed", nothing,
         QStringLiteral("Last Discovery: Not yet run\nDiscovery Attempts: 0\nConsecutive Failures: 0\n\n"
                        "--- Network Interfaces ---\n\n--- Connected Devices ---\n"),
         false},
        {"an error without failures still has its line", errorWithoutFailures,
         QStringLiteral("Last Discovery: Not yet run\nDiscovery Attempts: 3\nConsecutive Failures: 0\n"
                        "Last Error: mDNS timeout\n\n--- Network Interfaces ---\n\n--- Connected Devices ---\n"),
         false},
        {"everything", full,
         QStringLiteral("Last Discovery: 2026-03-04 17:00:01\nDiscovery Attempts: 12\nConsecutive Failures: 2\n"
                        "Last Error: Browse failed\n\n"
                        "--- Network Interfaces ---\n"
                        "en0 (Wi-Fi)\n  - 192.168.1.20\n"
                        "en5 (Ethernet) [Link-Local]\n  - 169.254.17.200\n  - fe80::5\n\n"
                        "--- Connected Devices ---\n"
                        "Booth iPad (Wi-Fi)\n  - Host: 192.168.1.30:6000\n"
                        "USB Cam (USB)\n  - Host: 169.254.2.2:6001\n"),
         true},
    };
    for (const auto &c : cases) {
        // Compared as std::string, which GoogleTest can print as text when a report differs.
        EXPECT_EQ(buildDiagnosticsReport(c.state, now, QStringLiteral("linux 6.1")).toStdString(),
                  (head + c.body).toStdString())
            << c.name;
        EXPECT_EQ(isDiscoveryErrorState(c.state), c.errorState) << c.name;
    }
}

// The flag selects the address check; a password only has to contain something other than white
// space. Blank text is reported as empty before the address is looked at, so "   " gets the same
// message in both kinds of field. Addresses are not trimmed: a leading space makes one invalid,
// while a space inside a quoted local part is accepted. The domain needs a dot, and its last label
// may not be like c0m1.
TEST(FormRules, LoginFieldTable)
{
    struct Case {
        const char *text;
        bool email;
        const char *error;
    } cases[] = {
        {"", true, "This field cannot be empty."},
        {"   ", true, "This field cannot be empty."},
        {"   ", false, "This field cannot be empty."},
        {"secret", false, nullptr},
        {"ops@example.com", true, nullptr},
        {"Ops.Team@Example.COM", true, nullptr},
        {"o'brien+tag@mail.example.co.uk", true, nullptr},
        {"\"quoted local\"@example.com", true, nullptr},
        {"jörg@bücher.de", true, nullptr},
        {"ops@example", true, "This field requires a valid email address."},
        {"ops@@example.com", true, "This field requires a valid email address."},
        {"ops.@example.com", true, "This field requires a valid email address."},
        {"ops@example.c0m1", true, "This field requires a valid email address."},
        {"ops example@x.com", true, "This field requires a valid email address."},
        {" ops@example.com", true, "This field requires a valid email address."},
    };
    for (const auto &c : cases) {
        const auto error = loginFieldError(q(c.text), c.email);
        if (c.error)
            EXPECT_EQ(error.value_or(QStringLiteral("<valid>")), q(c.error)) << c.text;
        else
            EXPECT_FALSE(error.has_value()) << c.text;
    }
}

// Two functions are held against each row: the message shown for the input, and whether there is a
// PIN to save. They differ for "1234567", which has no message but yields nothing to save. An
// empty PIN is valid and does yield a value. Characters are checked before length, so "a" is told
// about numbers and not about the minimum of four.
TEST(FormRules, PinTable)
{
    struct Case {
        const char *text;
        const char *error;
        bool saves;
    } cases[] = {
        {"", nullptr, true},        {"1", "PIN must be at least 4 digits", false},
        {"123", "PIN must be at least 4 digits", false},
        {"1234", nullptr, true},    {"123456", nullptr, true},
        {"1234567", nullptr, false},  // the field stops at six; Save still refuses
        {"12a4", "PIN must contain only numbers", false},
        {"a", "PIN must contain only numbers", false},
        {" 1234", "PIN must contain only numbers", false},
    };
    for (const auto &c : cases) {
        const auto error = pinInputError(q(c.text));
        // A missing error and a null in the table both become an empty string, so one comparison
        // serves both kinds of row.
        EXPECT_EQ(error.value_or(QString()), c.error ? q(c.error) : QString()) << c.text;
        EXPECT_EQ(pinToSave(q(c.text)).has_value(), c.saves) << c.text;
    }
}

TEST(FormRules, UpdateNoticeAndLinks)
{
    EXPECT_FALSE(updateNoticeLabel(std::nullopt, QStringLiteral("1.2.0.5")));
    EXPECT_FALSE(updateNoticeLabel(QStringLiteral("1.2.0.5"), QStringLiteral("1.2.0.5")));
    EXPECT_EQ(updateNoticeLabel(QStringLiteral("1.1.0.1"), QStringLiteral("1.2.0.5")).value_or(QString()),
              QStringLiteral("Update available (v1.1.0.1)"));

    EXPECT_TRUE(isWebLink(QStringLiteral("https://help.example.com/setup")));
    EXPECT_TRUE(isWebLink(QStringLiteral("http://192.168.1.20:8080")));
    EXPECT_FALSE(isWebLink(QStringLiteral("file:///etc/passwd")));
    EXPECT_FALSE(isWebLink(QStringLiteral("javascript:alert(1)")));
    EXPECT_FALSE(isWebLink(QStringLiteral("smb://server/share")));
    EXPECT_FALSE(isWebLink(QStringLiteral("https://")));
    EXPECT_FALSE(isWebLink(QString()));
}

// The first tap of a run is silent and the second announces three more, so the fifth one toggles.
// Toggling ends the run: the tap at 500 comes only 100 ms later, yet counts as a new first tap and
// says nothing.
TEST(FormRules, VersionTaps)
{
    using Kind = VersionTapCounter::Kind;
    struct Step {
        // Milliseconds. The gap is measured from the previous tap, not from the start of the run,
        // so five taps spread over 8000 ms still count while no gap exceeds 2000. From 300 to 2800
        // is 2500, which starts over.
        qint64 at;
        // The mode as it is before the tap. It decides between the enable and disable wording; the
        // counter is told it on each tap.
        bool debugOn;
        Kind kind;
        const char *message;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
    } cases[] = {
        {"five quick taps enable",
         {{0, false, Kind::nothing, ""},
          {100, false, Kind::countdown, "3 more taps to enable debug mode"},
          {200, false, Kind::countdown, "2 more taps to enable debug mode"},
          {300, false, Kind::countdown, "1 more taps to enable debug mode"},
          {400, false, Kind::toggle, "Debug mode enabled"},
          {500, true, Kind::nothing, ""}}},
        {"gaps of exactly 2000 ms continue the run",
         {{0, true, Kind::nothing, ""},
          {2000, true, Kind::countdown, "3 more taps to disable debug mode"},
          {4000, true, Kind::countdown, "2 more taps to disable debug mode"},
          {6000, true, Kind::countdown, "1 more taps to disable debug mode"},
          {8000, true, Kind::toggle, "Debug mode disabled"}}},
        {"a pause of 2.5 s restarts the count",
         {{0, false, Kind::nothing, ""},
          {100, false, Kind::countdown, "3 more taps to enable debug mode"},
          {200, false, Kind::countdown, "2 more taps to enable debug mode"},
          {300, false, Kind::countdown, "1 more taps to enable debug mode"},
          {2800, false, Kind::nothing, ""},
          {2900, false, Kind::countdown, "3 more taps to enable debug mode"}}},
        {"2001 ms is too long", {{0, false, Kind::nothing, ""}, {2001, false, Kind::nothing, ""}}},
    };
    for (const auto &c : cases) {
        // One counter for each case, since its count must carry over from step to step but not
        // into the next case.
        VersionTapCounter counter;
        for (const auto &s : c.steps) {
            const auto outcome = counter.tap(s.at, s.debugOn);
            EXPECT_EQ(outcome.kind, s.kind) << c.name << " at " << s.at;
            EXPECT_EQ(outcome.message, q(s.message)) << c.name << " at " << s.at;
        }
    }
}

TEST(DataWipe, DeletesOnlyTheDataFolder)
{
    // The data folder sits one level down, so that a neighbour folder exists whose survival can be
    // checked.
    const QString root = test::freshDir(QStringLiteral("wipe"));
    const QString data = root + QStringLiteral("/pellora");
    const QString outside = root + QStringLiteral("/mirror");
    QDir().mkpath(data + QStringLiteral("/EVT1"));
    QDir().mkpath(outside);
    // The temporary file object creates an empty file and closes it again at the end of the
    // statement.
    QFile(outside + QStringLiteral("/keep.jpg")).open(QIODevice::WriteOnly);
    QFile(data + QStringLiteral("/.halvex.db")).open(QIODevice::WriteOnly);
    // A copy folder linked from inside the data folder is not followed.
    ASSERT_TRUE(QFile::link(outside, data + QStringLiteral("/EVT1/mirror-link")));

    // Records the steps as they run, so the comparison also proves that logout was not called
    // while signed out.
    std::vector<QString> order;
    WipeSteps steps;
    steps.isSignedIn = [] { return false; };
    steps.logout = [&]() -> QCoro::Task<void> {
        order.push_back(QStringLiteral("logout"));
        co_return;
    };
    steps.closeDatabase = [&]() -> QCoro::Task<void> {
        order.push_back(QStringLiteral("close"));
        throw std::runtime_error("already closed");  // ignored
        // Never reached, but it makes the lambda a coroutine. The exception is then kept in the
        // task and surfaces when that is awaited, not at the call.
        co_return;
    };
    steps.dataFolder = data;
    steps.closeApplication = [&] { order.push_back(QStringLiteral("quit")); };
    test::await(wipeApplicationData(steps));
    // The close step threw, yet the folder is gone and the application was asked to quit, so a
    // failing close does not hold up the wipe.
    EXPECT_EQ(order, (std::vector<QString>{QStringLiteral("close"), QStringLiteral("quit")}));
    EXPECT_FALSE(QFileInfo::exists(data));
    EXPECT_TRUE(QFileInfo::exists(outside + QStringLiteral("/keep.jpg")));

    // The folder already gone: nothing to delete, the application still closes.
    order.clear();
    test::await(wipeApplicationData(steps));
    EXPECT_EQ(order, (std::vector<QString>{QStringLiteral("close"), QStringLiteral("quit")}));

    // A folder that is not the data folder is left alone.
    EXPECT_FALSE(deleteDataFolder(outside));
    EXPECT_TRUE(QFileInfo::exists(outside + QStringLiteral("/keep.jpg")));
}

// Unlike a failing close, a failing logout reaches the caller and ends the wipe at once. The
// database stays open, the folder stays on disk and the application keeps running, so the user can
// try again with nothing lost.
TEST(DataWipe, AFailingLogoutStopsEverything)
{
    const QString data = test::freshDir(QStringLiteral("wipe2")) + QStringLiteral("/pellora");
    QDir().mkpath(data);
    bool closed = false, quit = false;
    WipeSteps steps;
    steps.isSignedIn = [] { return true; };
    steps.logout = []() -> QCoro::Task<void> {
        throw std::runtime_error("No internet connection");
        co_return;
    };
    steps.closeDatabase = [&]() -> QCoro::Task<void> {
        closed = true;
        co_return;
    };
    steps.dataFolder = data;
    steps.closeApplication = [&] { quit = true; };
    EXPECT_THROW(test::await(wipeApplicationData(steps)), std::runtime_error);
    EXPECT_FALSE(closed);
    EXPECT_FALSE(quit);
    EXPECT_TRUE(QFileInfo::exists(data));
}
