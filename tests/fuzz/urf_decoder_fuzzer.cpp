// libFuzzer target: random documents through the URF decoder. A page the decoder takes must
// come out at the size its header gives; the header checks must agree with the decoder.

#include "ipp/urf_decoder.h"

#include <QByteArray>
#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "urf decoder fuzz check failed: %s\n", what);
    std::abort();
}

// Larger pages only cost time: the parser is the same for every size.
constexpr quint64 kMaxFuzzedPixels = 2'000'000;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    static int argc = 1;
    static char name[] = "urf_decoder_fuzzer";
    static char *argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);  // the JPEG writer's plug-in needs one
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using halvex::UrfDecoder;
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const std::optional<halvex::UrfDimensions> dims = UrfDecoder::getDimensions(bytes);
    if (dims && quint64(dims->width) * dims->height > kMaxFuzzedPixels)
        return 0;
    const QString refusal = UrfDecoder::refusal(bytes.first(std::min<qsizetype>(bytes.size(), UrfDecoder::kHeaderBytes)));
    bool complete = true;
    const QImage image = UrfDecoder::decode(bytes, &complete);
    if (image.isNull() != !refusal.isEmpty())
        fail("refusal() and decode() disagree");
    if (image.isNull()) {
        if (complete)
            fail("a refused page reported complete");
        return 0;
    }
    // The page, or its content scaled with its shape kept as large as the page holds it: one
    // side the page's, the other within it.
    if (!dims || image.width() < 1 || image.height() < 1 || image.width() > int(dims->width)
        || image.height() > int(dims->height)
        || (image.width() != int(dims->width) && image.height() != int(dims->height)))
        fail("the page is not the size its header gives");
    if (size < 4096) {
        const std::optional<QByteArray> jpeg = UrfDecoder::decodeToJpeg(bytes);
        if (!jpeg || jpeg->isEmpty())
            fail("a decoded page does not encode as JPEG");
    }
    return 0;
}
