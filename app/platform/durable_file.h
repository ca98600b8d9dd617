#pragma once

// Writing a whole file so that its bytes are on the disk when the call returns. Two jobs with
// different guarantees: a replace that never leaves a partial file under the name, and a
// write into the file itself for files nobody reads while they are written.

#include <QByteArray>
#include <QString>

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

} // namespace halvex
