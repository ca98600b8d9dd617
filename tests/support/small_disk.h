#pragma once

// A small disk of a test's own: a tmpfs mounted in the test's private mount namespace (the
// test runs under `unshare -m`), filled to the last byte when a test needs it full.

#include <QFile>
#include <QProcess>
#include <QString>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace halvex::test {

// Mounts a tmpfs of the size ("24m") on the folder; the mount goes with the namespace.
inline bool mountSmallDisk(const QString &folder, const QString &size)
{
    QProcess mount;
    mount.start(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                          QStringLiteral("size=") + size, QStringLiteral("tmpfs"), folder});
    return mount.waitForFinished(10000) && mount.exitCode() == 0;
}

// Fills what is left of the disk with a file to the last byte, then frees the bytes given.
inline void fillDisk(const QString &filler, qint64 leaveFree)
{
    const int fd = ::open(QFile::encodeName(filler).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const QByteArray block(65536, 'f');
    qint64 size = 0;
    while (true) {
        const ssize_t n = ::write(fd, block.constData(), size_t(block.size()));
        if (n <= 0)
            break;
        size += n;
    }
    ASSERT_EQ(errno, ENOSPC);
    ASSERT_EQ(::ftruncate(fd, std::max<qint64>(0, size - leaveFree)), 0);
    ::close(fd);
}

} // namespace halvex::test
