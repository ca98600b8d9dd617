#include "cups/cups_queues.h"

#include "cups/cups_strings.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <climits>
#include <string_view>

namespace halvex::cups {
namespace {

// One "Dest" or "Default" line of an lpoptions file.
struct LpoptionsLine {
    QString name;
    std::optional<QString> instance;
    bool isDefault = false;
};

std::vector<LpoptionsLine> readLpoptions(const QString &path)
{
    std::vector<LpoptionsLine> lines;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const QStringList words = line.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
        if (words.size() < 2)
            continue;
        const bool isDefault = words[0].compare(QLatin1String("default"), Qt::CaseInsensitive) == 0;
        if (!isDefault && words[0].compare(QLatin1String("dest"), Qt::CaseInsensitive) != 0)
            continue;
        LpoptionsLine entry;
        entry.isDefault = isDefault;
        const qsizetype slash = words[1].indexOf(QLatin1Char('/'));
        entry.name = slash < 0 ? words[1] : words[1].left(slash);
        if (slash >= 0)
            entry.instance = words[1].mid(slash + 1);
        lines.push_back(std::move(entry));
    }
    return lines;
}

// The server's lpoptions first, then the user's, which has the last word on the default.
std::vector<LpoptionsLine> lpoptionsLines()
{
    const QByteArray serverRoot = qgetenv("CUPS_SERVERROOT");
    std::vector<LpoptionsLine> lines =
        readLpoptions((serverRoot.isEmpty() ? QStringLiteral("/etc/cups") : QString::fromLocal8Bit(serverRoot))
                      + QStringLiteral("/lpoptions"));
    const QByteArray home = qgetenv("HOME");
    if (!home.isEmpty()) {
        std::vector<LpoptionsLine> user = readLpoptions(QString::fromLocal8Bit(home) + QStringLiteral("/.cups/lpoptions"));
        lines.insert(lines.end(), user.begin(), user.end());
    }
    return lines;
}

// The default that the user chose, as libcups reads it: LPDEST, PRINTER (other than "lp"),
// then the last "Default" line of the lpoptions files. None when the user chose none.
std::optional<std::pair<QString, std::optional<QString>>> userDefault(const std::vector<LpoptionsLine> &lines)
{
    QByteArray env = qgetenv("LPDEST");
    if (env.isEmpty()) {
        env = qgetenv("PRINTER");
        if (env == "lp")
            env.clear();
    }
    if (!env.isEmpty()) {
        const QString text = QString::fromLocal8Bit(env);
        const qsizetype slash = text.indexOf(QLatin1Char('/'));
        if (slash < 0)
            return std::pair{text, std::optional<QString>()};
        return std::pair{text.left(slash), std::optional<QString>(text.mid(slash + 1))};
    }
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->isDefault)
            return std::pair{it->name, it->instance};
    }
    return std::nullopt;
}

bool sameName(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

bool sameInstance(const std::optional<QString> &a, const std::optional<QString> &b)
{
    return a.has_value() == b.has_value() && (!a || sameName(*a, *b));
}

} // namespace

bool serverUnreachable(ipp_status_t status)
{
    return status > IPP_STATUS_OK_EVENTS_COMPLETE && status != IPP_STATUS_ERROR_NOT_FOUND;
}

std::optional<std::vector<QueueEntry>> fetchQueues(http_t *http, QString *error)
{
    static const char *const wanted[] = {"printer-name", "printer-state", "printer-state-reasons",
                                         "printer-is-accepting-jobs", "printer-type"};
    ipp_t *request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", int(std::size(wanted)), nullptr,
                  wanted);
    ipp_t *response = cupsDoRequest(http, request, "/");
    const ipp_status_t status = cupsLastError();
    // A server that stops answering leaves no response and, at times, no error status.
    if (!response || serverUnreachable(status)) {
        *error = response || status != IPP_STATUS_OK ? toText(cupsLastErrorString()) : QStringLiteral("CUPS did not answer");
        ippDelete(response);
        return std::nullopt;
    }

    std::vector<QueueEntry> queues;
    QueueEntry current;
    bool serverDefault = false;
    std::optional<QString> serverDefaultName;
    const auto flush = [&] {
        if (!current.name.isEmpty()) {
            if (serverDefault && !serverDefaultName)
                serverDefaultName = current.name;
            queues.push_back(std::move(current));
        }
        current = QueueEntry{};
        current.state = INT_MIN;
        serverDefault = false;
    };
    flush();
    for (ipp_attribute_t *attr = response ? ippFirstAttribute(response) : nullptr; attr;
         attr = ippNextAttribute(response)) {
        const char *name = ippGetName(attr);
        if (!name || ippGetGroupTag(attr) != IPP_TAG_PRINTER) {
            flush();
            continue;
        }
        const std::string_view key(name);
        if (key == "printer-name") {
            current.name = toText(ippGetString(attr, 0, nullptr));
        } else if (key == "printer-state") {
            current.state = ippGetInteger(attr, 0);
        } else if (key == "printer-state-reasons") {
            char text[2048];
            ippAttributeString(attr, text, sizeof(text));
            current.stateReasons = toText(text);
        } else if (key == "printer-is-accepting-jobs") {
            current.acceptingJobs = ippGetBoolean(attr, 0) != 0;
        } else if (key == "printer-type") {
            serverDefault = (ippGetInteger(attr, 0) & CUPS_PRINTER_DEFAULT) != 0;
        }
    }
    flush();
    ippDelete(response);

    // Instances follow their queue, in name order; lines for queues CUPS does not list are
    // left out.
    const std::vector<LpoptionsLine> lines = lpoptionsLines();
    std::vector<QueueEntry> withInstances;
    withInstances.reserve(queues.size());
    for (const QueueEntry &queue : queues) {
        withInstances.push_back(queue);
        QStringList instances;
        for (const LpoptionsLine &line : lines) {
            if (line.instance && sameName(line.name, queue.name)
                && !std::any_of(instances.begin(), instances.end(), [&](const QString &i) { return sameName(i, *line.instance); }))
                instances.append(*line.instance);
        }
        std::sort(instances.begin(), instances.end(),
                  [](const QString &a, const QString &b) { return a.compare(b, Qt::CaseInsensitive) < 0; });
        for (const QString &instance : instances) {
            QueueEntry entry = queue;
            entry.instance = instance;
            withInstances.push_back(std::move(entry));
        }
    }

    std::optional<std::pair<QString, std::optional<QString>>> chosen = userDefault(lines);
    if (!chosen && serverDefaultName)
        chosen = std::pair{*serverDefaultName, std::optional<QString>()};
    if (chosen) {
        for (QueueEntry &entry : withInstances) {
            if (sameName(entry.name, chosen->first) && sameInstance(entry.instance, chosen->second)) {
                entry.isDefault = true;
                break;
            }
        }
    }
    return withInstances;
}

cups_dest_t *fetchDest(http_t *http, const QString &name)
{
    const QByteArray nativeName = name.toUtf8();
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", ippPort(), "/printers/%s",
                     nativeName.constData());
    static const char *const wanted[] = {"printer-name", "printer-uri-supported"};
    ipp_t *request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", int(std::size(wanted)), nullptr,
                  wanted);
    ipp_t *response = cupsDoRequest(http, request, "/");
    if (!response || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
        ippDelete(response);
        return nullptr;
    }
    ipp_attribute_t *supported = ippFindAttribute(response, "printer-uri-supported", IPP_TAG_URI);
    ipp_attribute_t *printerName = ippFindAttribute(response, "printer-name", IPP_TAG_NAME);
    if (!supported || !printerName) {
        ippDelete(response);
        return nullptr;
    }
    cups_dest_t *dests = nullptr;
    cupsAddDest(ippGetString(printerName, 0, nullptr), nullptr, 0, &dests);
    if (dests) {
        dests->num_options = cupsAddOption("printer-uri-supported", ippGetString(supported, 0, nullptr),
                                           dests->num_options, &dests->options);
    }
    ippDelete(response);
    return dests;
}

} // namespace halvex::cups
