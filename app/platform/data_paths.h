#pragma once

// Where the station keeps its data: the data folder and the database file inside it.

#include <QString>

namespace halvex {

// The data folder: "pellora" inside the user's documents folder.
QString dataFolderPath();

// The database file inside a data folder.
QString databasePath(const QString &dataFolder);

} // namespace halvex
