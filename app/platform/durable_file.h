#pragma once

// Writing a whole file. Three jobs with different guarantees: a replace that never leaves a
// partial file under the name, a write into the file itself whose bytes are on the disk when
// the call returns, and a write that leaves the whole file or none without waiting for the
// disk (for files that only need to outlive the process).

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <vector>

class QFile;

namespace halvex {

// Replaces the file at path with the bytes (creates it when missing). They go to a temporary
// file beside it, are flushed to the disk and take the name only when complete: a reader
// finds the old content or the new, never a part, and a failure leaves the old file and no
// temporary file. Throws std::runtime_error ("Cannot write <path>: <why>", "Cannot flush <path>").
void replaceFileAtomically(const QString &path, const QByteArray &bytes);

// Writes the bytes into the file itself (created or truncated), flushes them to the disk and
// closes it. A failure can leave a part of the bytes under the name. Throws
// std::runtime_error ("cannot open <path>: <why>", "cannot write <path>: <why>").
void writeFileInPlace(const QString &path, const QByteArray &bytes);

// The same for a file the caller opened for writing (with its own open mode, e.g. NewOnly):
// writes the bytes, flushes them to the disk and closes it; throws "cannot write <path>: <why>".
void writeOpenFileInPlace(QFile &file, const QByteArray &bytes);
// The same for bytes in pieces, written one after another.
void writeOpenFileInPlace(QFile &file, const std::vector<QByteArrayView> &pieces);

// Writes the bytes into the file (created or truncated) and hands them to the system without
// waiting for the disk: the file outlives the process, not a power cut. A failure removes
// what was written. Throws std::runtime_error ("cannot write <path>: <why>").
void writeFileOrRemove(const QString &path, const QByteArray &bytes);

} // namespace halvex
