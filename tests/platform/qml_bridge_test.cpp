// How values and operations cross to the views: JSON <-> QML values, and PendingOperation.

#include "platform/pending_operation.h"
#include "platform/qml_values.h"
#include "test_env.h"

#include <QPointer>
#include <QSignalSpy>
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

#include <stdexcept>

using namespace halvex;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// A value read by a view and written back comes back as it was stored (whole numbers stay
// integers though QML hands every number over as a double).
TEST(QmlValues, RoundTripKeepsTheStoredValue)
{
    const Json cases[] = {
        Json(true),
        Json(42),
        Json(-7),
        Json(2.5),
        Json("Party #5"),
        Json::array({1, "two", nullptr, Json::array()}),
        Json({{"b", 1}, {"a", {{"@", 5}}}, {"list", Json::array({1.5, false})}}),
        Json(Json::object()),
    };
    for (const Json &value : cases) {
        QVariant shown = toVariant(value);
        // What a view sends back: numbers as doubles.
        if (value.is_number_integer())
            shown = QVariant(shown.toDouble());
        const Json back = toJson(shown);
        // QVariantMap keeps its members sorted; compare as unordered JSON.
        EXPECT_EQ(nlohmann::json::parse(back.dump()), nlohmann::json::parse(value.dump())) << value.dump();
    }
    EXPECT_FALSE(toVariant(Json(nullptr)).isValid());
    EXPECT_TRUE(toJson(QVariant()).is_null());
}

namespace {

QCoro::Task<int> answerLater(int value)
{
    QTimer timer;
    timer.start(10ms);
    co_await timer;
    co_return value;
}

QCoro::Task<int> failAtOnce()
{
    throw std::runtime_error("Printer not found");
    co_return 0;
}

} // namespace

TEST(PendingOperation, FinishesAfterTheCallWithValueOrErrorText)
{
    struct Case {
        const char *name;
        std::function<QCoro::Task<int>()> task;
        bool ok;
        QString error;
        QVariant value;
    };
    const Case cases[] = {
        {"answers later", [] { return answerLater(3); }, true, {}, 3},
        {"fails before its first suspension", [] { return failAtOnce(); }, false, QStringLiteral("Printer not found"), {}},
    };
    for (const Case &c : cases) {
        QObject owner;
        PendingOperation *op = PendingOperation::start(&owner, c.task());
        QSignalSpy finished(op, &PendingOperation::finished);
        EXPECT_TRUE(op->running()) << c.name << ": a handler connected after the call must not miss the end";
        EXPECT_EQ(finished.count(), 0) << c.name;
        ASSERT_TRUE(test::waitUntil([&] { return finished.count() == 1; })) << c.name;
        const QList<QVariant> args = finished.takeFirst();
        EXPECT_EQ(args.at(0).toBool(), c.ok) << c.name;
        EXPECT_EQ(args.at(1).toString(), c.error) << c.name;
        EXPECT_EQ(args.at(2), c.value) << c.name;
    }
}

// An operation no view took is freed once it has finished; one whose owner went away
// while it ran goes with it, and the work's end touches nothing.
TEST(PendingOperation, IsFreedWithoutAView)
{
    QObject owner;
    QPointer<PendingOperation> op = PendingOperation::start(&owner, answerLater(1));
    EXPECT_TRUE(test::waitUntil([&] { return op.isNull(); }));

    auto *shortLived = new QObject;
    QPointer<PendingOperation> orphan = PendingOperation::start(shortLived, answerLater(2));
    delete shortLived;
    EXPECT_TRUE(orphan.isNull());
    test::waitUntil([] { return false; }, 50ms);
}
