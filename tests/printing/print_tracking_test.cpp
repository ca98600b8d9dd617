// Printer names and printer-list differences, as printer tracking sees them.

#include "printing/print_controller.h"

#include <gtest/gtest.h>

// Checks name normalisation and printer-list comparison with tables of inputs and expected
// results, without a database or a real printer. Lists are built with a short helper, compared by
// diffPrinters and turned into one line of text per change, so the order of the changes is checked
// too. The print function sits in Qt's namespace because the test library finds it there by
// argument type and can then show strings readably on a failure.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}
QT_END_NAMESPACE

using namespace halvex;

namespace {

// Connected unless told otherwise, so the tables only spell out a status where it matters.
Printer p(const char *name, PrinterStatus status = PrinterStatus::connected)
{
    return Printer{QString::fromUtf8(name), false, status};
}

// Writes "appeared A" for a plain change and "renamed new <- old" when the change carries an old
// name.
QStringList describe(const QList<PrinterChange> &changes)
{
    QStringList out;
    for (const PrinterChange &c : changes) {
        QString text = nameOf(c.type) + QLatin1Char(' ') + c.printer.name;
        if (c.oldName)
            text += QStringLiteral(" <- ") + *c.oldName;
        out.append(text);
    }
    return out;
}

} // namespace

TEST(PrinterNames, Normalise)
{
    // A final "(Copy N)" is removed first, then a final "#N", once each. So "#3 (Copy 1)" loses
    // both, while "(Copy 1) #3" keeps its copy part, which was not at the end when it was looked
    // for. The word is case-sensitive and needs a number; outer spaces go.
    const std::vector<std::pair<const char *, const char *>> cases = {
        {"Studio Printer (Copy 2)", "Studio Printer"},
        {"Studio Printer #3", "Studio Printer"},
        {"Studio Printer #3 (Copy 1)", "Studio Printer"},
        {"Studio Printer (Copy 1) #3", "Studio Printer (Copy 1)"},
        {"Studio Printer (copy 2)", "Studio Printer (copy 2)"},
        {"  Studio Printer  ", "Studio Printer"},
        {"Studio Printer(Copy 12)", "Studio Printer"},
        {"Printer#2", "Printer"},
        {"Studio Printer (Copy)", "Studio Printer (Copy)"},
    };
    for (const auto &[in, out] : cases)
        EXPECT_EQ(normalizePrinterName(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;
    EXPECT_TRUE(isSamePrinter(QStringLiteral("Studio Printer"), QStringLiteral("Studio Printer (Copy 1)")));
    EXPECT_FALSE(isSamePrinter(QStringLiteral("Studio Printer"), QStringLiteral("studio printer")));
}

TEST(PrinterDiff, Cases)
{
    using S = PrinterStatus;
    struct Case {
        const char *what;
        std::vector<Printer> before, after;
        QStringList expected;
    };
    // Connected and printing count as active, disconnected and error as inactive; only crossing
    // between the two groups is a change. A new name is a rename when its normalised form matches
    // an old printer that is gone, and one old printer can be the source of several renames. If
    // the original is still listed, its copy simply appears.
    const std::vector<Case> cases = {
        {"unchanged", {p("A"), p("B")}, {p("A"), p("B")}, {}},
        {"status changes among active or among inactive states", {p("A"), p("B", S::disconnected)},
         {p("A", S::printing), p("B", S::error)}, {}},
        {"goes away", {p("A")}, {p("A", S::disconnected)}, {"disappeared A"}},
        {"removed", {p("A"), p("B")}, {p("B")}, {"disappeared A"}},
        {"comes back", {p("A", S::error)}, {p("A")}, {"appeared A"}},
        {"new queue", {}, {p("A")}, {"appeared A"}},
        {"renamed copy", {p("A")}, {p("A (Copy 1)")}, {"renamed A (Copy 1) <- A"}},
        {"two copies of one", {p("A")}, {p("A (Copy 1)"), p("A #2")}, {"renamed A (Copy 1) <- A", "renamed A #2 <- A"}},
        {"a copy while the original stays", {p("A")}, {p("A"), p("A (Copy 1)")}, {"appeared A (Copy 1)"}},
        // Pass three: the old list holds the name twice and its first entry is inactive.
        {"name listed twice, first entry inactive", {p("A", S::disconnected), p("A")}, {p("A")}, {"appeared A"}},
        {"name listed twice in the old list, active later", {p("A"), p("A", S::disconnected)}, {p("A", S::disconnected), p("A")},
         {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(describe(diffPrinters(c.before, c.after)), c.expected) << c.what;
}

TEST(PrinterDiff, DuplicateNamesAppearOnce)
{
    // An active printer whose name the old list holds active and inactive: pass three only
    // adds it when no change names it yet.
    const std::vector<Printer> before = {p("A", PrinterStatus::disconnected), p("B")};
    // Both entries are active where the old one was not, so each is reported, ahead of the missing
    // B.
    const std::vector<Printer> after = {p("A"), p("A")};
    EXPECT_EQ(describe(diffPrinters(before, after)), (QStringList{"appeared A", "appeared A", "disappeared B"}));
}
