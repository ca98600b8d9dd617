/*
 * Connects the reset to the live objects: it wraps the API controller, the database and the
 * desktop in callbacks, starts the wipe coroutine and reports its end through runningChanged and,
 * on an error, failed.
 */
#include "widgets/settings/data_wipe_action.h"

#include "sources/pellora_api_controller.h"
#include "widgets/common/database_handle.h"
#include "db/database.h"
#include "widgets/settings/data_wipe.h"
#include "widgets/common/desktop.h"

#include <qcoro/qcorotask.h>

namespace halvex {

void DataWipe::wipe(QObject *pelloraApiController, QObject *database, const QString &dataFolder)
{
    // A second call during a wipe does nothing.
    if (m_running)
        return;
    // Becomes null if the controller is destroyed while the wipe is suspended.
    QPointer<PelloraApiController> api = qobject_cast<PelloraApiController *>(pelloraApiController);
    // The views hand the database provider; C++ callers may hand the database itself.
    std::shared_ptr<db::Database> db;
    if (auto *handle = qobject_cast<DatabaseHandle *>(database))
        db = handle->database();
    WipeSteps steps;
    steps.isSignedIn = [api] { return api && api->authState.get().has_value(); };
    steps.logout = [api]() -> QCoro::Task<void> {
        if (api)
            co_await api->logoutAsync();
    };
    // The captured shared pointer keeps the database alive until it is closed.
    steps.closeDatabase = [db]() -> QCoro::Task<void> {
        if (db && !db->isClosed())
            co_await db->close();
    };
    steps.dataFolder = dataFolder;
    steps.closeApplication = [] { Desktop().closeApplication(); };

    m_running = true;
    Q_EMIT runningChanged();
    QPointer<DataWipe> self(this);
    // Captures nothing: parameters are moved into the coroutine's frame, while captures would die
    // with this local lambda when wipe() returns.
    auto run = [](QPointer<DataWipe> self, WipeSteps steps) -> QCoro::Task<void> {
        QString error;
        try {
            co_await wipeApplicationData(std::move(steps));
        } catch (const std::exception &e) {
            error = QString::fromUtf8(e.what());
        } catch (...) {
            error = QStringLiteral("unknown error");
        }
        // This object may be gone by the time the wipe ends.
        if (!self)
            co_return;
        self->m_running = false;
        Q_EMIT self->runningChanged();
        if (!error.isEmpty())
            Q_EMIT self->failed(error);
    };
    QCoro::connect(run(self, std::move(steps)), this, [] {});
}

} // namespace halvex
