// Shared main of the test executables: isolates the environment, then runs GoogleTest
// inside a QGuiApplication so that coroutines, timers and images all work.
#include <QDir>
#include <QGuiApplication>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

std::string makeTempRoot()
{
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/halvex-test-XXXXXX";
    // mkdtemp replaces the X's inside pattern itself, so the string returned below is the path of
    // the folder it made.
    if (!mkdtemp(pattern.data()))
        std::abort();
    return pattern;
}

void isolate(const std::string &root)
{
    const std::string dirs[] = {"/home", "/home/Documents", "/data", "/config", "/cache", "/runtime", "/tmp"};
    for (const auto &d : dirs)
        QDir().mkpath(QString::fromStdString(root + d));
    setenv("HOME", (root + "/home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root + "/runtime").c_str(), 1);
    setenv("XDG_DOCUMENTS_DIR", (root + "/home/Documents").c_str(), 1);
    setenv("TMPDIR", (root + "/tmp").c_str(), 1);
    // The XDG base directory rules want this folder open to its owner alone, while mkpath leaves
    // the mode to the umask.
    chmod((root + "/runtime").c_str(), 0700);
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

} // namespace

int main(int argc, char **argv)
{
    const std::string root = makeTempRoot();
    // Comes before the QGuiApplication, which picks its platform plugin from QT_QPA_PLATFORM while
    // being constructed; tempRoot() later reads the HOME set here.
    isolate(root);
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    // Only a variable that is not set at all gives null, so even an empty value keeps the folder.
    if (!std::getenv("HALVEX_KEEP_TEST_DIR"))
        QDir(QString::fromStdString(root)).removeRecursively();
    return rc;
}
