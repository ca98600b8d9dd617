// Print pools as stored: map forms, defaults of missing members and what is never stored.

#include "models/confirmation_print_mode.h"
#include "models/kiosk_photo_source.h"
#include "models/print_pool.h"

#include <gtest/gtest.h>

using namespace halvex;
using Json = db::Json;

// A member that is absent and one stored as null are both accepted: enabled then falls back to
// true and isDefault to false.
TEST(PrintPoolModel, MinimalRecordTakesDefaults)
{
    const PrintPool pool = PrintPool::fromMap(Json::parse(R"({"id":"p1","name":"Lab"})"));
    EXPECT_EQ(pool.id, QStringLiteral("p1"));
    EXPECT_TRUE(pool.printers.isEmpty());
    EXPECT_TRUE(pool.sizes.isEmpty());
    EXPECT_TRUE(pool.enabled);
    EXPECT_FALSE(pool.isDefault);
    // Null lists have to pass as well: an exception from fromMap() would fail the test here, while
    // a list member of the wrong type is refused further down.
    const PrintPool nulls =
        PrintPool::fromMap(Json::parse(R"({"id":"p","name":"n","printers":null,"sizes":null,"enabled":null,"is_default":null})"));
    EXPECT_TRUE(nulls.enabled);
    EXPECT_FALSE(nulls.isDefault);
}

TEST(PrintPoolModel, MapFormRoundTripWithoutRunTimeFields)
{
    // Both flags are set, isDefault against its default of false, so that a flag lost on the way
    // shows up after the round trip.
    PrintPool pool{QStringLiteral("id-1"), QStringLiteral("Booth"), {}, {QStringLiteral("4x6"), QStringLiteral("4x6 strip")},
                   true, true};
    // A carries a job count of 7 and the status printing, both unlike their defaults; B leaves its
    // fields at the defaults.
    pool.printers = {PoolPrinter{QStringLiteral("A"), 2, false, 7, PrinterStatus::printing},
                     PoolPrinter{QStringLiteral("B")}};
    const Json map = pool.toMap();
    // Comparing the whole text fixes the member names and their order too. B's defaults are
    // written out, and neither job count nor status appears for A.
    EXPECT_EQ(map.dump(),
              R"({"id":"id-1","name":"Booth","printers":[{"printer_name":"A","priority":2,"enabled":false},)"
              R"({"printer_name":"B","priority":0,"enabled":true}],"sizes":["4x6","4x6 strip"],"enabled":true,"is_default":true})");
    const PrintPool back = PrintPool::fromMap(map);
    EXPECT_EQ(back.printers.size(), 2);
    EXPECT_EQ(back.printers[0].priority, 2);
    EXPECT_FALSE(back.printers[0].enabled);
    // The 7 and printing of the original are gone: a pool read back starts at 0 and connected.
    EXPECT_EQ(back.printers[0].jobCount, 0);
    EXPECT_EQ(back.printers[0].status, PrinterStatus::connected);
    EXPECT_EQ(back.sizes, pool.sizes);
    EXPECT_TRUE(back.isDefault);
}

TEST(PrintPoolModel, BrokenRecordsAreRefused)
{
    // Each text breaks one rule: an id missing or not a string, a number or string where a bool
    // belongs, a size that is not text, a member without its printer name, a fractional priority,
    // an object in place of the list, a root that is no object.
    for (const char *text : {R"({"name":"no id"})", R"({"id":5,"name":"x"})", R"({"id":"a","name":"x","enabled":"yes"})",
                             R"({"id":"a","name":"x","is_default":1})", R"({"id":"a","name":"x","sizes":[4]})",
                             R"({"id":"a","name":"x","printers":[{"priority":1}]})",
                             R"({"id":"a","name":"x","printers":[{"printer_name":"p","priority":1.5}]})",
                             R"({"id":"a","name":"x","printers":[{"printer_name":"p","enabled":0}]})",
                             R"({"id":"a","name":"x","printers":{}})", R"([1])"}) {
        // All texts share this line, so the text is added to the message to tell which one failed.
        EXPECT_THROW(PrintPool::fromMap(Json::parse(text)), PrintPoolFormatError) << text;
    }
}

TEST(PrintPoolModel, EqualityCopyAndHelpers)
{
    PrintPool pool{QStringLiteral("x"), QStringLiteral("One")};
    pool.printers = {PoolPrinter{QStringLiteral("A"), 0, true}, PoolPrinter{QStringLiteral("B"), 0, false},
                     PoolPrinter{QStringLiteral("C"), 1, true}};
    pool.sizes = {QStringLiteral("4x6")};
    // Members not named in the argument keep the value they have in pool.
    const PrintPool renamed = pool.copyWith({.name = QStringLiteral("Two"), .enabled = false});
    EXPECT_EQ(renamed, pool) << "pools are equal by id";
    EXPECT_EQ(renamed.name, QStringLiteral("Two"));
    EXPECT_FALSE(renamed.enabled);
    EXPECT_EQ(renamed.sizes, pool.sizes);
    EXPECT_EQ(renamed.printers.size(), 3);

    // B is disabled and drops out; A and C keep their order in the pool.
    const QList<PoolPrinter> enabled = pool.enabledPrinters();
    ASSERT_EQ(enabled.size(), 2);
    EXPECT_EQ(enabled[0].printerName, QStringLiteral("A"));
    EXPECT_EQ(enabled[1].printerName, QStringLiteral("C"));
    EXPECT_TRUE(pool.handlesSize(QStringLiteral("4x6")));
    // Sizes are compared as whole names: "4x6" in the list does not cover "4x6 strip".
    EXPECT_FALSE(pool.handlesSize(QStringLiteral("4x6 strip")));

    // Sets the run-time fields alone, so C keeps its priority of 1.
    const PoolPrinter busy = pool.printers[2].copyWith(3, PrinterStatus::disconnected);
    EXPECT_EQ(busy.priority, 1);
    EXPECT_EQ(busy.jobCount, 3);
    EXPECT_EQ(busy, pool.printers[2]) << "members are equal by printer name";
}

TEST(StoredEnumerations, ByName)
{
    EXPECT_EQ(confirmationPrintModeFromName(QStringLiteral("firstOnly")), ConfirmationPrintMode::firstOnly);
    // Names are matched with their case; an unknown one gives nullopt, not a default.
    EXPECT_EQ(confirmationPrintModeFromName(QStringLiteral("FirstOnly")), std::nullopt);
    // toString() puts the type's name in front, so its result is not the bare name that the
    // FromName functions take.
    EXPECT_EQ(toString(ConfirmationPrintMode::off), QStringLiteral("ConfirmationPrintMode.off"));
    EXPECT_EQ(kioskPhotoSourceFromName(QStringLiteral("selectedEvent")), KioskPhotoSource::selectedEvent);
    EXPECT_EQ(kioskPhotoSourceFromName(QStringLiteral("")), std::nullopt);
    EXPECT_EQ(toString(KioskPhotoSource::allEvents), QStringLiteral("KioskPhotoSource.allEvents"));
}
