// The print controller's state against a private cupsd: settings and their write-back,
// the initial selection, the print sizes per mode, printer tracking and test pages.

#include "printing/print_controller.h"
#include "platform/log.h"
#include "print_fixture.h"

#include <QFileInfo>
#include <qcoro/qcorotimer.h>

using namespace halvex;
using namespace halvex::test;
using namespace std::chrono_literals;

namespace {

// These are the two queues the tests count on. A test that adds another to the private cupsd has
// to remove it again, or the count of two in the first test may no longer hold.
const QString photoQueue = QStringLiteral("halvex_photo");
const QString hiresQueue = QStringLiteral("halvex_hires");
const QString settings = QStringLiteral("settings");

// A credential store whose reads fail while failReads is set (a damaged or locked item);
// writes still go through.
class UnreadableCredentialStore : public MemoryCredentialStore
{
public:
    bool failReads = true;
    QCoro::Task<std::optional<QString>> read(const QString &key) override
    {
        // The body is a coroutine, so the exception does not leave the call itself; it reaches the
        // caller when the task is awaited, as a failure of a real store would.
        if (failReads)
            throw CredentialStoreError("the item cannot be decrypted");
        // The qualified name calls the base class's read() directly; a plain read(key) would come
        // back here without end.
        co_return co_await MemoryCredentialStore::read(key);
    }
};

// Gives a test its own database, configuration and credential store. SetUp() stops short of making
// the controller, so that a test can first store the settings it wants found; create() then starts
// the controller on them. Calling dispose(), reset() and create() again plays a restart on the
// same database.
class PrintControllerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A new store per test keeps a PIN item written by one test out of the next.
        credentials = std::make_shared<MemoryCredentialStore>();
        CredentialStore::setInstance(credentials);
        // The test's name goes into the names of the database and the configuration, which keeps
        // the tests' records apart.
        name = QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name());
        db = openDatabase(QStringLiteral("db-") + name);
        await(Printers::initialize(db));
        analytics = offlineAnalytics(db);
        remote = packagedConfig(db, QStringLiteral("config-") + name, db::Json::object());
        // With an hour between polls, printer changes are noticed where a test calls
        // refreshAsync(), not at a moment it cannot foresee.
        options.pollInterval = 1h;
        options.sizeWaitInterval = 50ms;
        // The lambda captures this and reads clockMicros on each call, so a test moves the
        // controller's time by adding to that field.
        options.clock = [this] { return clockMicros; };
        // The queues outlast a single test; pages captured earlier would otherwise be counted by
        // waitForCapturedJobs() in this one.
        clearCaptured(photoQueue);
        clearCaptured(hiresQueue);
    }

    void TearDown() override
    {
        // The pointer is null if a test stopped before create() finished. The controller goes
        // first because it writes to the database and uses the analytics released below.
        if (controller)
            controller->dispose();
        controller.reset();
        analytics->dispose();
        // Tests that close the database themselves to make writes fail reach this as a second
        // close().
        await(db->close());
    }

    void create()
    {
        controller = await(PrintController::create(analytics, QStringLiteral("2.4.1.57"), remote, db, options));
        // Set after create() has finished, so messages holds what is reported from then on. A
        // message flagged as an error fails the test that caused it.
        controller->onMessage = [this](const QString &text, bool isError) {
            messages.append(text);
            EXPECT_FALSE(isError);
        };
    }

    Printer printerNamed(const QString &queue)
    {
        for (const Printer &p : controller->printers.get()) {
            if (p.name == queue)
                return p;
        }
        // An ASSERT needs a function returning void, so the failure is recorded here and an empty
        // printer returned.
        ADD_FAILURE() << "no queue " << queue.toStdString();
        return {};
    }

    // Waits until the stored setting equals the value (absent when value is null).
    bool settingBecomes(const char *key, const db::Json &value)
    {
        // Settings are written after the set() call returns, hence the repeated look. The first
        // match ends the wait, so a check that a value stays needs flushEvents() before it to give
        // a wrong write its time.
        return waitUntil(
            [&] {
                const db::Value stored = await(db->get(settings, QString::fromLatin1(key)));
                return value.is_null() ? !stored : (stored && *stored == value);
            },
            5s);
    }

    // Runs the event loop for 100 ms. It serves checks that something does not happen, where there
    // is no condition to wait for.
    void flushEvents() { QCoro::waitFor(QCoro::sleepFor(100ms)); }

    // The database file once it holds the PIN's digest.
    QByteArray storedBytes()
    {
        QByteArray bytes;
        // Without waiting for the digest's key, a search for the PIN in the file could come up
        // empty just because nothing had been written yet.
        waitUntil([&] {
            QFile f(db->path());
            // The raw file is read, not the records, so text left anywhere in it is found. A
            // failed open gives no bytes and the wait goes on.
            bytes = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
            return bytes.contains("kioskPinDigest");
        });
        return bytes;
    }

    QString name;
    // In microseconds: adding 59'000'000 moves the controller's clock by 59 seconds.
    qint64 clockMicros = 1'700'000'000'000'000;
    QStringList messages;
    PrintController::Options options;
    // Kept under its concrete type because the tests look into items(), which shows what is stored
    // without going through read().
    std::shared_ptr<MemoryCredentialStore> credentials;
    std::shared_ptr<db::Database> db;
    std::shared_ptr<Analytics> analytics;
    std::shared_ptr<RemoteConfig> remote;
    // As the last member it is destroyed first, ahead of the database, analytics and configuration
    // it was created with.
    std::unique_ptr<PrintController> controller;
};

} // namespace

TEST_F(PrintControllerTest, FreshDatabaseTakesAndStoresEveryDefault)
{
    create();
    EXPECT_EQ(controller->printers.get().size(), 2u);
    EXPECT_FALSE(controller->selectedPrinter.get()) << "two printers connected and none saved";
    EXPECT_TRUE(settingBecomes("autoprint", true));
    EXPECT_TRUE(settingBecomes("debugMode", false));
    EXPECT_TRUE(settingBecomes("quickStartSeen", false));
    EXPECT_TRUE(settingBecomes("defaultMargins", db::Json::parse(R"({"topMm":0.0,"bottomMm":0.0,"leftMm":0.0,"rightMm":0.0})")));
    // The version is stored on the first start; it is what keeps the next start from resetting the
    // margins again.
    EXPECT_TRUE(settingBecomes("defaultMarginsVersion", 1));
    EXPECT_TRUE(settingBecomes("confirmationPrintMode", "everyReconnect"));
    EXPECT_TRUE(settingBecomes("kioskPhotoSource", "allEvents"));
    EXPECT_TRUE(settingBecomes("kioskSlideshowInterval", 5));
    EXPECT_TRUE(settingBecomes("kioskInactivityTimeout", 30));
    EXPECT_TRUE(settingBecomes("kioskSlideshowEnabled", true));
    EXPECT_TRUE(settingBecomes("selectedPrinter", nullptr));
    // The expected value comes from the controller, so this shows that the stored record and the
    // digest in use are the same.
    EXPECT_TRUE(settingBecomes("kioskPinDigest", controller->kioskPinDigest.get().toJson()));
    EXPECT_TRUE(settingBecomes("kioskPin", nullptr)) << "the PIN is never stored in the clear";
    EXPECT_FALSE(storedBytes().contains("7086"));
    EXPECT_TRUE(credentials->items().isEmpty()) << "nothing goes to the keyring";
    EXPECT_TRUE(await(controller->verifyKioskPin(QStringLiteral("7086"))));
    // One digit off, to show that the check compares the PIN and does not accept just any four
    // digits.
    EXPECT_FALSE(await(controller->verifyKioskPin(QStringLiteral("7087"))));
    EXPECT_EQ(controller->kioskPinLength(), 4);
    // The value is there straight after create(); the test with a selected printer has to wait for
    // the sizes to become ready.
    EXPECT_EQ(controller->printSizes.value()->size(), 0u) << "no printer selected: an empty map";
}

TEST_F(PrintControllerTest, OldStoredValuesAreMigrated)
{
    // Margins without a stored defaultMarginsVersion count as old. The 3.0 is not kept: all four
    // margins become zero.
    await(db->put(settings, QStringLiteral("defaultMargins"), db::Json{{"topMm", 3.0}}));
    // This names no known mode, so the default everyReconnect is used and also replaces the stored
    // text.
    await(db->put(settings, QStringLiteral("confirmationPrintMode"), "sometimes"));
    // A PIN in the clear, under the key used before the digest. The default PIN must not win over
    // it.
    await(db->put(settings, QStringLiteral("kioskPin"), "1234"));
    await(db->put(settings, QStringLiteral("kioskPhotoSource"), "selectedEvent"));
    await(db->put(settings, QStringLiteral("kioskSelectedEventcode"), "EVT9"));
    // Capturing starts before create(), because the migration logs its line while the controller
    // is being made.
    log::ScopedLogCapture log;
    create();
    EXPECT_TRUE(log.contains(QStringLiteral("[Migration] Reset default margins from old non-zero values to zero")));
    EXPECT_EQ(controller->defaultMargins.get(), (MarginConfig{.topMm = 0.0, .bottomMm = 0.0, .leftMm = 0.0, .rightMm = 0.0}));
    EXPECT_EQ(controller->confirmationPrintMode.get(), ConfirmationPrintMode::everyReconnect);
    EXPECT_TRUE(settingBecomes("confirmationPrintMode", "everyReconnect"));
    EXPECT_TRUE(await(controller->verifyKioskPin(QStringLiteral("1234"))));
    EXPECT_FALSE(await(controller->verifyKioskPin(QStringLiteral("7086"))));
    EXPECT_TRUE(settingBecomes("kioskPin", nullptr)) << "carried over into the digest";
    EXPECT_TRUE(settingBecomes("kioskPinDigest", controller->kioskPinDigest.get().toJson()));
    EXPECT_EQ(controller->kioskPhotoSource.get(), KioskPhotoSource::selectedEvent);
    EXPECT_EQ(controller->kioskSelectedEventcode.get(), QStringLiteral("EVT9"));

    // With the version stored, margins saved later survive the next start.
    controller->defaultMargins.set(MarginConfig{.topMm = 2.5});
    // The write has to be in the store before the controller is disposed of, or the restart could
    // find the zeros. Margins that are not set are left out of the record, so it holds topMm
    // alone.
    ASSERT_TRUE(settingBecomes("defaultMargins", db::Json{{"topMm", 2.5}}));
    controller->dispose();
    controller.reset();
    create();
    // The first start stored the version, so the 2.5 is taken as it is and not reset as the 3.0
    // was.
    EXPECT_EQ(controller->defaultMargins.get(), MarginConfig{.topMm = 2.5});
}

TEST_F(PrintControllerTest, AKeyringPinIsCarriedOverOnceAndItsItemRemoved)
{
    const QString item = QStringLiteral("kiosk-exit-pin");
    // Written before create(), since the controller looks for a PIN to carry over while it starts.
    await(credentials->write(item, QStringLiteral("5151")));
    create();
    EXPECT_TRUE(await(controller->verifyKioskPin(QStringLiteral("5151"))));
    EXPECT_FALSE(await(controller->verifyKioskPin(QStringLiteral("7086"))));
    EXPECT_TRUE(settingBecomes("kioskPinDigest", controller->kioskPinDigest.get().toJson()));
    // The item may go some time after create() returns, so its removal is waited for.
    EXPECT_TRUE(waitUntil([&] { return !credentials->items().contains(item); })) << "the keyring keeps the PIN";
    EXPECT_FALSE(storedBytes().contains("5151"));

    // The next start reads the digest alone.
    controller->dispose();
    controller.reset();
    create();
    // The keyring item is gone by now, so the operator's PIN can be known from the stored digest
    // alone.
    EXPECT_TRUE(await(controller->verifyKioskPin(QStringLiteral("5151"))));
    EXPECT_FALSE(await(controller->verifyKioskPin(QStringLiteral("7086"))));
}

TEST_F(PrintControllerTest, WithoutAReachableKeyringTheDefaultOpensTheKioskUntilTheKeyringIsBack)
{
    const QString item = QStringLiteral("kiosk-exit-pin");
    auto store = std::make_shared<UnreadableCredentialStore>();
    store->failReads = false;
    await(store->write(item, QStringLiteral("5151")));
    store->failReads = true;
    // Replaces the store from SetUp() and has to come before create(). The fixture's credentials
    // still points to the other store, so the checks below ask store itself.
    CredentialStore::setInstance(store);
    create();
    // Gives a wrong write of the default's digest, or a wrong removal of the item, time to happen
    // before both are ruled out below.
    flushEvents();
    // The kiosk starts and can be left.
    EXPECT_EQ(await(controller->kioskLaunchRefusal()), QString());
    EXPECT_TRUE(await(controller->verifyKioskPin(QStringLiteral("7086"))));
    // The operator's PIN cannot be read, so it is refused for now although it is still in the
    // keyring.
    EXPECT_FALSE(await(controller->verifyKioskPin(QStringLiteral("5151"))));
    // The default made without asking the keyring is not stored, nor is the keyring touched.
    EXPECT_FALSE(await(db->get(settings, QStringLiteral("kioskPinDigest"))));
    // If the item were lost here, the later start would have nothing to carry over.
    EXPECT_EQ(store->items().value(item), QStringLiteral("5151"));

    // With the keyring back, the operator's PIN is carried over.
    controller->dispose();
    controller.reset();
    store->failReads = false;
    // This start asks the keyring again because no digest was stored. Had the default's digest
    // been kept, it would be read alone and the operator's PIN ignored.
    create();
    EXPECT_TRUE(await(controller->verifyKioskPin(QStringLiteral("5151"))));
    EXPECT_FALSE(await(controller->verifyKioskPin(QStringLiteral("7086"))));
    EXPECT_TRUE(settingBecomes("kioskPinDigest", controller->kioskPinDigest.get().toJson()));
}

TEST_F(PrintControllerTest, SettingsAreWrittenBackOnEveryChange)
{
    // The selection is stored as the queue's name. The queue is connected, so create() restores
    // it, which two connected printers without a saved name would not give.
    await(db->put(settings, QStringLiteral("selectedPrinter"), hiresQueue.toStdString()));
    create();
    ASSERT_TRUE(controller->selectedPrinter.get());
    EXPECT_EQ(controller->selectedPrinter.get()->name, hiresQueue);

    controller->debugMode.set(true);
    controller->kioskSlideshowInterval.set(12);
    controller->kioskIdleVideoPath.set(QStringLiteral("/videos/idle.mp4"));
    ASSERT_TRUE(controller->setKioskPin(QStringLiteral("2468")));
    // A PIN with a letter is refused by the return value and leaves the one just set in force, as
    // the next check shows.
    EXPECT_FALSE(controller->setKioskPin(QStringLiteral("24a8")));
    EXPECT_TRUE(await(controller->verifyKioskPin(QStringLiteral("2468")))) << "at once, before its digest is made";
    EXPECT_TRUE(settingBecomes("debugMode", true));
    EXPECT_TRUE(settingBecomes("kioskSlideshowInterval", 12));
    EXPECT_TRUE(settingBecomes("kioskIdleVideoPath", "/videos/idle.mp4"));
    // The default's digest may already be stored from create(), so a record being present proves
    // nothing; the wait goes on until the stored digest matches the new PIN.
    EXPECT_TRUE(waitUntil([&] {
        const db::Value stored = await(db->get(settings, QStringLiteral("kioskPinDigest")));
        const auto digest = stored ? PinDigest::fromJson(*stored) : std::nullopt;
        return digest && digest->length == 4 && digest->matches(QStringLiteral("2468"));
    }));
    // Asked again now that the digest is stored: the answer must stay the same once it no longer
    // rests on the PIN just entered.
    EXPECT_TRUE(await(controller->verifyKioskPin(QStringLiteral("2468"))));
    EXPECT_FALSE(await(controller->verifyKioskPin(QStringLiteral("7086"))));
    // Clearing an optional setting removes its record instead of storing an empty value.
    controller->kioskIdleVideoPath.set(std::nullopt);
    EXPECT_TRUE(settingBecomes("kioskIdleVideoPath", nullptr));

    controller->selectedPrinter.set(printerNamed(photoQueue));
    EXPECT_TRUE(settingBecomes("selectedPrinter", "halvex_photo"));
    controller->selectedPrinter.set(std::nullopt);
    EXPECT_TRUE(settingBecomes("selectedPrinter", nullptr)) << "an explicit deselection forgets the printer";
}

TEST_F(PrintControllerTest, SettingOperationsFinishOnceStoredAndUndoAFailedWrite)
{
    create();
    // Reads once and does not wait, unlike settingBecomes(), so it fails if an operation finishes
    // before its write. A missing record reads as a null value.
    const auto storedNow = [&](const char *name) {
        const QString key = QString::fromLatin1(name);
        const db::Value value = await(db->get(settings, key));
        return value ? *value : db::Json();
    };
    // Each one's write is in the store by the time it finishes.
    await(controller->setAutoprintAsync(false));
    EXPECT_EQ(storedNow("autoprint"), false);
    await(controller->setQuickStartSeenAsync(true));
    EXPECT_EQ(storedNow("quickStartSeen"), true);
    MarginConfig margins;
    margins.topMm = 2.5;
    await(controller->setDefaultMarginsAsync(margins));
    EXPECT_EQ(storedNow("defaultMargins"), margins.toJson());
    Printer photo = printerNamed(photoQueue);
    await(controller->selectPrinterAsync(photo));
    EXPECT_EQ(storedNow("selectedPrinter"), "halvex_photo");

    // A store that refuses: the failure is passed on and the setting is what it was.
    await(db->close());
    // On the closed database the write throws. The setting must return to false, the value before
    // the call, and not to the default of true.
    EXPECT_THROW(await(controller->setAutoprintAsync(true)), db::DatabaseError);
    EXPECT_FALSE(controller->autoprint.get());
    MarginConfig wider;
    wider.topMm = 9.0;
    // The margins go back as well: from 9.0 to the 2.5 stored earlier.
    EXPECT_THROW(await(controller->setDefaultMarginsAsync(wider)), db::DatabaseError);
    EXPECT_EQ(controller->defaultMargins.get().topMm, 2.5);
    Printer hires = printerNamed(hiresQueue);
    // An earlier selection exists here, so the failed change goes back to it. The next test covers
    // a first selection, where there is none to return to.
    EXPECT_THROW(await(controller->selectPrinterAsync(hires)), db::DatabaseError);
    ASSERT_TRUE(controller->selectedPrinter.get());
    EXPECT_EQ(controller->selectedPrinter.get()->name, photoQueue);
}

TEST_F(PrintControllerTest, AFirstSelectionStaysWhenItsWriteFails)
{
    create();
    // Two printers are connected and none is saved, so nothing is selected; the test depends on
    // this start.
    ASSERT_FALSE(controller->selectedPrinter.get());
    await(db->close());
    // Going back to none would delete a stored selection of a printer not connected now.
    Printer photo = printerNamed(photoQueue);
    EXPECT_THROW(await(controller->selectPrinterAsync(photo)), db::DatabaseError);
    // Despite the exception the new selection stays in use, unlike a failed change from one
    // printer to another.
    ASSERT_TRUE(controller->selectedPrinter.get());
    EXPECT_EQ(controller->selectedPrinter.get()->name, photoQueue);
}

TEST_F(PrintControllerTest, PrintSizesLeaveOutDisabledSizesPerMode)
{
    // An entry is a page size and a mode joined by a slash. This one turns off w288h432 for strips
    // and leaves it on for normal prints.
    await(db->put(QStringLiteral("printer-disabled-sizes"), photoQueue, db::Json::array({"w288h432/strip"})));
    await(db->put(settings, QStringLiteral("selectedPrinter"), photoQueue.toStdString()));
    create();
    // The sizes are loaded after create() returns; until they are ready, value() may have nothing
    // to look at.
    ASSERT_TRUE(waitUntil([&] { return controller->printSizes.state() == ResourceState::ready; }));
    const PrintSizeMap sizes = *controller->printSizes.value();
    auto keywords = [&](PrintMode mode) {
        QStringList list;
        for (const PrintSizePtr &s : sizes.at(mode))
            list.append(s->pageSize);
        return list;
    };
    // The lists are compared with their order, so a change in how the sizes are sorted fails here
    // too.
    EXPECT_EQ(keywords(PrintMode::normal),
              (QStringList{QStringLiteral("w288h432"), QStringLiteral("5x7"), QStringLiteral("w432h576"), QStringLiteral("Strip2x6")}));
    EXPECT_EQ(keywords(PrintMode::strip),
              (QStringList{QStringLiteral("5x7"), QStringLiteral("w432h576"), QStringLiteral("Strip2x6")}));

    // Switching every strip size off leaves no strip entry at all.
    await(db->put(QStringLiteral("printer-disabled-sizes"), photoQueue,
                  db::Json::array({"w288h432/strip", "5x7/strip", "w432h576/strip", "Strip2x6/strip"})));
    // Awaited, so that value() below is made from the list just stored.
    await(controller->printSizes.refresh());
    // The mode's key is missing, not present with an empty list, so code using the map has to
    // check before it looks up a mode.
    EXPECT_EQ(controller->printSizes.value()->count(PrintMode::strip), 0u);
    EXPECT_EQ(controller->printSizes.value()->count(PrintMode::normal), 1u);
}

TEST_F(PrintControllerTest, SavedPrinterNotUpAtStartIsPickedUpLater)
{
    const QString late = QStringLiteral("late_printer");
    await(db->put(settings, QStringLiteral("selectedPrinter"), late.toStdString()));
    create();
    EXPECT_FALSE(controller->selectedPrinter.get());
    // Time for a wrong write: the empty selection must not be stored over the saved name merely
    // because the printer is not up.
    flushEvents();
    EXPECT_TRUE(settingBecomes("selectedPrinter", late.toStdString())) << "the saved choice stays";

    const QString ppd = QString::fromLocal8Bit(qgetenv("HALVEX_CUPS_PPD_DIR")) + QStringLiteral("/halvex-photo.ppd");
    // After -p, the option -E enables the new queue and lets it accept jobs. The capture device
    // puts the jobs into the queue's own directory, where waitForCapturedJobs() finds them.
    ASSERT_EQ(cupsTool(QStringLiteral("lpadmin"),
                       {QStringLiteral("-p"), late, QStringLiteral("-E"), QStringLiteral("-v"),
                        QStringLiteral("capture:") + captureDir(late), QStringLiteral("-P"), ppd}),
              0);
    await(controller->refreshAsync());
    ASSERT_TRUE(controller->selectedPrinter.get());
    EXPECT_EQ(controller->selectedPrinter.get()->name, late);
    // The whole list is compared, so a second message about the same printer would fail as well.
    EXPECT_EQ(messages, QStringList{QStringLiteral("Printer \"late_printer\" auto-selected")});

    // The test page reaches the printer: a 4x6 page at 300 dpi.
    const std::vector<CapturedJob> jobs = waitForCapturedJobs(late, 1);
    // Removed ahead of the assertion: if that ended the test early, the queue would stay behind
    // and upset tests that count on two printers.
    cupsTool(QStringLiteral("lpadmin"), {QStringLiteral("-x"), late});
    ASSERT_EQ(jobs.size(), 1u);
    // The name gives the size in points, 72 to the inch: 288 / 72 = 4 inches by 432 / 72 = 6.
    EXPECT_EQ(jobs[0].options.value(QStringLiteral("PageSize")), QStringLiteral("w288h432"));
    EXPECT_EQ(pngImage(jobs[0].data()).size(), QSize(1200, 1800));
    // The job's title is the path of the page file, which lets the next check watch that file
    // disappear.
    EXPECT_TRUE(QFileInfo(jobs[0].title).fileName().startsWith(QStringLiteral("confirmation-print-")));
    EXPECT_TRUE(waitUntil([&] { return !QFileInfo::exists(jobs[0].title); })) << "the page file is removed";
}

TEST_F(PrintControllerTest, DeselectingASavedPrinterThatIsAwayForgetsIt)
{
    const QString away = QStringLiteral("switched_off_printer");
    await(db->put(settings, QStringLiteral("selectedPrinter"), away.toStdString()));
    create();
    flushEvents();
    // The name is still stored although nothing is selected; without this the deletion checked
    // below would prove nothing.
    ASSERT_TRUE(settingBecomes("selectedPrinter", away.toStdString()));

    // The operator turns the selection off: the printer must not come back by itself.
    controller->selectedPrinter.set(std::nullopt);
    // The selection was already empty, so set() did not change its value. The record must go all
    // the same, because the explicit call is what counts.
    EXPECT_TRUE(settingBecomes("selectedPrinter", nullptr));
    const QString ppd = QString::fromLocal8Bit(qgetenv("HALVEX_CUPS_PPD_DIR")) + QStringLiteral("/halvex-photo.ppd");
    ASSERT_EQ(cupsTool(QStringLiteral("lpadmin"),
                       {QStringLiteral("-p"), away, QStringLiteral("-E"), QStringLiteral("-v"),
                        QStringLiteral("capture:") + captureDir(away), QStringLiteral("-P"), ppd}),
              0);
    await(controller->refreshAsync());
    // The queue is removed before the checks, so a failure in them cannot leave it for other
    // tests.
    cupsTool(QStringLiteral("lpadmin"), {QStringLiteral("-x"), away});
    EXPECT_FALSE(controller->selectedPrinter.get());
    // No message means that the printer was not selected automatically when it came up.
    EXPECT_TRUE(messages.isEmpty()) << messages.join(QLatin1Char('\n')).toStdString();
}

TEST_F(PrintControllerTest, ReconnectingPrinterGetsATestPageWithinThePolicy)
{
    await(db->put(settings, QStringLiteral("selectedPrinter"), photoQueue.toStdString()));
    create();
    log::ScopedLogCapture log;
    // Takes the printer away and brings it back. The refresh in the middle is needed: polling is
    // an hour apart, and without it the controller would never see the queue disabled and so
    // notice no change.
    auto cycle = [&] {
        EXPECT_EQ(cupsTool(QStringLiteral("cupsdisable"), {photoQueue}), 0);
        await(controller->refreshAsync());
        EXPECT_EQ(cupsTool(QStringLiteral("cupsenable"), {photoQueue}), 0);
        await(controller->refreshAsync());
    };

    cycle();  // error status, then back: disappeared, appeared
    EXPECT_TRUE(log.contains(QStringLiteral("[PrinterChange] disappeared: halvex_photo")));
    EXPECT_TRUE(log.contains(QStringLiteral("[PrinterChange] appeared: halvex_photo")));
    EXPECT_EQ(controller->selectedPrinter.get()->name, photoQueue) << "the selection stays while it is away";
    EXPECT_EQ(messages, QStringList{QStringLiteral("Printer \"halvex_photo\" reconnected")});
    EXPECT_EQ(waitForCapturedJobs(photoQueue, 1).size(), 1u);
    // The clock is moved only after the first page is sent, so that the cooldown is counted from
    // the time before the move. The capture keeps its lines over all cycles, so each later wait
    // looks for a different text.
    ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("[ConfirmPrint] Sent confirmation print to halvex_photo")); }));

    // One second short of the 60 second cooldown.
    clockMicros += 59'000'000;
    cycle();
    ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("[ConfirmPrint] Cooldown active for halvex_photo, skipping")); }));
    // The reconnection is still reported; the cooldown holds back the page alone.
    EXPECT_EQ(messages.size(), 2);

    // 59 + 1 = 60 seconds is enough, so the limit itself no longer counts as cooldown. It also
    // shows that the skipped attempt did not restart the count, or just one second would have
    // passed.
    clockMicros += 1'000'000;  // exactly 60 s after the first attempt
    cycle();
    EXPECT_EQ(waitForCapturedJobs(photoQueue, 2).size(), 2u);

    controller->confirmationPrintMode.set(ConfirmationPrintMode::firstOnly);
    // Well past the cooldown, so that a page held back now is held back by the mode firstOnly.
    clockMicros += 120'000'000;
    cycle();
    ASSERT_TRUE(waitUntil([&] { return log.contains(QStringLiteral("[ConfirmPrint] Already printed this session for halvex_photo, skipping")); }));

    controller->confirmationPrintMode.set(ConfirmationPrintMode::off);
    clockMicros += 120'000'000;
    cycle();
    // There is no log line to wait for in this mode, so a wrong page gets a fixed time to arrive.
    // The count of 2 also covers the firstOnly cycle before it.
    flushEvents();
    EXPECT_EQ(capturedJobs(photoQueue).size(), 2u);
}

TEST_F(PrintControllerTest, MigrateSettingsCopiesToTheNewName)
{
    create();
    // Hides the fixture's member of this name for the rest of the test; here it is the name of a
    // table.
    const QString options = QStringLiteral("printer-options");
    await(db->put(options, QStringLiteral("Studio Printer/4x6/normal"), db::Json{{"Finish", "Matte"}}));
    await(db->put(options, QStringLiteral("Studio Printer/5x7/strip"), db::Json{{"Cutter", "Cut2Inch"}}));
    // Begins with the old name but belongs to another printer: the match has to include the slash
    // after the name, or this record would be copied too.
    await(db->put(options, QStringLiteral("Studio Printer 2/4x6/normal"), db::Json{{"Finish", "Luster"}}));
    // The new name already has options for this size and mode, which sets up a conflict with the
    // old printer's Matte.
    await(db->put(options, QStringLiteral("Studio Printer (Copy 1)/4x6/normal"), db::Json{{"Finish", "Glossy"}}));
    await(db->put(QStringLiteral("printer-disabled-sizes"), QStringLiteral("Studio Printer"), db::Json::array({"5x7/normal"})));
    await(db->put(QStringLiteral("printer-options-modified"), QStringLiteral("Studio Printer"), true));
    await(db->put(QStringLiteral("printer-rotate-landscape"), QStringLiteral("Studio Printer"), true));
    // A conflict in a table with one record per printer: false here against true under the old
    // name.
    await(db->put(QStringLiteral("printer-rotate-landscape"), QStringLiteral("Studio Printer (Copy 1)"), false));

    await(controller->migrateSettings(QStringLiteral("Studio Printer"), QStringLiteral("Studio Printer (Copy 1)")));

    const QString copy = QStringLiteral("Studio Printer (Copy 1)");
    EXPECT_EQ(*await(db->get(options, copy + QStringLiteral("/4x6/normal"))), (db::Json{{"Finish", "Glossy"}})) << "new name wins";
    EXPECT_EQ(*await(db->get(options, copy + QStringLiteral("/5x7/strip"))), (db::Json{{"Cutter", "Cut2Inch"}}));
    EXPECT_EQ(*await(db->get(QStringLiteral("printer-disabled-sizes"), copy)), db::Json::array({"5x7/normal"}));
    EXPECT_EQ(*await(db->get(QStringLiteral("printer-options-modified"), copy)), true);
    EXPECT_EQ(*await(db->get(QStringLiteral("printer-rotate-landscape"), copy)), true) << "old name wins";
    // The old name has no record in this table, so none is made up for the new one.
    EXPECT_FALSE(await(db->exists(QStringLiteral("printer-rotate-portrait"), copy)));
    EXPECT_TRUE(await(db->exists(options, QStringLiteral("Studio Printer/4x6/normal")))) << "the old records stay";
    // Four were stored and one was added, 5x7/strip; 4x6/normal existed under the new name
    // already.
    EXPECT_EQ(await(db->count(options)), 5) << "another printer's records are not copied";
}

TEST_F(PrintControllerTest, EffectiveMarginsLayStoredOptionsOverTheDefaults)
{
    create();
    controller->defaultMargins.set(MarginConfig{.topMm = 1.0, .bottomMm = 1.0, .leftMm = 0.0, .rightMm = 0.0});
    const Printer printer = printerNamed(photoQueue);
    // The size is 4 by 6 inches in millimetres, 4 × 25.4 = 101.6 and 6 × 25.4 = 152.4. Stored
    // options are found by w288h432, not by the name 4x6.
    const PrintSize size{QStringLiteral("4x6"), QStringLiteral("w288h432"), 101.6, 152.4};
    // Nothing is stored for this printer, size and mode yet, so the defaults come back unchanged.
    EXPECT_EQ(await(controller->getEffectiveMargins(printer, size, PrintMode::normal)), controller->defaultMargins.get());

    // Option values are stored as text: "12" becomes 12 pixels of scale. Finish is a printer
    // option, and its presence does not disturb reading the margins.
    await(db->put(QStringLiteral("printer-options"), QStringLiteral("halvex_photo/w288h432/strip"),
                  db::Json{{"scale", "12"}, {"Finish", "Matte"}}));
    const MarginConfig simple = await(controller->getEffectiveMargins(printer, size, PrintMode::strip));
    EXPECT_TRUE(simple.isSimpleMode());
    EXPECT_EQ(simple.scalePixels, 12);
    EXPECT_EQ(simple.topMm, 1.0) << "the default page margins stay";

    // Stored under normal, apart from the strip record above. A margin that is no number must
    // raise an error and not pass silently as the default.
    await(db->put(QStringLiteral("printer-options"), QStringLiteral("halvex_photo/w288h432/normal"),
                  db::Json{{"page-top", "wide"}}));
    EXPECT_ANY_THROW(await(controller->getEffectiveMargins(printer, size, PrintMode::normal)));
}
