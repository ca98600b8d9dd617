#pragma once

// File work that can wait on the disk for many milliseconds — removing a large file (freeing
// its blocks, discards on SSDs), flushing one to the disk — runs on the worker pool, not on
// the event loop.

#include <QString>
#include <QStringList>

namespace halvex {

// Removes the files on the worker pool; nobody waits for it. For files whose names no later
// work reuses.
void removeFilesOffLoop(QStringList paths);

// Moves the file out of its name at once (a rename to a hidden name beside it) and removes
// it on the worker pool, so a file of the same name written meanwhile is left alone. Returns false when the file was not
// there.
bool removeFileOffLoop(const QString &path);

// Flushes the files to the disk on the worker pool; nobody waits for it. A file removed
// meanwhile is skipped.
void syncFilesOffLoop(QStringList paths);

} // namespace halvex
