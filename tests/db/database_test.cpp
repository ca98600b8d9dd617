/*
 * Runs the database against real files and checks two things side by side: what the calls answer
 * and which lines they leave on disk. The file is a log with a meta line first, where a later line
 * for a key replaces the earlier one, and compaction rewrites it once enough lines are obsolete.
 * Exact line counts therefore depend on how many writes a test makes. Calls are awaited one by
 * one, except where two are started together to test their order. Tests that reopen a path release
 * or close the first handle beforehand.
 */
#include "db/database.h"
#include "db/record_text.h"
#include "platform/log.h"
#include "test_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <map>
#include <random>
#include <sys/stat.h>

using namespace halvex;
using namespace halvex::db;

namespace {

// The same name may be asked for repeatedly, as the repair test does for each of its cases. It
// relies on getting a folder without files from the case before.
QString dbPath(const QString &name)
{
    return test::freshDir(name) + QStringLiteral("/.halvex.db");
}

// A file that ends with a line feed splits into one empty piece after the last line. That piece is
// checked and removed, so the result holds just the real lines.
QByteArrayList fileLines(const QString &path)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    QByteArrayList lines = f.readAll().split('\n');
    EXPECT_TRUE(lines.last().isEmpty()) << "file must end with a line feed";
    lines.removeLast();
    return lines;
}

// Replaces the whole content. The file is flushed and closed when the helper returns, so a
// database opened next reads all of it.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
}

std::shared_ptr<Database> openDb(const QString &path)
{
    return test::await(Database::open(path));
}

// A store other than the main one, so its lines carry a "store" member, which lines of the main
// store leave out.
const QString S = QStringLiteral("things");

} // namespace

TEST(Database, NewFileHoldsOnlyTheMetaLine)
{
    // Uses the root directly instead of a fresh folder, because neither of the two parent folders
    // may exist yet: opening has to create them.
    const QString path = test::tempRoot() + QStringLiteral("/new/nested/.halvex.db");
    auto db = openDb(path);
    EXPECT_EQ(fileLines(path), QByteArrayList{R"({"version":1,"norvane":1})"});
    EXPECT_EQ(db->lineCount(), 1);
}

TEST(Database, LinesAsWrittenAndObsoleteCount)
{
    const QString path = dbPath(QStringLiteral("lines"));
    {
        // The inner block releases the database before the file is read and opened again.
        auto db = openDb(path);
        test::await(db->put(mainStore, QStringLiteral("a"), Json("one")));
        test::await(db->put(mainStore, QStringLiteral("a"), Json("two")));
        test::await(db->remove(mainStore, QStringLiteral("a")));
        test::await(db->remove(mainStore, QStringLiteral("absent")));  // writes nothing
        test::await(db->put(S, QStringLiteral("b"), Json{{"x", 1}}));
        test::await(db->remove(S, QStringLiteral("b")));
    }
    EXPECT_EQ(fileLines(path), (QByteArrayList{
        R"({"version":1,"norvane":1})",
        R"({"key":"a","value":"one"})",
        R"({"key":"a","value":"two"})",
        R"({"key":"a","deleted":true})",
        R"({"key":"b","store":"things","value":{"x":1}})",
        R"({"key":"b","deleted":true,"store":"things"})",
    }));
    auto db = openDb(path);
    EXPECT_FALSE(test::await(db->get(mainStore, QStringLiteral("a"))));
    // Three lines no longer count: "one" was replaced, "two" was deleted and b was deleted. The
    // figure comes from reading the file again, so the counting at load has to agree with it. Half
    // of the six lines are obsolete and still nothing was compacted, so the share alone does not
    // start a compaction.
    EXPECT_EQ(db->obsoleteCount(), 3);
    EXPECT_EQ(db->lineCount(), 6);
}

TEST(Database, CompactsWhenObsoleteLinesPassAFifth)
{
    const QString path = dbPath(QStringLiteral("compact"));
    auto db = openDb(path);
    // Written before the main store's record, yet it comes after it in the compacted file, because
    // compaction writes the main store first.
    test::await(db->put(S, QStringLiteral("keep"), Json(1)));
    for (int i = 0; i < 7; ++i)
        test::await(db->put(mainStore, QStringLiteral("r"), Json(i)));
    // The sixth replacement pushed the obsolete count to 6 of 9 lines: the file was compacted.
    EXPECT_EQ(fileLines(path), (QByteArrayList{
        R"({"version":1,"norvane":1})",
        R"({"key":"r","value":6})",
        R"({"key":"keep","store":"things","value":1})",
    }));
    // Both counters start over with the new file: the meta line and two live records make three
    // lines. With five obsolete lines of eight the file was still left alone, or the last value
    // would follow as an extra line.
    EXPECT_EQ(db->obsoleteCount(), 0);
    EXPECT_EQ(db->lineCount(), 3);
}

TEST(Database, NumbersKeepTheirKind)
{
    const QString path = dbPath(QStringLiteral("numbers"));
    {
        auto db = openDb(path);
        // The value 2.0 must not shrink to 2 in the file, or it would come back as an integer. The
        // members also keep the order in which they were given, which the comparison of the line
        // checks.
        test::await(db->put(mainStore, QStringLiteral("n"), Json{{"f", 2.0}, {"i", 2}, {"s", 0.1}, {"big", 1e300}}));
    }
    EXPECT_EQ(fileLines(path).at(1), QByteArray(R"({"key":"n","value":{"f":2.0,"i":2,"s":0.1,"big":1e+300}})"));
    auto db = openDb(path);
    auto v = test::await(db->get(mainStore, QStringLiteral("n")));
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->at("f").is_number_float());
    EXPECT_TRUE(v->at("i").is_number_integer());
    EXPECT_EQ(v->at("s").get<double>(), 0.1);
}

TEST(Database, RefusesNullAndNonFiniteValues)
{
    auto db = openDb(dbPath(QStringLiteral("null")));
    try {
        // A default Json is null. A line without a real value counts as damaged when the file is
        // read, so such a value has to be stopped here.
        test::await(db->put(S, QStringLiteral("k"), Json()));
        FAIL() << "null accepted";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "Must not be null");
    }
    // JSON has no way to write NaN, so the value is refused although it sits inside an object and
    // not at the top.
    EXPECT_THROW(test::await(db->put(S, QStringLiteral("k"), Json{{"x", std::nan("")}})), std::invalid_argument);
    // Neither refused write may leave a record behind, not even in memory.
    EXPECT_EQ(test::await(db->count(S)), 0);
    // Null inside objects is fine.
    test::await(db->put(S, QStringLiteral("k"), Json{{"x", nullptr}}));
    EXPECT_EQ(test::await(db->count(S)), 1);
}

TEST(Database, RepairsBadLinesOnOpen)
{
    struct Case {
        const char *name;
        QByteArray content;
        // Main-store records only, in the key order that find answers.
        QStringList keys;  // live keys of store "_main" after open
        // Empty means that no copy may be made. Each line in the copy ends with a line feed, even
        // the half-written one that had none in the file.
        QByteArray damaged;  // the lines the repair drops, as the copy beside the database holds them
        // False where the file is acceptable as it stands and opening leaves it alone.
        bool rewritten = true;
    };
    const QByteArray meta = R"({"version":1,"norvane":1})";
    // Needing a rewrite and being damaged are separate matters. Blank lines or a missing meta line
    // cause a rewrite, but nothing of value is lost, so no copy is made. Carriage returns, alone
    // or before a line feed, end a line like any other and need no rewrite, and neither does a
    // main store named explicitly.
    const std::vector<Case> cases = {
        {"half-written last line", meta + "\n{\"key\":\"a\",\"value\":1}\n{\"key\":\"b\",\"val", {"a"},
         "{\"key\":\"b\",\"val\n"},
        {"invalid utf-8", meta + "\n{\"key\":\"a\",\"value\":\"\xff\xfe\"}\n{\"key\":\"b\",\"value\":2}\n", {"b"},
         "{\"key\":\"a\",\"value\":\"\xff\xfe\"}\n"},
        {"not an object", meta + "\n[1,2]\n42\n{\"key\":\"a\",\"value\":1}\n", {"a"}, "[1,2]\n42\n"},
        {"neither key nor version", meta + "\n{\"x\":1}\n{\"key\":\"a\",\"value\":1}\n", {"a"}, "{\"x\":1}\n"},
        {"record without value", meta + "\n{\"key\":\"a\"}\n{\"key\":\"b\",\"value\":null}\n{\"key\":\"c\",\"value\":3}\n", {"c"},
         "{\"key\":\"a\"}\n{\"key\":\"b\",\"value\":null}\n"},
        {"blank lines only", meta + "\n\n  \n{\"key\":\"a\",\"value\":1}\n", {"a"}, {}},
        {"carriage returns", meta + "\r\n{\"key\":\"a\",\"value\":1}\r{\"key\":\"b\",\"value\":2}\r\n", {"a", "b"}, {}, false},
        {"first line not meta", "{\"key\":\"a\",\"value\":1}\n{\"key\":\"b\",\"value\":2}\n", {"a", "b"}, {}},
        {"explicit main store", meta + "\n{\"key\":\"a\",\"store\":\"_main\",\"value\":1}\n", {"a"}, {}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dbPath(QStringLiteral("repair"));
        writeFile(path, c.content);
        // Starts before the database is opened, because the repair happens and is logged during
        // the open.
        log::ScopedLogCapture log;
        auto db = openDb(path);
        QStringList keys;
        for (const auto &r : test::await(db->find(mainStore)))
            keys << r.key;
        EXPECT_EQ(keys, c.keys);
        if (c.rewritten) {
            // Repaired files hold just the meta line and the live records.
            const auto lines = fileLines(path);
            // The meta line is in front even in the case whose file began with a record.
            EXPECT_EQ(lines.first(), meta);
            EXPECT_EQ(lines.size(), c.keys.size() + 1);
        }
        // What the repair dropped is kept beside the database, byte for byte, and the log says
        // how much and where.
        const QDir folder = QFileInfo(path).dir();
        // The names begin with a dot, so without the Hidden flag the listing would be empty and
        // the checks for "no copy" would pass whatever happened.
        const QStringList copies =
            folder.entryList({QStringLiteral(".halvex.db.damaged-*")}, QDir::Files | QDir::Hidden);
        if (c.damaged.isEmpty()) {
            EXPECT_TRUE(copies.isEmpty()) << copies.join(' ').toStdString();
            EXPECT_FALSE(log.contains(QStringLiteral("damaged"))) << log.text().toStdString();
            continue;
        }
        // Stops here if there is no copy, because the next line takes the first entry of the list.
        ASSERT_EQ(copies.size(), 1);
        QFile copy(folder.filePath(copies.first()));
        ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
        EXPECT_EQ(copy.readAll(), c.damaged);
        // Each dropped line ends with a line feed in the copy, so counting those gives the number
        // the log should name: "[1,2]" and "42" make 2.
        const qsizetype count = c.damaged.count('\n');
        EXPECT_TRUE(log.contains(QStringLiteral("dropped %1 damaged lines, kept in %2").arg(count).arg(copy.fileName())))
            << log.text().toStdString();
    }
}

TEST(Database, EachRepairKeepsItsOwnCopy)
{
    const QString path = dbPath(QStringLiteral("repair-twice"));
    const QByteArray meta = R"({"version":1,"norvane":1})";
    for (const QByteArray bad : {QByteArray("first bad line"), QByteArray("second bad line")}) {
        // Overwrites the repaired file with a new damaged one in the same folder, where the copy
        // from the first round is still lying.
        writeFile(path, meta + "\n" + bad + "\n{\"key\":\"a\",\"value\":1}\n");
        // The returned handle is dropped at once. Only the repair during the open matters here.
        openDb(path);
    }
    const QDir folder = QFileInfo(path).dir();
    QByteArrayList kept;
    for (const QString &name : folder.entryList({QStringLiteral(".halvex.db.damaged-*")}, QDir::Files | QDir::Hidden)) {
        QFile f(folder.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        kept << f.readAll();
    }
    // Sorted by content, so the test does not depend on how the copies are named.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (QByteArrayList{"first bad line\n", "second bad line\n"}));
}

TEST(Database, CodecSignatureRefused)
{
    const QString path = dbPath(QStringLiteral("codec"));
    // The extra member says that the records are encoded in some way this database was not told
    // about. Opening has to fail outright: treating the lines as damaged would drop every record.
    writeFile(path, "{\"version\":1,\"norvane\":1,\"codec\":\"abc\"}\n");
    try {
        openDb(path);
        FAIL() << "opened";
    } catch (const DatabaseError &e) {
        EXPECT_STREQ(e.what(), "Invalid codec signature");
    }
}

TEST(Database, UnfinishedCompactionTemporaryFileIsTaken)
{
    const QString path = dbPath(QStringLiteral("tilde"));
    // Only the temporary file exists, as if the process had stopped after the old file was gone
    // and before the new one got its name.
    writeFile(QFileInfo(path).absolutePath() + QStringLiteral("/~.halvex.db"),
              "{\"version\":1,\"norvane\":1}\n{\"key\":\"a\",\"value\":1}\n");
    auto db = openDb(path);
    EXPECT_TRUE(test::await(db->exists(mainStore, QStringLiteral("a"))));
    // The data must now be under the regular name and the temporary one gone, so that the next
    // open finds a single file.
    EXPECT_TRUE(QFile::exists(path));
    EXPECT_FALSE(QFile::exists(QFileInfo(path).absolutePath() + QStringLiteral("/~.halvex.db")));
}

TEST(Database, ReservedObjectsAreEscaped)
{
    // Each value, its line in the file, and (after a reopen) the same value again.
    const struct {
        const char *key;
        Json value;
        const char *line;
    } cases[] = {
        {"k", {{"a", {{"@t", 1}}}, {"list", Json::array({Json{{"@x", "y"}}})}, {"@two", 1}, {"n", 2}},
         R"({"key":"k","store":"things","value":{"a":{"@":{"@t":1}},"list":[{"@":{"@x":"y"}}],"@two":1,"n":2}})"},
        {"top", {{"@only", true}}, R"({"key":"top","store":"things","value":{"@":{"@only":true}}})"},
        // The escape member itself, alone: unwrapped once on reading, not twice.
        {"bare", {{"@", 5}}, R"({"key":"bare","store":"things","value":{"@":{"@":5}}})"},
        {"nested", {{"a", {{"@", {{"b", 1}}}}}}, R"({"key":"nested","store":"things","value":{"a":{"@":{"@":{"b":1}}}}})"},
    };
    const QString path = dbPath(QStringLiteral("escape"));
    {
        auto db = openDb(path);
        for (const auto &c : cases)
            test::await(db->put(S, QString::fromLatin1(c.key), c.value));
    }
    // Read before the second open, so these are the lines exactly as the puts wrote them.
    const auto lines = fileLines(path);
    auto db = openDb(path);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(lines.at(qsizetype(i) + 1), QByteArray(cases[i].line)) << cases[i].key;
        EXPECT_EQ(*test::await(db->get(S, QString::fromLatin1(cases[i].key))), cases[i].value) << cases[i].key;
    }
}

TEST(Database, StoresAreWrittenInOrderOfFirstAppearance)
{
    const QString path = dbPath(QStringLiteral("order"));
    auto db = openDb(path);
    // The store names run against the alphabet on purpose: zeta has to stay ahead of alpha because
    // it was used first.
    test::await(db->put(QStringLiteral("zeta"), QStringLiteral("2"), Json(1)));
    test::await(db->put(QStringLiteral("alpha"), QStringLiteral("1"), Json(1)));
    test::await(db->put(mainStore, QStringLiteral("m"), Json(1)));
    // Nothing is obsolete here, so compaction has to be asked for. The main store moves to the
    // front although its record was written last.
    test::await(db->compact());
    EXPECT_EQ(fileLines(path), (QByteArrayList{
        R"({"version":1,"norvane":1})",
        R"({"key":"m","value":1})",
        R"({"key":"2","store":"zeta","value":1})",
        R"({"key":"1","store":"alpha","value":1})",
    }));
}

TEST(Database, MergeAddAndReadOnlyValues)
{
    auto db = openDb(dbPath(QStringLiteral("merge")));
    test::await(db->put(S, QStringLiteral("k"), Json{{"a", 1}, {"b", 2}}));
    // The last argument asks for a merge. The new members win and the others stay: b changes from
    // 2 to 3 in its old place, c is appended and a is untouched. The answer is the merged value,
    // not the part passed in.
    auto merged = test::await(db->put(S, QStringLiteral("k"), Json{{"b", 3}, {"c", 4}}, true));
    EXPECT_EQ(merged->dump(), R"({"a":1,"b":3,"c":4})");
    // Merging over a non-object, or nothing, stores the new object.
    test::await(db->put(S, QStringLiteral("s"), Json("text")));
    EXPECT_EQ(test::await(db->put(S, QStringLiteral("s"), Json{{"x", 1}}, true))->dump(), R"({"x":1})");

    // The key is taken, so nothing is added and the answer has no value. With a free key the
    // answer is the key itself.
    EXPECT_EQ(test::await(db->add(S, QStringLiteral("k"), Json(1))), std::nullopt);
    EXPECT_EQ(test::await(db->add(S, QStringLiteral("new"), Json(1))), QStringLiteral("new"));
    // Without a key the database makes one and answers it, which is the only way for the caller to
    // learn it.
    const QString generated = test::await(db->add(S, Json{{"g", true}}));
    EXPECT_EQ(generated.size(), 20);
    EXPECT_TRUE(test::await(db->exists(S, generated)));
}

TEST(Database, FindersFilterSortAndPage)
{
    auto db = openDb(dbPath(QStringLiteral("find")));
    // The records cover the differences that matter: a and d tie on n, c has no n at all, d has a
    // null tag, and e mixes a fraction in among the integers.
    test::await(db->transaction([](Transaction &t) {
        t.put(S, QStringLiteral("a"), Json{{"n", 3}, {"tag", "x"}});
        t.put(S, QStringLiteral("b"), Json{{"n", 1}, {"tag", "y"}});
        t.put(S, QStringLiteral("c"), Json{{"tag", "x"}});
        t.put(S, QStringLiteral("d"), Json{{"n", 3}, {"tag", nullptr}});
        t.put(S, QStringLiteral("e"), Json{{"n", 2.5}, {"tag", "y"}});
    }));
    auto keys = [&](Finder f) {
        QStringList out;
        for (const auto &r : test::await(db->find(S, std::move(f))))
            out << r.key;
        return out.join(QLatin1Char(','));
    };
    struct Case {
        const char *name;
        Finder finder;
        const char *expected;
    };
    // A finder holds filter, sort, limit and offset in that order. Filtering comes first, then
    // sorting, then the offset, then the limit: descending by n gives a,d,e,b,c, and limit 2 with
    // offset 1 leaves d,e. A missing n matches no "less than", sorts last when descending and
    // first when ascending. Ties go by rising key in both directions.
    const std::vector<Case> cases = {
        {"no finder: key order", {}, "a,b,c,d,e"},
        {"equals", {Filter::equals(QStringLiteral("tag"), "x"), {}, {}, {}}, "a,c"},
        {"not equals", {Filter::notEquals(QStringLiteral("tag"), "x"), {}, {}, {}}, "b,d,e"},
        {"is null (absent counts)", {Filter::isNull(QStringLiteral("n")), {}, {}, {}}, "c"},
        {"is null (null member)", {Filter::isNull(QStringLiteral("tag")), {}, {}, {}}, "d"},
        {"less than", {Filter::lessThan(QStringLiteral("n"), 3), {}, {}, {}}, "b,e"},
        {"all of none", {Filter::all({}), {}, {}, {}}, "a,b,c,d,e"},
        {"all", {Filter::all({Filter::equals(QStringLiteral("n"), 3), Filter::equals(QStringLiteral("tag"), "x")}), {}, {}, {}}, "a"},
        {"test", {Filter::test([](const QString &k, const Json &) { return k > QStringLiteral("c"); }), {}, {}, {}}, "d,e"},
        {"descending, missing last, ties by key", {std::nullopt, {{QStringLiteral("n"), true}}, {}, {}}, "a,d,e,b,c"},
        {"ascending", {std::nullopt, {{QStringLiteral("n"), false}}, {}, {}}, "c,b,e,a,d"},
        {"offset and limit after sort", {std::nullopt, {{QStringLiteral("n"), true}}, 2, 1}, "d,e"},
        {"offset past the end", {std::nullopt, {}, {}, 10}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keys(c.finder).toStdString(), std::string(c.expected));
    }
    EXPECT_EQ(test::await(db->count(S, Filter::equals(QStringLiteral("tag"), "y"))), 2);
    // Removes the matching records and answers how many there were, here b and e.
    EXPECT_EQ(test::await(db->remove(S, Finder{Filter::equals(QStringLiteral("tag"), "y"), {}, {}, {}})), 2);
    EXPECT_EQ(keys({}).toStdString(), "a,c,d");
    test::await(db->drop(S));
    EXPECT_EQ(test::await(db->count(S)), 0);
}

// Records are held as their text and filters read single members from it: lines in forms
// this system does not write (blanks, another member order, escaped names, a member named
// twice, escaped reserved objects) are read as a parse of the line reads them.
TEST(Database, FindersReadMembersOfRecordsKeptAsText)
{
    const QString path = dbPath(QStringLiteral("find-text"));
    // Record d spells the name "tag2" with an escape for its second letter. Record f names "tag"
    // twice, and record c puts the store before the key.
    writeFile(path, R"({"version":1,"norvane":1}
{"key":"a","store":"things","value":{"n":3,"tag":"x","o":{"d":1}}}
{"key":"b","store":"things","value":{ "n" : 1 , "tag" : "y" , "s" : "a\"b,}" }}
{"store":"things","key":"c","value":{"tag":"x","o":{"d":2}}}
{"key":"d","store":"things","value":{"n":3,"tag":null,"t\u0061g2":"z"}}
{"key":"e","store":"things","value":{"n":2.5,"tag":"y","w":{"@":{"@x":1}}}}
{"key":"f","store":"things","value":{"tag":"x","tag":"y","n":-4}}
)");
    auto db = openDb(path);
    auto keys = [&](Finder f) {
        QStringList out;
        for (const auto &r : test::await(db->find(S, std::move(f))))
            out << r.key;
        return out.join(QLatin1Char(',')).toStdString();
    };
    EXPECT_EQ(keys({Filter::equals(QStringLiteral("tag"), "x"), {}, {}, {}}), "a,c");
    // f matches because the last of two members with the same name counts. For the same reason it
    // is missing from the search for "x" above.
    EXPECT_EQ(keys({Filter::equals(QStringLiteral("tag"), "y"), {}, {}, {}}), "b,e,f");
    // A dot in the field name steps into a nested object, so this compares member d of object o.
    // Record a has 1 there and doesn't match.
    EXPECT_EQ(keys({Filter::equals(QStringLiteral("o.d"), 2), {}, {}, {}}), "c");
    EXPECT_EQ(keys({Filter::equals(QStringLiteral("tag2"), "z"), {}, {}, {}}), "d");
    EXPECT_EQ(keys({Filter::equals(QStringLiteral("s"), "a\"b,}"), {}, {}, {}}), "b");
    // The filter is given the plain object. The wrapping in the file has to be undone before the
    // comparison.
    EXPECT_EQ(keys({Filter::equals(QStringLiteral("w"), Json{{"@x", 1}}), {}, {}, {}}), "e");
    EXPECT_EQ(keys({Filter::lessThan(QStringLiteral("n"), 0), {}, {}, {}}), "f");
    // c has no n and comes last, even behind the negative value of f.
    EXPECT_EQ(keys({std::nullopt, {{QStringLiteral("n"), true}}, {}, {}}), "a,d,e,b,f,c");
    EXPECT_EQ(*test::await(db->get(S, QStringLiteral("e"))), (Json{{"n", 2.5}, {"tag", "y"}, {"w", {{"@x", 1}}}}));
    EXPECT_EQ(*test::await(db->get(S, QStringLiteral("f"))), (Json{{"tag", "y"}, {"n", -4}}));
    // A key that isn't there answers a null pointer, so callers have to check before reading the
    // value.
    EXPECT_EQ(test::await(db->get(S, QStringLiteral("n"))), nullptr);
}

// A large store is found on the worker pool: the same answers, and a commit waits for the
// copy of the store rather than landing half-way through it.
TEST(Database, LargeStoresAnswerAsSmallOnes)
{
    auto db = openDb(dbPath(QStringLiteral("find-large")));
    constexpr int n = 30'000;
    test::await(db->transaction([](Transaction &t) {
        // The number is padded to five digits, so key order and numeric order agree up to 99999.
        for (int i = 0; i < n; ++i)
            t.put(S, QStringLiteral("k%1").arg(i, 5, 10, QLatin1Char('0')), Json{{"n", i % 10}, {"i", i}});
    }));
    // Page size 3 after skipping 2, sorted by i from the highest down.
    Finder page{Filter::equals(QStringLiteral("n"), 3), {{QStringLiteral("i"), true}}, 3, 2};
    QStringList expected;
    // Works out the same page by hand. The matches from the top are 29993 and 29983, which are
    // skipped, then 29973, 29963 and 29953, which are expected. The skip counter only moves on a
    // match, because the remainder is tested first.
    for (int i = n - 1, skipped = 0; i >= 0 && expected.size() < 3; --i)
        if (i % 10 == 3 && skipped++ >= 2)
            expected << QStringLiteral("k%1").arg(i, 5, 10, QLatin1Char('0'));
    QStringList got;
    for (const auto &r : test::await(db->find(S, page)))
        got << r.key;
    EXPECT_EQ(got, expected);
    // The same records as their stored text.
    QStringList stored;
    for (const auto &r : test::await(db->findStored(S, page))) {
        stored << r.key;
        // The number in the key is also the value of i, so each text can be checked against its
        // own key.
        EXPECT_EQ(decodeValue(textOf(r.text)), (Json{{"n", 3}, {"i", r.key.mid(1).toInt()}}));
    }
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(test::await(db->count(S, Filter::equals(QStringLiteral("n"), 3))), n / 10);
    EXPECT_EQ(test::await(db->count(S)), n);

    // Both are started before either is awaited. The find was asked first, so its answer must have
    // n records without "zz", even though the put is already waiting.
    auto finding = db->find(S);
    auto putting = db->put(S, QStringLiteral("zz"), Json{{"n", 1}});
    const auto all = test::await(std::move(finding));
    test::await(std::move(putting));
    ASSERT_EQ(all.size(), size_t(n));
    EXPECT_EQ(*all.front().value, (Json{{"n", 0}, {"i", 0}}));
    EXPECT_EQ(test::await(db->count(S)), n + 1);

    // A text handed out stays as it was when asked, whatever the store does after.
    auto findingStored = db->findStored(S);
    auto replacing = db->put(S, QStringLiteral("k00000"), Json{{"n", 1}});
    const auto allStored = test::await(std::move(findingStored));
    test::await(std::move(replacing));
    ASSERT_EQ(allStored.size(), size_t(n + 1));
    EXPECT_EQ(decodeValue(textOf(allStored.front().text)), (Json{{"n", 0}, {"i", 0}}));
    EXPECT_EQ(decodeValue(textOf(test::await(db->findStored(S)).front().text)), (Json{{"n", 1}}));
}

// Keys written in no particular order, overwritten and removed across many chunks of a large
// store: finds answer them in key order, a find sees the store as it was when asked, and the
// file holds the same.
TEST(Database, LargeStoresKeepKeyOrderThroughWritesAnywhere)
{
    const QString path = dbPath(QStringLiteral("find-large-shuffled"));
    auto db = openDb(path);
    constexpr int n = 26'000;
    std::vector<int> order(n);
    for (int i = 0; i < n; ++i)
        order[size_t(i)] = i;
    // A fixed seed makes the order look random but repeat from run to run, so a failure can be
    // reproduced.
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    // Mirrors every write made below. Being a map, it is also sorted by key, as the answers must
    // be.
    std::map<QString, Json> expected;
    auto keyOf = [](int i) { return QStringLiteral("k%1").arg(i, 5, 10, QLatin1Char('0')); };
    // Writes in six transactions, the last with 1,000 records. Later ones have to insert between
    // keys that are already there instead of appending at the end.
    for (size_t from = 0; from < order.size(); from += 5'000) {
        test::await(db->transaction([&](Transaction &t) {
            for (size_t j = from; j < std::min(order.size(), from + 5'000); ++j) {
                t.put(S, keyOf(order[j]), Json{{"i", order[j]}});
                expected[keyOf(order[j])] = Json{{"i", order[j]}};
            }
        }));
    }
    test::await(db->transaction([&](Transaction &t) {
        // Removes each multiple of 7. The second loop then rewrites every key with remainder 1
        // after division by 5 and so brings some back in the same transaction: 21 is removed first
        // and ends up with -21.
        for (int i = 0; i < n; i += 7) {
            t.remove(S, keyOf(i));
            expected.erase(keyOf(i));
        }
        for (int i = 1; i < n; i += 5) {
            t.put(S, keyOf(i), Json{{"i", -i}});
            expected[keyOf(i)] = Json{{"i", -i}};
        }
    }));
    auto answered = [](const std::vector<Record> &records) {
        std::map<QString, Json> out;
        QString last;
        for (const auto &r : records) {
            // Strictly less, so a key answered twice fails as well as one out of order.
            EXPECT_LT(last, r.key);
            last = r.key;
            out[r.key] = *r.value;
        }
        return out;
    };
    EXPECT_EQ(answered(test::await(db->find(S))), expected);
    EXPECT_EQ(test::await(db->count(S)), int(expected.size()));
    // 6 has remainder 1 after division by 5 and was overwritten with its negative. 14 is a
    // multiple of 7 that the second loop does not touch, so it stays removed.
    EXPECT_EQ(*test::await(db->get(S, keyOf(6))), (Json{{"i", -6}}));
    EXPECT_EQ(test::await(db->get(S, keyOf(14))), nullptr);

    // A find asked before writes that land in the chunks it reads answers what was there.
    auto finding = db->find(S);
    auto removing = db->remove(S, expected.begin()->first);
    // Sorts between k12345 and k12346, so this write lands in the middle of the store, while the
    // remove takes its very first key.
    auto putting = db->put(S, QStringLiteral("k12345x"), Json{{"i", 0}});
    EXPECT_EQ(answered(test::await(std::move(finding))), expected);
    test::await(std::move(removing));
    test::await(std::move(putting));
    expected.erase(expected.begin());
    expected[QStringLiteral("k12345x")] = Json{{"i", 0}};
    EXPECT_EQ(answered(test::await(db->find(S))), expected);

    test::await(db->close());
    // Reads everything back from the file alone, which shows that the lines on disk lead to the
    // same store as the one kept in memory.
    EXPECT_EQ(answered(test::await(openDb(path)->find(S))), expected);
}

TEST(Database, FailedTransactionWritesNothing)
{
    const QString path = dbPath(QStringLiteral("txn"));
    auto db = openDb(path);
    test::await(db->put(S, QStringLiteral("a"), Json(1)));
    // The exception leaves the callback, undoes the transaction and reaches whoever awaits it with
    // its type unchanged.
    EXPECT_THROW(test::await(db->transaction([](Transaction &t) {
        t.put(S, QStringLiteral("a"), Json(2));
        t.put(S, QStringLiteral("b"), Json(2));
        EXPECT_EQ(*t.get(S, QStringLiteral("a")), Json(2));  // sees its own writes
        // A find inside the transaction also includes the pending writes: a with its new value,
        // and b, which is not in the store yet.
        EXPECT_EQ(t.find(S).size(), 2u);
        throw std::runtime_error("boom");
    })), std::runtime_error);
    EXPECT_EQ(*test::await(db->get(S, QStringLiteral("a"))), Json(1));
    EXPECT_FALSE(test::await(db->exists(S, QStringLiteral("b"))));
    // The meta line and the first put. The failed transaction must not append anything, or a
    // reopen would bring its values back.
    EXPECT_EQ(fileLines(path).size(), 2);
    // The lock was released: later operations still run.
    test::await(db->put(S, QStringLiteral("c"), Json(3)));
    EXPECT_EQ(test::await(db->count(S)), 2);
}

TEST(Database, TransactionsRunOneAtATimeInOrder)
{
    auto db = openDb(dbPath(QStringLiteral("queue")));
    QStringList order;
    // Gives up the thread in the middle of the transaction. The second transaction is requested
    // during that pause and must not slip in between.
    auto slow = db->transactionAsync([&](Transaction &t) -> QCoro::Task<void> {
        order << QStringLiteral("slow-start");
        co_await QCoro::sleepFor(std::chrono::milliseconds(50));
        t.put(S, QStringLiteral("k"), Json("slow"));
        order << QStringLiteral("slow-end");
    });
    // Requested before the slow one is awaited, so both are under way at the same time.
    auto fast = db->transaction([&](Transaction &t) {
        order << QStringLiteral("fast");
        EXPECT_EQ(*t.get(S, QStringLiteral("k")), Json("slow"));  // ran after the slow one committed
        t.put(S, QStringLiteral("k"), Json("fast"));
    });
    test::await(std::move(slow));
    test::await(std::move(fast));
    EXPECT_EQ(order, (QStringList{QStringLiteral("slow-start"), QStringLiteral("slow-end"), QStringLiteral("fast")}));
    EXPECT_EQ(*test::await(db->get(S, QStringLiteral("k"))), Json("fast"));
}

TEST(Database, ListenersGetTheWholeStoreNowAndAfterEachChange)
{
    auto db = openDb(dbPath(QStringLiteral("listen")));
    test::await(db->put(S, QStringLiteral("a"), Json(1)));
    // Ties the listener to an object's lifetime. It is declared before the vector and lives until
    // the test ends.
    QObject context;
    std::vector<std::vector<QString>> seen;
    db->listen(S, &context, [&](const std::vector<Record> &records) {
        std::vector<QString> keys;
        for (const auto &r : records)
            keys.push_back(r.key);
        seen.push_back(keys);
    });
    // Waiting for the first call before writing keeps the initial state apart from the change.
    // Otherwise both could show a and b.
    ASSERT_TRUE(test::waitUntil([&] { return seen.size() == 1; }));
    test::await(db->put(S, QStringLiteral("b"), Json(2)));
    test::await(db->put(QStringLiteral("other"), QStringLiteral("x"), Json(2)));  // not this store
    ASSERT_TRUE(test::waitUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen[0], (std::vector<QString>{QStringLiteral("a")}));
    EXPECT_EQ(seen[1], (std::vector<QString>{QStringLiteral("a"), QStringLiteral("b")}));
    // Gives a late extra call the chance to arrive, for example one caused by the write to the
    // other store.
    QCoreApplication::processEvents();
    EXPECT_EQ(seen.size(), 2u);
}

TEST(Database, PushKeysSortInCreationOrder)
{
    QString previous = Database::generateKey();
    bool sawSameMillisecond = false;
    for (int i = 0; i < 5000; ++i) {
        const QString key = Database::generateKey();
        ASSERT_EQ(key.size(), 20);
        ASSERT_LT(previous, key);
        // The first eight characters are taken as the time part. If two keys share them, only the
        // remaining twelve can put them in order.
        if (key.left(8) == previous.left(8))
            sawSameMillisecond = true;
        for (QChar c : key)
            ASSERT_TRUE(c.isLetterOrNumber() || c == QLatin1Char('-') || c == QLatin1Char('_'));
        previous = key;
    }
    // Makes sure that the loop really met two keys with the same time. Without that, the order
    // check would say nothing about this case.
    EXPECT_TRUE(sawSameMillisecond);
}

TEST(Database, ClosedDatabaseRefusesOperations)
{
    auto db = openDb(dbPath(QStringLiteral("close")));
    test::await(db->close());
    // Even the first write after closing is refused with an error instead of being silently
    // dropped.
    EXPECT_THROW(test::await(db->put(S, QStringLiteral("a"), Json(1))), DatabaseError);
}

TEST(Database, ALineNestedTooDeeplyIsDamagedLikeAnyOther)
{
    const QString path = dbPath(QStringLiteral("nested"));
    const QByteArray meta = R"({"version":1,"norvane":1})";
    // Deep enough that a parser calling itself for each level could run out of stack and end the
    // process, where a bad line should merely be dropped.
    const int depth = 200'000;
    const QByteArray nested = "{\"key\":\"deep\",\"value\":" + QByteArray(depth, '[') + QByteArray(depth, ']') + "}";
    // Nesting as deep as a value may be stored still reads.
    Json deepest = Json::array();
    // Starts at 1 because the empty array is already one level. The loop adds the rest, so the
    // value has exactly kMaxNesting levels.
    for (int i = 1; i < Database::kMaxNesting; ++i)
        deepest = Json::array({std::move(deepest)});
    const QByteArray allowed = QByteArray::fromStdString(Json{{"key", "allowed"}, {"value", deepest}}.dump());
    writeFile(path, meta + "\n{\"key\":\"a\",\"value\":1}\n" + nested + "\n" + allowed + "\n");
    log::ScopedLogCapture log;
    auto db = openDb(path);
    EXPECT_TRUE(test::await(db->exists(mainStore, QStringLiteral("a"))));
    EXPECT_FALSE(test::await(db->exists(mainStore, QStringLiteral("deep"))));
    // Asserts before the next line reads through the pointer, which would be null if the record
    // had been dropped.
    ASSERT_TRUE(test::await(db->get(mainStore, QStringLiteral("allowed"))));
    EXPECT_EQ(*test::await(db->get(mainStore, QStringLiteral("allowed"))), deepest);
    const QDir folder = QFileInfo(path).dir();
    const QStringList copies = folder.entryList({QStringLiteral(".halvex.db.damaged-*")}, QDir::Files | QDir::Hidden);
    ASSERT_EQ(copies.size(), 1);
    QFile copy(folder.filePath(copies.first()));
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), nested + "\n");
    // Meta line, a and the value at the limit. The line nested too deeply is now only in the copy.
    EXPECT_EQ(fileLines(path).size(), 3);

    // A value nested deeper than can be read back is refused when written.
    EXPECT_THROW(test::await(db->put(S, QStringLiteral("k"), Json::array({deepest}))), std::invalid_argument);
    // One array around the deepest value goes a level past the limit. The write is refused before
    // it is stored, since the next open would otherwise drop the line as damaged.
    EXPECT_EQ(test::await(db->count(S)), 0);
}

TEST(Database, OnlyItsOwnerReadsTheFileAndItsFolder)
{
    const QString folder = test::freshDir(QStringLiteral("modes"));
    const QString path = folder + QStringLiteral("/data/.halvex.db");
    // Masks out the file type bits that stat puts in the same field, leaving only the permissions.
    const auto mode = [](const QString &p) {
        struct stat info {};
        EXPECT_EQ(::stat(QFile::encodeName(p).constData(), &info), 0) << p.toStdString();
        return info.st_mode & 0777;
    };
    {
        auto db = openDb(path);
        // The folder is checked along with the file, because opening creates both here.
        EXPECT_EQ(mode(path), 0600u);
        EXPECT_EQ(mode(folder + QStringLiteral("/data")), 0700u);
        // A compaction's new file too.
        for (int i = 0; i < 10; ++i)
            test::await(db->put(S, QStringLiteral("k"), Json(i)));
        test::await(db->compact());
        // Compaction puts a new file in place of the old one, so the mode has to be set on that
        // one again.
        EXPECT_EQ(mode(path), 0600u);
        test::await(db->close());
    }
    // A file and folder left open to everyone by an older version are restricted at open.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0644), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(folder + QStringLiteral("/data")).constData(), 0755), 0);
    auto db = openDb(path);
    EXPECT_EQ(mode(path), 0600u);
    EXPECT_EQ(mode(folder + QStringLiteral("/data")), 0700u);
    // The last of the ten values written above, so tightening the permissions and compacting lost
    // nothing.
    EXPECT_EQ(*test::await(db->get(S, QStringLiteral("k"))), Json(9));
}

// A write nobody waits for still lands, with the compaction it started, when its last holder
// lets the database go meanwhile (a controller's fire-and-forget write as the station shuts down).
TEST(Database, AWriteUnderWayOutlivesTheLastHolder)
{
    const QString path = dbPath(QStringLiteral("let-go"));
    auto db = openDb(path);
    // Together with the loop this prepares the file: r is written six times, which makes five
    // obsolete lines. The next replacement is the one that starts a compaction.
    test::await(db->put(S, QStringLiteral("keep"), Json(1)));
    for (int i = 0; i < 6; ++i)
        test::await(db->put(mainStore, QStringLiteral("r"), Json(i)));
    // Watches the database without holding it. The pointer turns null when the object is
    // destroyed.
    QPointer<Database> watched(db.get());
    bool written = false;
    // Takes the pointer by value, so the coroutine owns a copy until it lets go itself. The lambda
    // captures nothing, since it would not own its captures once suspended.
    auto write = [](std::shared_ptr<Database> target, bool &done) -> QCoro::Task<void> {
        // The sixth replacement compacts the file on the worker pool.
        QCoro::Task<Value> put = target->put(mainStore, QStringLiteral("r"), Json(6));
        // Gives up the coroutine's holder while the put is still running. Once the test has
        // dropped its own below, only the write can keep the database alive.
        target.reset();
        co_await std::move(put);
        done = true;
    };
    QCoro::Task<void> pending = write(db, written);
    // Has to come after the write has started, because the coroutine needs a live database to call
    // put on.
    db.reset();
    EXPECT_FALSE(watched.isNull()) << "the write under way holds its database";
    ASSERT_TRUE(test::waitUntil([&] { return written; }));
    test::await(std::move(pending));
    // The object may go slightly later than the write reports its end, so this is waited for. It
    // also shows that the write does not hold the database forever.
    EXPECT_TRUE(test::waitUntil([&] { return watched.isNull(); }));

    // The file is the compacted one, with the last value of r, so both the write and the
    // compaction it started were finished.
    EXPECT_EQ(fileLines(path), (QByteArrayList{
        R"({"version":1,"norvane":1})",
        R"({"key":"r","value":6})",
        R"({"key":"keep","store":"things","value":1})",
    }));
}
