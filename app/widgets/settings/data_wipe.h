#pragma once

// "Reset Halvex": signs out of the cloud when signed in, closes the database, deletes the
// data folder and closes the application.

#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>

namespace halvex {

struct WipeSteps {
    std::function<bool()> isSignedIn;
    std::function<QCoro::Task<void>()> logout;         // throws when the cloud cannot be told
    std::function<QCoro::Task<void>()> closeDatabase;  // a failure is ignored
    QString dataFolder;
    std::function<void()> closeApplication;
};

// Deletes the data folder with its contents; links inside it are removed, never followed,
// and a path that is not a folder named "pellora" (the data folder's name) is left alone.
// Answers whether the folder is gone.
bool deleteDataFolder(const QString &path);

// Runs the wipe. A failing logout ends it before anything is closed or deleted: the
// exception reaches the caller.
QCoro::Task<void> wipeApplicationData(WipeSteps steps);

} // namespace halvex
