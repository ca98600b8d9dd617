// The layers of the house, read from the includes themselves: every quoted include of app/
// and halvex/ that names a file of app/ must point down the layer order below (or stay in
// its own area). The order is data here, so a change of the architecture is a change of
// this table, made on purpose and reviewed as such.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// What each area may include besides itself. An area not named here is unknown: its files
// fail the test, so a new folder gets its place in the order first.
const std::map<std::string, std::set<std::string>> &allowedIncludes()
{
    static const std::set<std::string> layerOne{"platform", "db", "models"};
    static const std::set<std::string> belowPrinting{"platform", "db", "models", "cups", "services"};
    static const std::set<std::string> belowServer{"platform", "db", "models", "cups", "services",
                                                   "printing", "ipp", "sources", "server/http"};
    static const std::map<std::string, std::set<std::string>> table{
        {"platform", {}},
        {"db", {"platform"}},
        {"models", {"platform", "db"}},
        {"cups", layerOne},
        {"services", layerOne},
        {"printing", belowPrinting},
        // The IPP service knows the models only; the server hands it the job intake.
        {"ipp", layerOne},
        // Photo sources print through printing, never through the server or IPP.
        {"sources", {"platform", "db", "models", "cups", "services", "printing"}},
        {"server/http", {"platform"}},
        {"server", belowServer},
        // The views (screens and widgets with the C++ that serves them) are one layer.
        {"views", [] {
             auto s = belowServer;
             s.insert("server");
             return s;
         }()},
        // The shell wires everything.
        {"shell", [] {
             auto s = belowServer;
             s.insert({"server", "views"});
             return s;
         }()},
    };
    return table;
}

// The host program knows App's entry point, the method channel and the Avahi poll it shares.
const std::set<std::string> &hostMayInclude()
{
    static const std::set<std::string> files{"shell/app_entry.h", "platform/method_channel.h",
                                             "platform/avahi_qt_poll.h"};
    return files;
}

// The area of a path relative to app/ ("printing/image/x.h" is "printing").
std::string areaOf(const std::string &relative)
{
    const auto slash = relative.find('/');
    if (slash == std::string::npos)
        return {}; // a loose file at app's root has no area
    const std::string top = relative.substr(0, slash);
    if (top == "screens" || top == "widgets")
        return "views";
    if (top == "server" && relative.rfind("server/http/", 0) == 0)
        return "server/http";
    return top;
}

fs::path sourceDir() { return fs::path(HALVEX_SOURCE_DIR); }

bool isSource(const fs::path &p)
{
    const auto ext = p.extension().string();
    return ext == ".cpp" || ext == ".h" || ext == ".c";
}

std::vector<std::string> quotedIncludes(const fs::path &file)
{
    static const std::regex include(R"(^\s*#\s*include\s*"([^"]+)\")");
    std::vector<std::string> out;
    std::ifstream in(file);
    std::string line;
    std::smatch m;
    while (std::getline(in, line))
        if (std::regex_search(line, m, include))
            out.push_back(m[1]);
    return out;
}

// The app file an include names (relative to app/), or empty when it names none.
std::string appFileOf(const fs::path &includer, const std::string &target)
{
    const fs::path app = sourceDir() / "app";
    for (const fs::path &candidate : {includer.parent_path() / target, app / target}) {
        std::error_code ec;
        const fs::path full = fs::weakly_canonical(candidate, ec);
        if (ec || !fs::is_regular_file(full))
            continue;
        const auto rel = fs::relative(full, fs::weakly_canonical(app)).generic_string();
        if (rel.rfind("..", 0) != 0)
            return rel;
        return {}; // a file outside app/ (the host's own headers)
    }
    return {};
}

std::vector<fs::path> sourcesUnder(const fs::path &dir)
{
    std::vector<fs::path> out;
    for (const auto &entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file() && isSource(entry.path()))
            out.push_back(entry.path());
    return out;
}

TEST(Layering, EveryAppSourceLiesInAKnownArea)
{
    const fs::path app = sourceDir() / "app";
    for (const auto &file : sourcesUnder(app)) {
        const auto rel = fs::relative(file, app).generic_string();
        EXPECT_TRUE(allowedIncludes().count(areaOf(rel)))
            << rel << " lies outside every layer (a loose file, or a folder the order does not name)";
    }
}

TEST(Layering, AppIncludesPointDownTheOrder)
{
    const fs::path app = sourceDir() / "app";
    for (const auto &file : sourcesUnder(app)) {
        const auto rel = fs::relative(file, app).generic_string();
        const auto from = areaOf(rel);
        const auto rules = allowedIncludes().find(from);
        if (rules == allowedIncludes().end())
            continue; // reported by the test above
        for (const auto &target : quotedIncludes(file)) {
            const auto included = appFileOf(file, target);
            if (included.empty())
                continue;
            const auto to = areaOf(included);
            EXPECT_TRUE(to == from || rules->second.count(to))
                << rel << " (" << from << ") includes " << included << " (" << to << "), above its layer";
        }
    }
}

TEST(Layering, TheHostKnowsOnlyAppsEntryAndChannels)
{
    for (const auto &file : sourcesUnder(sourceDir() / "halvex"))
        for (const auto &target : quotedIncludes(file)) {
            const auto included = appFileOf(file, target);
            if (included.empty())
                continue;
            EXPECT_TRUE(hostMayInclude().count(included))
                << file.filename().string() << " includes App's " << included;
        }
}

// The check itself must see the layers it guards: a table that matched nothing would pass.
TEST(Layering, TheCheckReadsTheTree)
{
    const auto backEnd = sourceDir() / "app" / "printing" / "printers_unix.cpp";
    ASSERT_TRUE(fs::exists(backEnd));
    bool seesCups = false;
    for (const auto &target : quotedIncludes(backEnd))
        seesCups = seesCups || areaOf(appFileOf(backEnd, target)) == "cups";
    EXPECT_TRUE(seesCups);
    EXPECT_EQ(areaOf("server/http/router.h"), "server/http");
    EXPECT_EQ(areaOf("widgets/kiosk/mpv_video.h"), "views");
    EXPECT_EQ(areaOf("utils.h"), "");
}

} // namespace
