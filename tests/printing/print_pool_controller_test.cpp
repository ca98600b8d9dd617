// Print pools: storing pools and the switch, routing photos by pixel size, and the live
// printer states read from the private cupsd through the printing plug-in.

#include "printing/print_pool_controller.h"
#include "platform/log.h"
#include "print_fixture.h"

#include <qcoro/qcorotimer.h>

using namespace halvex;
using namespace halvex::test;
using namespace std::chrono_literals;

namespace {

// Drives a PrintPoolController on a database opened under the running test's name. Each test
// creates the controller itself, so it can put records in the store beforehand, or dispose of the
// controller and build another on the same database to see what was kept. Calls on the controller
// change the pool list in memory and the records behind it, and the tests look at both sides.
// Routing and member choice then work from that list, with printer states and job counts filled in
// by a refresh. The controller has to be gone before its database is closed.
class PoolTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        name = QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name());
        db = openDatabase(QStringLiteral("db-") + name);
    }

    // The pointer is empty when a test has reset it and the next create threw, hence the check.
    // The database closes last because the controller works on it until it is disposed.
    void TearDown() override
    {
        if (pools)
            pools->dispose();
        pools.reset();
        await(db->close());
    }

    // The new controller is complete before it replaces the old pointer, so a test that reopens
    // disposes of and resets the old one first; otherwise two controllers would share the database
    // for a while. If create throws, the pointer stays as it was.
    void open() { pools = await(PrintPoolController::create(db)); }

    // Keeps the order of the list, so comparing the result checks the order of the pools as well
    // as their names.
    QStringList names() const
    {
        QStringList list;
        for (const PrintPool &p : pools->pools.get())
            list.append(p.name);
        return list;
    }

    std::optional<QString> route(int w, int h, bool strip = false) { return pools->getTargetPrinterName(w, h, strip); }

    QString name;
    std::shared_ptr<db::Database> db;
    std::unique_ptr<PrintPoolController> pools;
};

} // namespace

TEST_F(PoolTest, PoolsAndTheSwitchAreStored)
{
    open();
    const PrintPool a = await(pools->createPoolAsync(QStringLiteral("A"), {QStringLiteral("p1"), QStringLiteral("p2")},
                                                {QStringLiteral("4x6")}, true));
    // B asks to be the default while A already is, so creating it has to take the flag away from
    // A.
    const PrintPool b = await(pools->createPoolAsync(QStringLiteral("B"), {QStringLiteral("p3")}, {QStringLiteral("5x7")}, true));
    EXPECT_EQ(names(), (QStringList{QStringLiteral("A"), QStringLiteral("B")}));
    EXPECT_EQ(pools->defaultPool()->id, b.id) << "exactly one default: the new one";
    EXPECT_FALSE(pools->pools.get()[0].isDefault);
    EXPECT_EQ(a.id.size(), 36);

    // Only the default flag differs from the pool in the list. Storing it moves the default back
    // to A, and B, still at index 1, loses it in the same call.
    await(pools->updatePool(pools->pools.get()[0].copyWith({.isDefault = true})));
    EXPECT_EQ(pools->defaultPool()->id, a.id);
    EXPECT_FALSE(pools->pools.get()[1].isDefault);

    // An unknown id changes no pool in memory but is stored, so it loads next time.
    PrintPool stranger{QStringLiteral("zzzz-unknown"), QStringLiteral("Z")};
    await(pools->updatePool(stranger));
    EXPECT_EQ(pools->pools.get().size(), 2);

    // A is the default at this point. B remains in the list but is not promoted in its place.
    await(pools->deletePoolAsync(a.id));
    EXPECT_FALSE(pools->defaultPool()) << "deleting the default pool leaves none";
    pools->setPoolModeEnabled(true);
    EXPECT_TRUE(pools->isRefreshTimerRunning());
    // Enabling twice and disabling once must leave the timer stopped: the calls are not counted.
    pools->setPoolModeEnabled(true);
    pools->setPoolModeEnabled(false);
    EXPECT_FALSE(pools->isRefreshTimerRunning());
    pools->setPoolModeEnabled(true);
    // The switch is set without awaiting anything, so this pause gives its write time to reach the
    // store before the controller goes away.
    QCoro::waitFor(QCoro::sleepFor(100ms));
    pools->dispose();
    pools.reset();

    open();
    EXPECT_TRUE(pools->poolModeEnabled.get()) << "pool mode stays on across restarts";
    EXPECT_TRUE(pools->isRefreshTimerRunning());
    // B's id is generated, so the expected order can't be written down; the ids are compared with
    // a sorted copy of themselves instead.
    QStringList ids;
    for (const PrintPool &p : pools->pools.get())
        ids.append(p.id);
    QStringList sorted = ids;
    sorted.sort();
    EXPECT_EQ(ids, sorted) << "loaded in key order";
    EXPECT_TRUE(ids.contains(QStringLiteral("zzzz-unknown")));
    EXPECT_FALSE(ids.contains(a.id));

    // Run-time fields never reach the store.
    for (const db::Record &r : await(db->find(poolStore)))
        for (const auto &member : (*r.value)["printers"])
            EXPECT_EQ(member.size(), 3u) << member.dump();
}

// The write-back of every pool may still wait for the database when a pool is deleted: the
// deletion is the last word, in the store and at the next start.
TEST_F(PoolTest, ADeletedPoolStaysDeletedBehindQueuedWrites)
{
    open();
    const PrintPool a = await(pools->createPoolAsync(QStringLiteral("A"), {QStringLiteral("p1")}, {QStringLiteral("4x6")}, false));
    const PrintPool b = await(pools->createPoolAsync(QStringLiteral("B"), {QStringLiteral("p2")}, {QStringLiteral("5x7")}, false));

    // Something else holds the database for a moment, so the writes below queue up.
    auto busy = db->transactionAsync([](db::Transaction &) -> QCoro::Task<void> { co_await QCoro::sleepFor(50ms); });
    pools->pools.set(pools->pools.get());  // as each state refresh does: every pool is written
    // Requested while the transaction above still sleeps, so the write of B is already waiting
    // ahead of it. B must not come back when that write finally gets its turn.
    await(pools->deletePoolAsync(b.id));
    await(std::move(busy));
    // Queues behind the earlier writes. Once it returns they have run, and the checks below see
    // the final state of the store and not one in between.
    await(db->put(QStringLiteral("after-everything"), QStringLiteral("k"), 1));
    EXPECT_FALSE(await(db->exists(poolStore, b.id))) << "the deleted pool was written back";
    EXPECT_TRUE(await(db->exists(poolStore, a.id)));

    pools->dispose();
    pools.reset();
    open();
    EXPECT_EQ(names(), QStringList{QStringLiteral("A")});
}

TEST_F(PoolTest, UnreadableRecordsAreDroppedAtLoad)
{
    await(db->put(poolStore, QStringLiteral("bad-key"), db::Json{{"name", "no id"}}));
    // Has only an id and a name. That is enough to load: the missing fields take their defaults,
    // enabled and not the default pool.
    await(db->put(poolStore, QStringLiteral("good"), db::Json{{"id", "good"}, {"name", "Plain"}}));
    // Starts before the controller is created because the warning is written during the load.
    log::ScopedLogCapture log;
    open();
    EXPECT_TRUE(log.contains(QStringLiteral("[PrintPoolController] Warning: Skipping corrupted pool data (id: bad-key): ")));
    // The bad record is also removed from the store, so the next start does not meet it again.
    EXPECT_FALSE(await(db->exists(poolStore, QStringLiteral("bad-key"))));
    // Stops the test here if the count is wrong, since the lines below read element 0.
    ASSERT_EQ(pools->pools.get().size(), 1);
    EXPECT_TRUE(pools->pools.get()[0].enabled);
    EXPECT_FALSE(pools->pools.get()[0].isDefault);

    pools->dispose();
    pools.reset();
    // A text where the switch is kept as a boolean. Unlike a bad pool record this is not skipped:
    // creation fails, and the pointer stays empty for the teardown.
    await(db->put(poolSettingsStore, QStringLiteral("pool_mode_enabled"), "yes"));
    EXPECT_ANY_THROW(open());
}

TEST_F(PoolTest, RoutingBySizeLabel)
{
    open();
    log::ScopedLogCapture log;
    EXPECT_FALSE(route(1200, 1800)) << "pool mode off";
    EXPECT_TRUE(log.contains(QStringLiteral("[PrintPoolController] Pool mode is disabled")));

    // None of the three is a default pool, so a photo that no pool serves gets no printer until
    // the last pool of this test is added.
    await(pools->createPoolAsync(QStringLiteral("Fours"), {QStringLiteral("four")}, {QStringLiteral("4x6")}, false));
    await(pools->createPoolAsync(QStringLiteral("Fives"), {QStringLiteral("five")}, {QStringLiteral("5x7")}, false));
    await(pools->createPoolAsync(QStringLiteral("Strips"), {QStringLiteral("stripper")}, {QStringLiteral("6x4 strip")}, false));
    pools->poolModeEnabled.set(true);  // no refresh: members stay connected

    // Width comes first in a label: 1800x1200 is 6x4, not 4x6. Each side may miss the size's
    // pixels by less than 60. At 300 dpi 4x6 is 1200x1800, so a width of 1254 passes and 1260 does
    // not; 1260x1800 is then only 10 and 22 away from 5x7 at 254 dpi.
    const std::vector<std::tuple<int, int, bool, std::optional<QString>>> cases = {
        {1200, 1800, false, QStringLiteral("four")},
        {2400, 3600, false, QStringLiteral("four")},  // 4x6 at 600 dpi
        {1254, 1800, false, QStringLiteral("four")},  // 54 < 60
        {1500, 2100, false, QStringLiteral("five")},
        {1200, 1800, true, QStringLiteral("four")},   // no "4x6 strip" pool: falls back to "4x6"
        {1800, 1200, true, QStringLiteral("stripper")},
        {1800, 1200, false, std::nullopt},             // 6x4 handled by no pool, no default pool
        // 60 is not below 60, so not 4x6 at 300 dpi; but 5x7 at 254 dpi (1270x1778) is near enough.
        {1260, 1800, false, QStringLiteral("five")},
        {1200, 2000, false, std::nullopt},             // no size at any resolution, no default
        {600, 1800, true, std::nullopt},
    };
    for (const auto &[w, h, strip, expected] : cases)
        EXPECT_EQ(route(w, h, strip), expected) << w << "x" << h << (strip ? " strip" : "");
    EXPECT_TRUE(log.contains(QStringLiteral("[PrintPoolController] Matched photo 2400x3600 to size 4x6 at 600DPI")));
    EXPECT_TRUE(log.contains(QStringLiteral("[PrintPoolController] No pool handles size 6x4")));
    EXPECT_TRUE(log.contains(QStringLiteral("[PrintPoolController] No size match for 1200x2000 (strip: false), using default pool")));
    EXPECT_TRUE(log.contains(QStringLiteral("[PrintPoolController] No default pool configured")));
    // All the photos routed above share one capture, so a block written for each photo would be
    // counted many times.
    EXPECT_EQ(log.text().count(QStringLiteral("=== Pool Configuration ===")), 1) << "logged once";

    // Lists no sizes, so it can only be reached as the default. It now takes the two photos that
    // had no printer before.
    await(pools->createPoolAsync(QStringLiteral("Rest"), {QStringLiteral("rest")}, {}, true));
    EXPECT_EQ(route(1800, 1200), QStringLiteral("rest"));
    EXPECT_EQ(route(600, 1800, true), QStringLiteral("rest"));
}

TEST_F(PoolTest, BestMemberByQueueThenPriority)
{
    open();
    PrintPool pool{QStringLiteral("x"), QStringLiteral("X")};
    // The disabled e and the disconnected f are out, although their queues are empty. Of the
    // others a has 2 jobs and b, c and d have 1; the lower priority number, 0 against 5 for b,
    // leaves c and d, and c comes first.
    pool.printers = {PoolPrinter{QStringLiteral("a"), 1, true, 2}, PoolPrinter{QStringLiteral("b"), 5, true, 1},
                     PoolPrinter{QStringLiteral("c"), 0, true, 1}, PoolPrinter{QStringLiteral("d"), 0, true, 1},
                     PoolPrinter{QStringLiteral("e"), 0, false, 0},
                     PoolPrinter{QStringLiteral("f"), 0, true, 0, PrinterStatus::disconnected}};
    EXPECT_EQ(pools->findBestPrinter(pool)->printerName, QStringLiteral("c"));
    pool.printers[2].enabled = false;
    EXPECT_EQ(pools->findBestPrinter(pool)->printerName, QStringLiteral("d")) << "equal in both: member order";
    pool.printers = {PoolPrinter{QStringLiteral("e"), 0, false}, PoolPrinter{QStringLiteral("f"), 0, true, 0, PrinterStatus::error}};
    // With no usable member the result is empty, so a caller has to test it before reading the
    // printer name.
    EXPECT_FALSE(pools->findBestPrinter(pool));
}

TEST_F(PoolTest, PrinterStatesFromThePrintingPlugin)
{
    open();
    const QString photo = QStringLiteral("halvex_photo");
    const QString hires = QStringLiteral("halvex_hires");
    await(pools->createPoolAsync(QStringLiteral("All"), {photo, hires, QStringLiteral("ghost")}, {QStringLiteral("4x6")}, true));

    // A held job waits in the hires queue; the photo queue is stopped.
    const QString file = writePhotoFile(freshDir(QStringLiteral("held")) + QStringLiteral("/held.png"), 20, 20);
    // The hold keeps the job from printing, so the queue still has exactly one job when the
    // refresh counts it.
    ASSERT_EQ(cupsTool(QStringLiteral("lp"), {QStringLiteral("-d"), hires, QStringLiteral("-H"), QStringLiteral("hold"), file}), 0);
    ASSERT_EQ(cupsTool(QStringLiteral("cupsdisable"), {photo}), 0);

    await(pools->refreshPrinterStatesAsync());
    EXPECT_TRUE(pools->printerStates.get().isEmpty()) << "pool mode off: nothing happens";

    log::ScopedLogCapture log;
    // Set directly, which starts no refresh of its own; the states below come from the one awaited
    // call.
    pools->poolModeEnabled.set(true);
    await(pools->refreshPrinterStatesAsync());
    // Puts both queues back before the checks, so neither the stopped queue nor the held job
    // outlasts this test. The states are already in memory.
    cupsTool(QStringLiteral("cupsenable"), {photo});
    cupsTool(QStringLiteral("cancel"), {QStringLiteral("-a"), hires});

    EXPECT_EQ(pools->printerStates.get().value(photo), PrinterStatus::disconnected);
    EXPECT_EQ(pools->printerStates.get().value(hires), PrinterStatus::connected);
    // Asks for the key itself, because value() would return a default for a missing printer and
    // hide the difference.
    EXPECT_FALSE(pools->printerStates.get().contains(QStringLiteral("ghost")));
    EXPECT_EQ(pools->jobCounts.get().value(hires), 1);
    EXPECT_EQ(pools->jobCounts.get().value(photo), 0);
    EXPECT_TRUE(log.contains(QStringLiteral("[PrintPoolController] Warning: Pool printer \"ghost\" not found in system printers")));

    // Read after the refresh, which writes states and counts into the members too. They keep the
    // order given at creation: photo, hires, ghost. The ghost has no entry in the state map but is
    // marked disconnected here, so it can't be chosen.
    const PrintPool pool = pools->pools.get().first();
    EXPECT_EQ(pool.printers[0].status, PrinterStatus::disconnected);
    EXPECT_EQ(pool.printers[1].jobCount, 1);
    EXPECT_EQ(pool.printers[2].status, PrinterStatus::disconnected);
    EXPECT_EQ(pools->findBestPrinter(pool)->printerName, hires) << "the only reachable member";
}
