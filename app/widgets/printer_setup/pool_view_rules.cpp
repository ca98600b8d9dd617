/*
 * Turns a pool's variant map and the per-printer maps into the texts, counts and colour names that
 * the views show, and turns a dialog's answer back into a pool. Nothing is stored between calls,
 * so a result depends on the arguments alone. poolSummary builds on onlinePrinters and
 * formatSizesList, and editedPool reads the keys that dialogAnswer writes. A missing key reads as
 * an empty list, an empty string, 0 or false, so a partial map still gives a result.
 */
#include "widgets/printer_setup/pool_view_rules.h"

namespace halvex {

QStringList PoolViewRules::poolSizeLabels()
{
    QStringList labels;
    // Both orientations are separate entries, and each size is followed at once by its strip form,
    // which makes 18 labels.
    for (const char *size : {"6x4", "4x6", "6x8", "8x6", "5x7", "7x5", "8x10", "10x8", "4x4"}) {
        labels << QString::fromLatin1(size) << QString::fromLatin1(size) + QStringLiteral(" strip");
    }
    return labels;
}

QString PoolViewRules::formatSizesList(const QStringList &sizes) const
{
    if (sizes.isEmpty())
        return QStringLiteral("All sizes");
    // Exactly three sizes are still listed in full; the dots start with the fourth.
    if (sizes.size() > 3)
        return sizes.mid(0, 3).join(QStringLiteral(", ")) + QStringLiteral("...");
    return sizes.join(QStringLiteral(", "));
}

int PoolViewRules::queuedJobs(const QVariantMap &pool, const QVariantMap &jobCounts) const
{
    int total = 0;
    for (const QVariant &member : pool.value(QStringLiteral("printers")).toList())
        total += jobCounts.value(member.toMap().value(QStringLiteral("printerName")).toString(), 0).toInt();
    return total;
}

int PoolViewRules::onlinePrinters(const QVariantMap &pool, const QVariantMap &printerStates) const
{
    int online = 0;
    for (const QVariant &member : pool.value(QStringLiteral("printers")).toList()) {
        const QString state = printerStates.value(member.toMap().value(QStringLiteral("printerName")).toString()).toString();
        // The match is exact and case-sensitive, and any other state word counts as offline.
        if (state == QLatin1String("connected") || state == QLatin1String("printing"))
            ++online;
    }
    return online;
}

QString PoolViewRules::poolSummary(const QVariantMap &pool, const QVariantMap &printerStates) const
{
    const qsizetype printers = pool.value(QStringLiteral("printers")).toList().size();
    // Each arg() call fills the lowest marker left in the text, so the sizes go in last: a "%1"
    // inside a size label is then not taken for a marker.
    return QStringLiteral("%1 %2 (%3 online) · %4")
        .arg(printers)
        .arg(printers == 1 ? QStringLiteral("printer") : QStringLiteral("printers"))
        .arg(onlinePrinters(pool, printerStates))
        .arg(formatSizesList(pool.value(QStringLiteral("sizes")).toStringList()));
}

QString PoolViewRules::queueLevel(int jobs) const
{
    if (jobs <= 0)
        return QStringLiteral("neutral");
    return jobs <= 5 ? QStringLiteral("primary") : QStringLiteral("error");
}

QString PoolViewRules::poolCountText(int count) const
{
    return QString::number(count) + (count == 1 ? QStringLiteral(" pool") : QStringLiteral(" pools"));
}

QVariantMap PoolViewRules::editedPool(const QVariantMap &pool, const QVariantMap &answer) const
{
    QStringList names;
    // The answer's order becomes the member order, and a repeated name keeps its first place.
    for (const QString &name : answer.value(QStringLiteral("printers")).toStringList()) {
        if (!names.contains(name))
            names.append(name);
    }
    const QVariantList oldMembers = pool.value(QStringLiteral("printers")).toList();
    QVariantList members;
    for (const QString &name : names) {
        QVariantMap member;
        for (const QVariant &old : oldMembers) {
            if (old.toMap().value(QStringLiteral("printerName")).toString() == name) {
                member = old.toMap();
                break;
            }
        }
        // Still empty means that the pool did not hold this name. A member that was found is
        // copied whole, with whatever other keys it has.
        if (member.isEmpty()) {
            member = {{QStringLiteral("printerName"), name},
                      {QStringLiteral("priority"), 0},
                      {QStringLiteral("enabled"), true},
                      {QStringLiteral("jobCount"), 0},
                      {QStringLiteral("status"), QStringLiteral("connected")}};
        }
        members.append(member);
    }
    // Starting from a copy keeps the keys that are not replaced below. The four inserts always
    // run, so a key missing from the answer clears that value and does not keep the old one.
    QVariantMap edited = pool;
    edited.insert(QStringLiteral("name"), answer.value(QStringLiteral("name")).toString());
    edited.insert(QStringLiteral("printers"), members);
    edited.insert(QStringLiteral("sizes"), answer.value(QStringLiteral("sizes")).toStringList());
    edited.insert(QStringLiteral("isDefault"), answer.value(QStringLiteral("isDefault")).toBool());
    return edited;
}

QVariantMap PoolViewRules::dialogAnswer(const QString &name, const QStringList &printers, const QStringList &sizes,
                                        bool isDefault) const
{
    return {{QStringLiteral("name"), name.trimmed()},
            {QStringLiteral("printers"), printers},
            {QStringLiteral("sizes"), sizes},
            {QStringLiteral("isDefault"), isDefault}};
}

bool PoolViewRules::canSave(const QString &name, const QStringList &printers, const QStringList &sizes) const
{
    // Trims as dialogAnswer does, so a name of spaces counts as empty here too.
    return !name.trimmed().isEmpty() && !printers.isEmpty() && !sizes.isEmpty();
}

QStringList PoolViewRules::toggled(const QStringList &list, const QString &item, bool on) const
{
    QStringList copy = list;
    // Removing first keeps the item from appearing twice when it is switched on again.
    copy.removeAll(item);
    if (on)
        copy.append(item);
    return copy;
}

} // namespace halvex
