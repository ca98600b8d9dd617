#include "cups_client.h"

#include "cups_strings.h"
#include "platform/log.h"

#include <QByteArray>
#include <QFile>

#include <cups/cups.h>
#include <cups/ppd.h>

#include <cmath>

namespace halvex::cups {
namespace {

// Frees what a PPD-reading call obtained, in every way out of the call (a failure too).
struct PpdSession {
    QByteArray path;  // the temporary PPD copy that cupsGetPPD2 left behind
    ppd_file_t *ppd = nullptr;
    cups_dest_t *dest = nullptr;
    cups_dinfo_t *info = nullptr;

    PpdSession() = default;
    PpdSession(const PpdSession &) = delete;
    PpdSession &operator=(const PpdSession &) = delete;
    ~PpdSession()
    {
        if (info)
            cupsFreeDestInfo(info);
        if (dest)
            cupsFreeDests(1, dest);
        if (ppd)
            ppdClose(ppd);
        if (!path.isEmpty())
            QFile::remove(QString::fromLocal8Bit(path));
    }

    // Fetches and opens the destination's PPD; false when there is none or it cannot be opened.
    bool open(const QString &printerName)
    {
        {
            HeapAllocated name = toNativeChar(printerName);
            const char *temp = cupsGetPPD2(CUPS_HTTP_DEFAULT, name.pointer());
            if (!temp)
                return false;
            path = QByteArray(temp);
        }
        ppd = ppdOpenFile(path.constData());
        return ppd != nullptr;
    }
};

bool serverUnreachable(ipp_status_t status)
{
    return status > IPP_STATUS_OK_EVENTS_COMPLETE && status != IPP_STATUS_ERROR_NOT_FOUND;
}

std::vector<Destination> readDestinations(cups_dest_t *dests, int count)
{
    std::vector<Destination> result;
    result.reserve(size_t(count));
    HeapAllocated stateName = toNativeChar(QStringLiteral("printer-state"));
    HeapAllocated reasonsName = toNativeChar(QStringLiteral("printer-state-reasons"));
    for (int i = 0; i < count; ++i) {
        const cups_dest_t &dest = dests[i];
        Destination d;
        d.state = cupsGetIntegerOption(stateName.pointer(), dest.num_options, dest.options);
        d.stateReasons = toTextOrNull(cupsGetOption(reasonsName.pointer(), dest.num_options, dest.options));
        d.instance = toTextOrNull(dest.instance);
        d.name = toText(dest.name);
        d.isDefault = dest.is_default == 1;
        result.push_back(std::move(d));
    }
    return result;
}

} // namespace

std::optional<std::vector<Destination>> tryGetDestinations()
{
    cups_dest_t *dests = nullptr;
    const int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
    if (count == 0 && serverUnreachable(cupsLastError())) {
        cupsFreeDests(count, dests);
        return std::nullopt;
    }
    std::vector<Destination> result;
    try {
        result = readDestinations(dests, count);
    } catch (...) {
        cupsFreeDests(count, dests);
        throw;
    }
    cupsFreeDests(count, dests);
    return result;
}

std::vector<Destination> getDestinations()
{
    return tryGetDestinations().value_or(std::vector<Destination>{});
}

std::vector<DestinationMediaSize> getAllDestMedia(const QString &printerName)
{
    PpdSession session;
    if (!session.open(printerName))
        return {};
    ppd_file_t *ppd = session.ppd;
    ppdLocalize(ppd);

    HeapAllocated pageSizeName = toNativeChar(QStringLiteral("PageSize"));
    ppd_option_t *pageSize = ppdFindOption(ppd, pageSizeName.pointer());
    {
        HeapAllocated name = toNativeChar(printerName);
        session.dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, name.pointer(), nullptr);
    }
    if (session.dest)
        session.info = cupsCopyDestInfo(CUPS_HTTP_DEFAULT, session.dest);

    std::vector<DestinationMediaSize> sizes;
    for (int i = 0; i < ppd->num_sizes; ++i) {
        const ppd_size_t &entry = ppd->sizes[i];
        if (entry.width == 0 || entry.length == 0)
            continue;
        DestinationMediaSize size;
        size.ppdName = arrayToText(entry.name);
        const ppd_choice_t *choice = pageSize ? ppdFindChoice(pageSize, entry.name) : nullptr;
        size.displayName = choice ? arrayToText(choice->text) : size.ppdName;
        size.mediaName = size.ppdName;
        if (const pwg_media_t *media = pwgMediaForPPD(entry.name); media && session.dest && session.info) {
            cups_size_t record{};
            if (cupsGetDestMediaByName(CUPS_HTTP_DEFAULT, session.dest, session.info, media->pwg, 0, &record))
                size.mediaName = arrayToText(record.media);
        }
        size.width = entry.width;
        size.height = entry.length;
        size.top = entry.top;
        size.bottom = entry.bottom;
        size.left = entry.left;
        size.right = entry.right;
        sizes.push_back(std::move(size));
    }
    return sizes;
}

std::vector<DestinationOption> getDestinationOptions(const QString &printerName)
{
    PpdSession session;
    if (!session.open(printerName))
        return {};
    ppd_file_t *ppd = session.ppd;
    ppdMarkDefaults(ppd);

    std::vector<DestinationOption> options;
    for (ppd_option_t *option = ppdFirstOption(ppd); option; option = ppdNextOption(ppd)) {
        DestinationOption o;
        o.keyword = arrayToText(option->keyword);
        o.text = arrayToText(option->text);
        for (int c = 0; c < option->num_choices; ++c) {
            const ppd_choice_t &choice = option->choices[c];
            o.choices.append(arrayToText(choice.choice));
            if (choice.marked == 1)
                o.defaultChoice = o.choices.last();
        }
        options.push_back(std::move(o));
    }
    return options;
}

std::pair<int, int> resolutionInDpi(int x, int y, int units)
{
    if (units == IPP_RES_PER_CM)
        return {int(std::lround(x * 2.54)), int(std::lround(y * 2.54))};
    return {x, y};
}

std::optional<std::pair<int, int>> getDpi(const QString &printerName)
{
    cups_dest_t *dest = nullptr;
    {
        HeapAllocated name = toNativeChar(printerName);
        dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, name.pointer(), nullptr);
    }
    if (!dest)
        return std::nullopt;
    cups_dinfo_t *info = cupsCopyDestInfo(CUPS_HTTP_DEFAULT, dest);
    std::optional<std::pair<int, int>> result;
    if (info) {
        if (ipp_attribute_t *attr = cupsFindDestDefault(CUPS_HTTP_DEFAULT, dest, info, "printer-resolution");
            attr && ippGetValueTag(attr) == IPP_TAG_RESOLUTION) {
            int y = 0;
            ipp_res_t units = IPP_RES_PER_INCH;
            const int x = ippGetResolution(attr, 0, &y, &units);
            result = resolutionInDpi(x, y, units);
        }
        cupsFreeDestInfo(info);
    }
    cupsFreeDests(1, dest);
    return result;
}

PrintFileResult printFile(const QString &printerName, const QString &filePath, const JobOptions &options,
                          const QString &title)
{
    int count = 0;
    cups_option_t *array = nullptr;
    PrintFileResult result;
    try {
        for (const auto &[name, value] : options) {
            HeapAllocated n = toNativeChar(name);
            HeapAllocated v = toNativeChar(value);
            count = cupsAddOption(n.pointer(), v.pointer(), count, &array);
        }
        HeapAllocated printer = toNativeChar(printerName);
        HeapAllocated file = toNativeChar(filePath);
        HeapAllocated jobTitle = toNativeChar(title);
        result.jobId = cupsPrintFile2(CUPS_HTTP_DEFAULT, printer.pointer(), file.pointer(), jobTitle.pointer(), count,
                                      array);
        if (result.jobId == 0) {
            result.error = toText(cupsLastErrorString());
            if (result.error.isEmpty())
                result.error = QStringLiteral("CUPS did not accept the job");
        }
    } catch (const std::exception &e) {
        result.jobId = 0;
        result.error = QString::fromUtf8(e.what());
    }
    cupsFreeOptions(count, array);
    if (!result.accepted())
        log::error(QStringLiteral("Exception: ") + result.error, QStringLiteral("cups_client@printFile"));
    return result;
}

} // namespace halvex::cups
