// libFuzzer target: random client bytes through the HTTP connection and pipeline.

#include "http_fuzz_entry.h"

#include <QCoreApplication>

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static int qtArgc = 1;
    static char name[] = "http_fuzzer";
    static char *qtArgv[] = {name, nullptr};
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static QCoreApplication app(qtArgc, qtArgv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    halvex::http::fuzz::runOne(data, size);
    return 0;
}
