// Replays the fuzzer's seed corpus (tricky client byte streams) through the fuzz entry, so every
// build runs the same checks the fuzzer does.

#include "http_fuzz_entry.h"

#include "test_env.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

TEST(HttpFuzzReplay, SeedCorpus)
{
    const QDir corpus(halvex::test::sourcePath(QStringLiteral("tests/fuzz/corpus/http")));
    const QStringList files = corpus.entryList(QDir::Files, QDir::Name);
    ASSERT_FALSE(files.isEmpty()) << corpus.path().toStdString();
    for (const QString &name : files) {
        SCOPED_TRACE(name.toStdString());
        QFile file(corpus.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray input = file.readAll();
        // Every way of cutting the input into pieces the entry knows (the first byte).
        for (int mode = 0; mode < 256; mode += 37) {
            QByteArray variant = input;
            if (variant.isEmpty())
                variant.append(char(mode));
            else
                variant[0] = char(mode);
            halvex::http::fuzz::runOne(reinterpret_cast<const uint8_t *>(variant.constData()), size_t(variant.size()));
        }
    }
}
