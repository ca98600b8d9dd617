// The layers of the house, read from the includes themselves. The order is stated once, by the
// DEPS of the areas (app/CMakeLists.txt and app/*/CMakeLists.txt); CMake writes it to
// layer_order.txt, which this test reads. Every include of app/ and halvex/ that names a file
// of app/ must point down that order or stay in its own layer, whatever its form: quoted or
// angle-bracket, beside its file, from app/, or by a bare name that some include folder would
// find. The build refuses the same includes (each area sees only its own include folder and
// those of the areas it links); this test also catches what a compiler still finds, such as
// "../" paths and the folders a generated file is given.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The layers and, for each, the layers it may include: those it uses, and theirs in turn.
class LayerOrder
{
public:
    // One line a layer, "<layer>: <folders of app/...> : <layers it uses...>", each layer after
    // those it uses; '#' starts a comment.
    static LayerOrder parse(const std::string &text, std::string *error)
    {
        LayerOrder order;
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#')
                continue;
            const auto first = line.find(':');
            const auto second = first == std::string::npos ? first : line.find(':', first + 1);
            if (second == std::string::npos) {
                *error = "not a layer line: " + line;
                return {};
            }
            const std::string name = line.substr(0, first);
            std::set<std::string> below;
            for (const auto &used : words(line.substr(second + 1))) {
                const auto known = order.m_below.find(used);
                if (known == order.m_below.end()) {
                    *error = name + " uses " + used + ", which is not a layer before it";
                    return {};
                }
                below.insert(used);
                below.insert(known->second.begin(), known->second.end());
            }
            order.m_below[name] = below;
            for (const auto &folder : words(line.substr(first + 1, second - first - 1)))
                order.m_folders[folder] = name;
        }
        if (order.m_folders.empty())
            *error = "no layers";
        return order;
    }

    static LayerOrder read(const fs::path &file, std::string *error)
    {
        std::ifstream in(file);
        if (!in) {
            *error = "cannot read " + file.string();
            return {};
        }
        std::stringstream text;
        text << in.rdbuf();
        return parse(text.str(), error);
    }

    // The layer of a path relative to app/: that of the longest folder it lies in
    // ("server/http/router.h" is server/http's, "server/routes/x.h" server's), or empty.
    std::string layerOf(const std::string &relative) const
    {
        std::string best, layer;
        for (const auto &[folder, name] : m_folders)
            if (relative.rfind(folder + "/", 0) == 0 && folder.size() > best.size()) {
                best = folder;
                layer = name;
            }
        return layer;
    }

    bool mayInclude(const std::string &from, const std::string &to) const
    {
        const auto below = m_below.find(from);
        return from == to || (below != m_below.end() && below->second.count(to));
    }

    const std::map<std::string, std::string> &folders() const { return m_folders; }

private:
    static std::vector<std::string> words(const std::string &text)
    {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string word; in >> word;)
            out.push_back(word);
        return out;
    }

    std::map<std::string, std::string> m_folders;          // folder of app/ -> layer
    std::map<std::string, std::set<std::string>> m_below;  // layer -> layers it may include
};

// The host program knows App's entry point, the method channel and the Avahi poll it shares.
const std::set<std::string> &hostMayInclude()
{
    static const std::set<std::string> files{"shell/app_entry.h", "platform/method_channel.h",
                                             "platform/avahi_qt_poll.h"};
    return files;
}

// The C and C++ kinds the check reads. Every file of app/ is one of them, QML, or a
// CMakeLists.txt: a file of another kind fails the test rather than go unread.
bool isSource(const fs::path &p)
{
    static const std::set<std::string> kinds{".c",   ".cc",  ".cpp", ".cxx", ".c++", ".h",
                                             ".hh",  ".hpp", ".hxx", ".h++", ".inl", ".ipp",
                                             ".tpp", ".ixx", ".cppm"};
    return kinds.count(p.extension().string()) > 0;
}

bool isKnownNonSource(const fs::path &p)
{
    return p.extension() == ".qml" || p.filename() == "CMakeLists.txt";
}

struct Include {
    std::string target;
    bool angle = false;
};

// Every #include of a text, quoted or angle-bracket, however spaced.
std::vector<Include> includesOf(const std::string &text)
{
    static const std::regex include(R"(^[ \t]*#[ \t]*include[ \t]*([<"])([^>"]+)[>"])");
    std::vector<Include> out;
    std::istringstream in(text);
    std::string line;
    std::smatch m;
    while (std::getline(in, line))
        if (std::regex_search(line, m, include))
            out.push_back({m[2], m[1] == "<"});
    return out;
}

std::string readText(const fs::path &file)
{
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<fs::path> filesUnder(const fs::path &dir)
{
    std::vector<fs::path> out;
    for (const auto &entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file())
            out.push_back(entry.path());
    return out;
}

// An app/ tree: resolves what an include names, the way some compile could find it.
class AppTree
{
public:
    explicit AppTree(fs::path app) : m_app(fs::weakly_canonical(app))
    {
        for (const auto &file : filesUnder(m_app))
            m_files.push_back(fs::relative(file, m_app).generic_string());
    }

    const fs::path &root() const { return m_app; }
    const std::vector<std::string> &files() const { return m_files; }

    // The files of app/ (relative to it) an include of `includer` may name: the one beside
    // the includer (quoted only) or under app/, else every file whose path ends with the name
    // (reached through some other include folder). Nothing for a file outside app/.
    std::vector<std::string> resolve(const fs::path &includer, const Include &include) const
    {
        std::vector<fs::path> candidates;
        if (!include.angle)
            candidates.push_back(includer.parent_path() / include.target);
        candidates.push_back(m_app / include.target);
        for (const auto &candidate : candidates) {
            std::error_code ec;
            const fs::path full = fs::weakly_canonical(candidate, ec);
            if (ec || !fs::is_regular_file(full))
                continue;
            const auto rel = fs::relative(full, m_app).generic_string();
            if (rel.rfind("..", 0) == 0)
                return {}; // a file outside app/ (the host's own headers)
            return {rel};
        }
        const std::string tail = fs::path(include.target).lexically_normal().generic_string();
        if (tail.rfind("..", 0) == 0)
            return {};
        std::vector<std::string> out;
        for (const auto &file : m_files)
            if (file.size() > tail.size() && file.compare(file.size() - tail.size(), tail.size(), tail) == 0
                && file[file.size() - tail.size() - 1] == '/')
                out.push_back(file);
        return out;
    }

private:
    fs::path m_app;
    std::vector<std::string> m_files;
};

// The includes of one file of app/ (`relative` to it, its text `text`) that run up the order.
std::vector<std::string> wrongWayIncludes(const AppTree &tree, const LayerOrder &order,
                                          const std::string &relative, const std::string &text)
{
    std::vector<std::string> out;
    const auto from = order.layerOf(relative);
    for (const auto &include : includesOf(text))
        for (const auto &included : tree.resolve(tree.root() / relative, include)) {
            const auto to = order.layerOf(included);
            if (!to.empty() && !order.mayInclude(from, to))
                out.push_back(relative + " (" + from + ") includes " + included + " (" + to
                              + "), above its layer");
        }
    return out;
}

// Every wrong-way include of the app/ tree at `app`.
std::vector<std::string> wrongWayIncludes(const fs::path &app, const LayerOrder &order)
{
    const AppTree tree(app);
    std::vector<std::string> out;
    for (const auto &relative : tree.files())
        if (isSource(relative)) {
            const auto found = wrongWayIncludes(tree, order, relative, readText(tree.root() / relative));
            out.insert(out.end(), found.begin(), found.end());
        }
    return out;
}

// A checkout other than the built one may be checked: HALVEX_SOURCE_DIR names it.
fs::path sourceDir()
{
    const char *dir = std::getenv("HALVEX_SOURCE_DIR");
    return fs::path(dir && *dir ? dir : HALVEX_SOURCE_DIR);
}

const LayerOrder &theOrder()
{
    static const LayerOrder order = [] {
        std::string error;
        auto read = LayerOrder::read(HALVEX_LAYER_ORDER_FILE, &error);
        EXPECT_EQ(error, "") << "the order CMake writes from the areas' DEPS";
        return read;
    }();
    return order;
}

std::string joined(const std::vector<std::string> &lines)
{
    std::string out;
    for (const auto &line : lines)
        out += line + "\n";
    return out;
}

TEST(Layering, EveryLayerFolderExistsAndEveryAppFileLiesInALayer)
{
    const fs::path app = sourceDir() / "app";
    for (const auto &[folder, layer] : theOrder().folders())
        EXPECT_TRUE(fs::is_directory(app / folder)) << layer << " names app/" << folder << ", no folder";
    for (const auto &file : filesUnder(app)) {
        const auto rel = fs::relative(file, app).generic_string();
        if (rel == "CMakeLists.txt")
            continue;
        EXPECT_TRUE(isSource(file) || isKnownNonSource(file))
            << rel << " is of a kind the check does not read";
        EXPECT_NE(theOrder().layerOf(rel), "")
            << rel << " lies outside every layer (a loose file, or a folder no area builds)";
    }
}

TEST(Layering, AppIncludesPointDownTheOrder)
{
    const auto wrong = wrongWayIncludes(sourceDir() / "app", theOrder());
    EXPECT_TRUE(wrong.empty()) << joined(wrong);
}

TEST(Layering, TheHostKnowsOnlyAppsEntryAndChannels)
{
    const AppTree tree(sourceDir() / "app");
    for (const auto &file : filesUnder(sourceDir() / "halvex")) {
        if (!isSource(file))
            continue;
        for (const auto &include : includesOf(readText(file)))
            for (const auto &included : tree.resolve(file, include)) {
                EXPECT_TRUE(hostMayInclude().count(included))
                    << file.filename().string() << " includes App's " << included;
            }
    }
}

// The order CMake writes is the one the code keeps (the check would pass on any order that
// names nothing): spot checks of what each side must see.
TEST(Layering, TheOrderIsTheAreasDeps)
{
    const auto &order = theOrder();
    EXPECT_EQ(order.layerOf("server/http/router.h"), "server/http");
    EXPECT_EQ(order.layerOf("server/routes/auth_routes.h"), "server");
    EXPECT_EQ(order.layerOf("widgets/kiosk/mpv_video.h"), "views");
    EXPECT_EQ(order.layerOf("screens/reprint_status.h"), "views");
    EXPECT_EQ(order.layerOf("platform/avahi_qt_poll.h"), "platform");
    EXPECT_EQ(order.layerOf("utils.h"), "");
    EXPECT_TRUE(order.mayInclude("printing", "cups"));
    EXPECT_TRUE(order.mayInclude("printing", "platform")); // through what it uses
    EXPECT_TRUE(order.mayInclude("shell", "views"));
    EXPECT_TRUE(order.mayInclude("views", "server"));
    EXPECT_FALSE(order.mayInclude("views", "shell"));
    EXPECT_FALSE(order.mayInclude("cups", "models"));
    EXPECT_FALSE(order.mayInclude("ipp", "server"));
    EXPECT_FALSE(order.mayInclude("ipp", "printing"));
    EXPECT_FALSE(order.mayInclude("sources", "server"));
    EXPECT_FALSE(order.mayInclude("server/http", "server"));
    EXPECT_FALSE(order.mayInclude("platform", "db"));

    const auto backEnd = sourceDir() / "app" / "printing" / "printers_unix.cpp";
    const AppTree tree(sourceDir() / "app");
    bool seesCups = false;
    for (const auto &include : includesOf(readText(backEnd)))
        for (const auto &included : tree.resolve(backEnd, include))
            seesCups = seesCups || order.layerOf(included) == "cups";
    EXPECT_TRUE(seesCups);
}

TEST(Layering, AnOrderThatUsesALayerNotBeforeItIsRefused)
{
    std::string error;
    LayerOrder::parse("db: db : platform\nplatform: platform :\n", &error);
    EXPECT_NE(error, "");
    error.clear();
    LayerOrder::parse("platform platform\n", &error);
    EXPECT_NE(error, "");
}

// A small app/ tree and order, and the includes the check must refuse or let through.
class IncludeChecker : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = fs::temp_directory_path() / ("layering_fixture_" + std::to_string(::getpid()));
        for (const char *file :
             {"platform/log.h", "platform/log.cpp", "models/photo.h", "ipp/ipp_printer.cpp",
              "printing/print_controller.h", "server/http/router.h", "server/web_server_controller.h",
              "server/routes/auth_routes.cpp", "widgets/kiosk/kiosk_photo_loader.cpp",
              "screens/reprint_status.h", "shell/station_builder.h"}) {
            fs::create_directories((m_dir / file).parent_path());
            std::ofstream(m_dir / file) << "";
        }
        std::string error;
        m_order = LayerOrder::parse("platform: platform :\n"
                                    "models: models : platform\n"
                                    "ipp: ipp : models\n"
                                    "printing: printing : models\n"
                                    "server/http: server/http : platform\n"
                                    "server: server : server/http ipp printing\n"
                                    "views: screens widgets : server\n"
                                    "shell: shell : views\n",
                                    &error);
        ASSERT_EQ(error, "");
    }
    void TearDown() override { fs::remove_all(m_dir); }

    fs::path m_dir;
    LayerOrder m_order;
};

TEST_F(IncludeChecker, RefusesWhatRunsUpTheOrderInAnyForm)
{
    struct Case {
        const char *file;
        const char *line;
        bool refused;
    };
    const Case cases[] = {
        {"ipp/ipp_printer.cpp", "#include \"server/web_server_controller.h\"", true},
        {"ipp/ipp_printer.cpp", "#include <server/web_server_controller.h>", true},
        {"ipp/ipp_printer.cpp", "#include<server/web_server_controller.h>", true},
        {"ipp/ipp_printer.cpp", "  #  include \"server/web_server_controller.h\" // why", true},
        {"ipp/ipp_printer.cpp", "#\tinclude\t\"../server/web_server_controller.h\"", true},
        {"ipp/ipp_printer.cpp", "#include \"web_server_controller.h\"", true}, // a bare name
        {"ipp/ipp_printer.cpp", "#include \"printing/print_controller.h\"", true}, // a side layer
        {"ipp/ipp_printer.cpp", "#include <models/photo.h>", false},
        {"ipp/ipp_printer.cpp", "#include \"platform/log.h\"", false}, // through models
        {"ipp/ipp_printer.cpp", "// #include \"server/web_server_controller.h\"", false},
        {"ipp/ipp_printer.cpp", "#include <QObject>", false},
        {"platform/log.cpp", "#include <shell/station_builder.h>", true},
        {"platform/log.cpp", "#include \"log.h\"", false},
        {"platform/log.cpp", "#include <log.h>", false}, // platform/log.h by its bare name
        {"server/http/router.h", "#include \"server/web_server_controller.h\"", true},
        {"server/http/router.h", "#include \"../web_server_controller.h\"", true},
        {"server/routes/auth_routes.cpp", "#include \"server/http/router.h\"", false},
        {"widgets/kiosk/kiosk_photo_loader.cpp", "#include \"station_builder.h\"", true},
        {"widgets/kiosk/kiosk_photo_loader.cpp", "#include \"shell/station_builder.h\"", true},
        {"widgets/kiosk/kiosk_photo_loader.cpp", "#include \"server/web_server_controller.h\"", false},
        {"widgets/kiosk/kiosk_photo_loader.cpp", "#include \"screens/reprint_status.h\"", false},
        {"shell/station_builder.h", "#include \"screens/reprint_status.h\"", false},
        {"printing/print_steps.inl", "#include \"server/web_server_controller.h\"", true},
    };
    const AppTree tree(m_dir);
    for (const auto &c : cases)
        EXPECT_EQ(!wrongWayIncludes(tree, m_order, c.file, c.line).empty(), c.refused)
            << c.file << ": " << c.line;
}

TEST(Layering, TheSourceKindsReadAreEveryCKind)
{
    for (const char *name : {"a.cpp", "a.h", "a.c", "a.inl", "a.hpp", "a.cc", "a.hxx", "a.ipp"})
        EXPECT_TRUE(isSource(name)) << name;
    for (const char *name : {"a.qml", "CMakeLists.txt", "a.json"})
        EXPECT_FALSE(isSource(name)) << name;
}

// Each wrong-way include the check must catch, added to a copy of the real tree: the copy
// fails, with that include named, where the tree as it is passes.
TEST(Layering, AWrongWayIncludeAddedToTheTreeIsCaught)
{
    struct Case {
        const char *file;
        const char *line;
        const char *included;
    };
    const Case cases[] = {
        {"ipp/ipp_printer.cpp", "#include <server/web_server_controller.h>", "server/web_server_controller.h"},
        {"platform/log.cpp", "#include <shell/station_builder.h>", "shell/station_builder.h"},
        {"widgets/kiosk/kiosk_photo_loader.cpp", "#include \"station_builder.h\"", "shell/station_builder.h"},
        {"printing/print_controller_steps.inl", "#include \"server/web_server_controller.h\"",
         "server/web_server_controller.h"},
    };
    const fs::path copy = fs::temp_directory_path() / ("layering_copy_" + std::to_string(::getpid()));
    for (const auto &c : cases) {
        fs::remove_all(copy);
        fs::create_directories(copy);
        fs::copy(sourceDir() / "app", copy / "app", fs::copy_options::recursive);
        ASSERT_TRUE(wrongWayIncludes(copy / "app", theOrder()).empty());
        std::ofstream(copy / "app" / c.file, std::ios::app) << "\n" << c.line << "\n";
        const auto wrong = wrongWayIncludes(copy / "app", theOrder());
        ASSERT_EQ(wrong.size(), 1u) << c.file << ": " << c.line << "\n" << joined(wrong);
        EXPECT_NE(wrong.front().find(std::string(c.file) + " ("), std::string::npos) << wrong.front();
        EXPECT_NE(wrong.front().find(std::string("includes ") + c.included), std::string::npos) << wrong.front();
    }
    fs::remove_all(copy);
}

} // namespace
