// The photo store on a real database file: de-duplicating insertion with the event's count,
// pages of an event newest first, unique sizes, deletion and reprint records.

#include "sources/events_controller.h"
#include "sources/photo_store.h"

#include "platform/log.h"
#include "stores_support.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

using namespace halvex;
using namespace halvex::test;

namespace {

// Drives PhotoStore together with a real EventsController over one database file. Photos go in
// through addPhoto, and the tests follow them to three places: the raw photo record, the event's
// record with its count, and the observable page in store->photos. SetUp waits for the store's
// first load, so a test never races with it. Where a result may arrive after the call returns, as
// with a page change or the count after a deletion, the tests poll with waitUntil.
class PhotoStoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        installMemoryCredentials();
        dir = freshDir(QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        db = openDatabase(dbPathIn(dir));
        events = await(EventsController::create(nullptr, db, dir));
        // The store gets a plain pointer to the events controller, so the controller has to exist
        // first and live longer.
        store = std::make_unique<PhotoStore>(db, events.get());
        // The reaction on the query loads every stored photo once.
        ASSERT_TRUE(waitUntil([&] { return store->photos.get().has_value(); }));
    }

    // Builds a cloud photo whose id and address follow from the file id, so a test can tell from
    // one field which photo it got back.
    static Photo photo(const QString &fileId, const QString &eventcode, int width = 1200, int height = 1800)
    {
        Photo p;
        p.id = QStringLiteral("id-") + fileId;
        p.fileId = fileId;
        p.address = QStringLiteral("/device/") + fileId;
        p.eventcode = eventcode;
        p.width = width;
        p.height = height;
        // Fixed at 2 so that tests can tell the stored copies from a reprint's copies.
        p.copies = 2;
        p.timestamp = 1000;  // the photo's own time; the store keeps the insertion time instead
        p.imageType = QStringLiteral("photo");
        p.source = PhotoSource::cloud;
        return p;
    }

    QString dir;
    std::shared_ptr<db::Database> db;
    std::unique_ptr<EventsController> events;
    // Declared after events, and so destroyed before the controller it points to.
    std::unique_ptr<PhotoStore> store;
};

} // namespace

TEST_F(PhotoStoreTest, StoresAFileIdOnceAndCountsTheEvent)
{
    // Taken before the insertion to bracket the stored time from below. The photo's own value of
    // 1000 would fall far outside the bracket.
    const qint64 before = nowMicros();
    EXPECT_TRUE(await(store->addPhoto(photo(QStringLiteral("f1"), QStringLiteral("gala")))));
    const db::Value record = await(db->get(photosStore, QStringLiteral("f1")));
    ASSERT_TRUE(record);
    EXPECT_GE((*record)["timestamp"].get<qint64>(), before);
    EXPECT_LE((*record)["timestamp"].get<qint64>(), nowMicros());
    EXPECT_EQ((*record)["copies"], 2);
    EXPECT_EQ((*record)["source"], "cloud");
    ASSERT_EQ(store->photos.get()->size(), 1);

    // The test never creates this event; its record exists because a photo was added for it.
    const db::Value event = await(db->get(eventsStore, QStringLiteral("gala")));
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["photos"], 1);
    // The event keeps milliseconds while the photo record keeps microseconds, hence the division
    // by 1000. The tolerance is five seconds.
    EXPECT_NEAR(static_cast<double>((*event)["lastPhoto"].get<qint64>()), static_cast<double>(nowMicros() / 1000), 5000.0);

    // The same file id again: false, logged, nothing changed.
    const std::string recordBefore = record->dump();
    const std::string eventBefore = event->dump();
    log::ScopedLogCapture logs;
    // The duplicate has a different size, so overwriting the stored record would show in the dump
    // below.
    Photo again = photo(QStringLiteral("f1"), QStringLiteral("gala"), 10, 10);
    EXPECT_FALSE(await(store->addPhoto(again)));
    EXPECT_TRUE(logs.contains(QStringLiteral("[_addPhoto] Photo f1 already exists in DB, skipping")));
    EXPECT_EQ(await(db->get(photosStore, QStringLiteral("f1")))->dump(), recordBefore);
    EXPECT_EQ(await(db->get(eventsStore, QStringLiteral("gala")))->dump(), eventBefore);
}

TEST_F(PhotoStoreTest, TwoIntakesDeliveringOnePhotoStoreItOnce)
{
    // A QCoro task starts running when it is called, so all four insertions are under way before
    // the first is awaited. A check for an existing record that is separate from the write could
    // let two of them through.
    std::vector<QCoro::Task<bool>> tasks;
    for (int i = 0; i < 4; ++i)
        tasks.push_back(store->addPhoto(photo(QStringLiteral("same"), QStringLiteral("gala")), true));
    int stored = 0;
    for (auto &t : tasks)
        stored += await(std::move(t)) ? 1 : 0;
    // Exactly one caller learns that it stored the photo; the others get false.
    EXPECT_EQ(stored, 1);
    EXPECT_EQ(await(db->count(photosStore)), 1);
}

TEST_F(PhotoStoreTest, PagesOfAnEventNewestFirst)
{
    for (int i = 1; i <= 30; ++i)
        ASSERT_TRUE(await(store->addPhoto(photo(QStringLiteral("p%1").arg(i), QStringLiteral("gala")), true)));
    // A photo of another event, which must show up neither in the pages nor in the count of
    // "gala".
    ASSERT_TRUE(await(store->addPhoto(photo(QStringLiteral("elsewhere"), QStringLiteral("other")), true)));

    // Pages count from zero: page 2 of 10 skips the 20 newest, p30 to p11, and leaves p10 to p1.
    store->get(QStringLiteral("gala"), 10, 2);
    ASSERT_TRUE(waitUntil([&] { return store->photos.get() && store->photos.get()->size() == 10; }));
    // The 21st to 30th newest are the first ten inserted, newest first.
    EXPECT_EQ(store->photos.get()->first().fileId, QStringLiteral("p10"));
    EXPECT_EQ(store->photos.get()->last().fileId, QStringLiteral("p1"));

    store->get(QStringLiteral("gala"), 10, 0);
    // Waits for the content, not the size: this page has ten photos just like the one before, so a
    // size check could pass on the old page.
    ASSERT_TRUE(waitUntil([&] { return store->photos.get()->first().fileId == QLatin1String("p30"); }));
    // Page 3 skips all 30 photos. A page past the end is empty, not an error.
    store->get(QStringLiteral("gala"), 10, 3);
    ASSERT_TRUE(waitUntil([&] { return store->photos.get()->isEmpty(); }));
    EXPECT_EQ(await(store->countForEvent(QStringLiteral("gala"))), 30);
    EXPECT_EQ((*await(db->get(eventsStore, QStringLiteral("gala"))))["photos"], 30);
}

TEST_F(PhotoStoreTest, UniqueSizesSortedAsText)
{
    const std::tuple<const char *, int, int> photos[] = {
        {"a", 600, 400}, {"b", 1200, 1800}, {"c", 600, 400}, {"d", 1800, 1200},
    };
    for (const auto &[id, w, h] : photos)
        await(store->addPhoto(photo(QString::fromLatin1(id), QStringLiteral("gala"), w, h), true));
    // The size 1x1 belongs to another event and must not appear in the answer for "gala".
    await(store->addPhoto(photo(QStringLiteral("x"), QStringLiteral("other"), 1, 1), true));
    // Four photos give three sizes, since a and c share one. As text "1800x1200" comes before
    // "600x400", because 1 sorts before 6; by number, 600 would come first.
    EXPECT_EQ(await(store->getUniquePhotoSizes(QStringLiteral("gala"))),
              QStringList({"1200x1800", "1800x1200", "600x400"}));
    EXPECT_TRUE(await(store->getUniquePhotoSizes(QStringLiteral("none"))).isEmpty());

    // An unreadable record: logged, empty answer.
    await(db->put(photosStore, QStringLiteral("broken"), Json::parse(R"({"eventcode":"gala","copies":"many"})")));
    log::ScopedLogCapture logs;
    // One bad record empties the whole answer, even though the four good ones are still stored.
    EXPECT_TRUE(await(store->getUniquePhotoSizes(QStringLiteral("gala"))).isEmpty());
    ASSERT_EQ(logs.lines().size(), 1);
    EXPECT_EQ(logs.lines().first().origin, QStringLiteral("photo_controller@getUniquePhotoSizes"));
    EXPECT_TRUE(logs.lines().first().message.startsWith(QStringLiteral("Failed to get unique photo sizes: ")));
}

TEST_F(PhotoStoreTest, DeleteRemovesRecordFileAndKnownId)
{
    const QString file = QDir(dir).filePath(QStringLiteral("gala/f1.jpg"));
    QDir().mkpath(QFileInfo(file).path());
    // An empty file is enough, as the test only asks whether it exists.
    QFile(file).open(QIODevice::WriteOnly);
    Photo p = photo(QStringLiteral("f1"), QStringLiteral("gala"));
    p.path = file;
    await(store->addPhoto(p));
    await(store->addPhoto(photo(QStringLiteral("f2"), QStringLiteral("gala"))));
    // Filled by hand with both ids, so that the check below shows the deletion taking out f1 and
    // keeping f2.
    store->cloudFileIds[QStringLiteral("gala")] = {QStringLiteral("f1"), QStringLiteral("f2")};

    await(store->deletePhoto(p));
    EXPECT_FALSE(await(db->get(photosStore, QStringLiteral("f1"))));
    EXPECT_FALSE(QFileInfo::exists(file));
    EXPECT_EQ(store->cloudFileIds.value(QStringLiteral("gala")), QSet<QString>{QStringLiteral("f2")});
    EXPECT_EQ(store->photos.get()->size(), 1);
    // Polled because the event's count may be brought up to date after deletePhoto has finished.
    ASSERT_TRUE(waitUntil([&] { return (*await(db->get(eventsStore, QStringLiteral("gala"))))["photos"] == 1; }));

    // A photo whose file is already gone still loses its record.
    Photo gone = photo(QStringLiteral("f2"), QStringLiteral("gala"));
    gone.path = QDir(dir).filePath(QStringLiteral("gala/missing.jpg"));
    await(store->deletePhoto(gone));
    EXPECT_EQ(await(db->count(photosStore)), 0);
    ASSERT_TRUE(waitUntil([&] { return (*await(db->get(eventsStore, QStringLiteral("gala"))))["photos"] == 0; }));

    // Deleted, then delivered again: a new photo with no reprint.
    EXPECT_TRUE(await(store->addPhoto(photo(QStringLiteral("f1"), QStringLiteral("gala")))));
    EXPECT_FALSE(await(db->get(photosStore, QStringLiteral("f1")))->contains("last_reprint_timestamp"));
}

TEST_F(PhotoStoreTest, ReprintsAreRecordedOnStoredPhotosOnly)
{
    await(store->addPhoto(photo(QStringLiteral("f1"), QStringLiteral("gala"))));
    int refreshes = 0;
    // Counts change signals to show which of the calls below touch the page.
    QObject::connect(&store->photos, &SignalBase::changed, [&] { ++refreshes; });

    // An unknown id neither creates a record nor signals a change.
    await(store->updatePhotoReprint(QStringLiteral("unknown"), 123, 2));
    EXPECT_FALSE(await(db->get(photosStore, QStringLiteral("unknown"))));
    EXPECT_EQ(refreshes, 0);

    await(store->updatePhotoReprint(QStringLiteral("f1"), 456, 3));
    const auto fetched = await(store->getPhoto(QStringLiteral("f1")));
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->lastReprintTimestamp, 456);
    EXPECT_EQ(fetched->lastReprintCopies, 3);
    // The reprint's 3 copies are kept in their own field; the photo's own count stays at 2.
    EXPECT_EQ(fetched->copies, 2);
    EXPECT_EQ(refreshes, 1);
    // A photo that does not exist gives an empty result, while a record that cannot be read
    // throws.
    EXPECT_FALSE(await(store->getPhoto(QStringLiteral("nope"))));
}

TEST_F(PhotoStoreTest, ARecordThatCannotBeReadLeavesThePageAsItWas)
{
    await(store->addPhoto(photo(QStringLiteral("f1"), QStringLiteral("gala"))));
    ASSERT_EQ(store->photos.get()->size(), 1);
    // The record names its event, so the page picks it up, but it lacks the other fields a photo
    // needs.
    await(db->put(photosStore, QStringLiteral("bad"), Json::parse(R"({"id":"bad","eventcode":"gala"})")));
    EXPECT_THROW(await(store->refresh()), PhotoFormatError);
    // The failed refresh throws before it replaces anything, so the last good page stays visible.
    EXPECT_EQ(store->photos.get()->size(), 1);
    EXPECT_THROW(await(store->getPhoto(QStringLiteral("bad"))), PhotoFormatError);
}

TEST_F(PhotoStoreTest, ASeasonsPageReadsAndFailsAsASmallOne)
{
    // Beyond a couple of thousand photos the page is read on the worker pool.
    constexpr int n = 3000;
    // Writes the records directly in one transaction. This goes around addPhoto, so the helper's
    // timestamp of 1000 stays on each of them.
    await(db->transaction([](db::Transaction &t) {
        for (int i = 0; i < n; ++i) {
            // Padding to four digits makes text order equal number order: s0002 comes before
            // s0010.
            const QString fileId = QStringLiteral("s%1").arg(i, 4, 10, QLatin1Char('0'));
            t.put(photosStore, fileId, photo(fileId, QStringLiteral("gala")).toMap());
        }
    }));
    await(store->refresh());
    const auto page = store->photos.get();
    ASSERT_TRUE(page.has_value());
    ASSERT_EQ(page->size(), n);
    // All timestamps are equal, so newest first has nothing to sort by and the photos appear in
    // order of file id.
    EXPECT_EQ(page->first().fileId, QStringLiteral("s0000"));
    EXPECT_EQ(page->last().fileId, QStringLiteral("s2999"));
    // A photo from the middle shows that the entries keep their places when the page is read in
    // the pool.
    EXPECT_EQ(page->at(1234).address, QStringLiteral("/device/s1234"));
    EXPECT_EQ(page->toList().size(), n);

    // This key sorts right after s1500, which puts the bad record in the middle of the page.
    await(db->put(photosStore, QStringLiteral("s1500x"), Json::parse(R"({"id":"bad","eventcode":"gala"})")));
    // An error met on the worker pool has to reach the caller that awaits the refresh, just as
    // with a small page.
    EXPECT_THROW(await(store->refresh()), PhotoFormatError);
    EXPECT_EQ(store->photos.get()->size(), n);
}
