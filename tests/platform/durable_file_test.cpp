#include "platform/durable_file.h"

#include "support/test_env.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <optional>
#include <stdexcept>
#include <sys/resource.h>

using namespace halvex;

namespace {

// While it lives, no file of the process may grow past `bytes`: a write beyond fails (EFBIG)
// the way it does on a full disk.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        m_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_saved;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_handler);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

private:
    rlimit m_saved{};
    void (*m_handler)(int) = SIG_DFL;
};

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

using Writer = std::function<void(const QString &, const QByteArray &)>;

struct Case {
    const char *name;
    Writer write;
    bool fullDisk;          // the new bytes do not fit
    bool missingFolder;     // the file's folder is not there
    const char *errorStart; // the error text up to the path, or none when the write succeeds
    // What stands under the name afterwards, when that is the writer's promise.
    std::optional<QByteArray> content;
};

const QByteArray kOld = "the photo as it was";
const QByteArray kNew = "new";
const QByteArray kLarge(256 * 1024, 'x');

} // namespace

// Each writer replaces a longer file with a shorter one whole and leaves nothing beside it; on
// a failed write only the atomic replace keeps the old file, and neither leaves a temporary file.
TEST(DurableFile, WritersKeepTheirPromises)
{
    const Case cases[] = {
        {"replace", replaceFileAtomically, false, false, nullptr, kNew},
        {"in place", writeFileInPlace, false, false, nullptr, kNew},
        {"replace, full disk", replaceFileAtomically, true, false, "Cannot write ", kOld},
        {"in place, full disk", writeFileInPlace, true, false, "cannot write ", std::nullopt},
        {"replace, no folder", replaceFileAtomically, false, true, "Cannot write ", std::nullopt},
        {"in place, no folder", writeFileInPlace, false, true, "cannot open ", std::nullopt},
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QDir dir(test::freshDir(QStringLiteral("durable_file_%1").arg(round++)));
        const QString path = c.missingFolder ? dir.filePath(QStringLiteral("gone/photo.jpg"))
                                             : dir.filePath(QStringLiteral("photo.jpg"));
        if (!c.missingFolder) {
            QFile old(path);
            ASSERT_TRUE(old.open(QIODevice::WriteOnly));
            old.write(kOld);
        }
        std::optional<std::string> error;
        {
            std::optional<FileSizeLimit> limit;
            if (c.fullDisk)
                limit.emplace(rlim_t(kOld.size()) + 16);
            try {
                c.write(path, c.fullDisk ? kLarge : kNew);
            } catch (const std::runtime_error &e) {
                error = e.what();
            }
        }
        if (c.errorStart) {
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(error->rfind(std::string(c.errorStart) + path.toStdString() + ":", 0), 0u) << *error;
        } else {
            EXPECT_FALSE(error.has_value()) << *error;
        }
        if (c.content) {
            EXPECT_EQ(readAll(path), *c.content);
        }
        const QStringList expected = c.missingFolder ? QStringList() : QStringList{QStringLiteral("photo.jpg")};
        EXPECT_EQ(dir.entryList(QDir::Files | QDir::Hidden | QDir::System), expected);
    }
}
