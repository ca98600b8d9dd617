// libFuzzer target: random request bodies through the IPP decoder. What decodes must encode
// to exactly the length announced, decode again, and encode to the same bytes once more.

#include "ipp/ipp_codec.h"

#include <QByteArray>

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "ipp codec fuzz check failed: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using halvex::IppCodec;
    const QByteArrayView bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    halvex::IppMessage message;
    try {
        message = IppCodec::decode(bytes);
    } catch (const halvex::IppDecodeError &) {
        return 0;
    }
    QByteArray encoded;
    try {
        encoded = IppCodec::encode(message);
    } catch (const halvex::IppEncodeError &) {
        // Values the wire form cannot carry (over-long texts, ...) are refused, not mangled.
        return 0;
    }
    if (encoded.size() != IppCodec::encodingLength(message))
        fail("encode() and encodingLength() disagree");
    halvex::IppMessage again;
    try {
        again = IppCodec::decode(encoded);
    } catch (const halvex::IppDecodeError &) {
        fail("an encoded message does not decode");
    }
    if (IppCodec::encode(again) != encoded)
        fail("decode(encode(m)) does not encode to the same bytes");
    return 0;
}
