#include "platform/durable_file.h"

#include <QFile>
#include <QSaveFile>

#include <stdexcept>
#include <string>
#include <unistd.h>

namespace halvex {

namespace {

std::string fileError(const QFile &file, const char *what)
{
    return std::string(what) + " " + file.fileName().toStdString() + ": " + file.errorString().toStdString();
}

} // namespace

void replaceFileAtomically(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw std::runtime_error("Cannot write " + path.toStdString() + ": " + file.errorString().toStdString());
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        const std::string why = file.errorString().toStdString();
        file.cancelWriting();
        throw std::runtime_error("Cannot write " + path.toStdString() + ": " + why);
    }
    if (::fsync(file.handle()) != 0) {
        file.cancelWriting();
        throw std::runtime_error("Cannot flush " + path.toStdString());
    }
    if (!file.commit())
        throw std::runtime_error("Cannot write " + path.toStdString() + ": " + file.errorString().toStdString());
}

void writeFileInPlace(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error(fileError(file, "cannot open"));
    writeOpenFileInPlace(file, bytes);
}

void writeOpenFileInPlace(QFile &file, const QByteArray &bytes)
{
    writeOpenFileInPlace(file, std::vector<QByteArrayView>{bytes});
}

void writeOpenFileInPlace(QFile &file, const std::vector<QByteArrayView> &pieces)
{
    bool written = true;
    for (const QByteArrayView piece : pieces) {
        written = file.write(piece.data(), piece.size()) == piece.size();
        if (!written)
            break;
    }
    const bool flushed = written && file.flush() && ::fsync(file.handle()) == 0;
    if (!written || !flushed) {
        const std::string message = fileError(file, "cannot write");
        file.close();
        throw std::runtime_error(message);
    }
    file.close();
}

void writeFileOrRemove(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()).toStdString());
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        const QString why = file.errorString();
        file.close();
        QFile::remove(path);
        throw std::runtime_error(QStringLiteral("cannot write %1: %2").arg(path, why).toStdString());
    }
}

} // namespace halvex
