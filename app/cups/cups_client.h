#pragma once

// The one place that talks to CUPS: thin synchronous wrappers over libcups. Every call goes
// to the default CUPS server (CUPS_SERVER / client.conf) on the caller's thread and asks
// CUPS again; nothing is cached here.

#include "destination.h"

#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace halvex::cups {

// The destinations in the order CUPS gives them (an instance is an entry of its own). Empty
// both when there are none and when CUPS cannot be reached; see tryGetDestinations.
[[nodiscard]] std::vector<Destination> getDestinations();

// As getDestinations, but none when the CUPS server could not be asked at all (not running,
// refused, unreachable), so that "no printers" and "don't know" stay apart.
[[nodiscard]] std::optional<std::vector<Destination>> tryGetDestinations();

// The page sizes of the destination's PPD in PPD order, variable-size entries left out;
// empty when CUPS has no PPD for it or the PPD cannot be opened.
[[nodiscard]] std::vector<DestinationMediaSize> getAllDestMedia(const QString &printerName);

// The options of the destination's PPD in PPD order; empty as for getAllDestMedia.
[[nodiscard]] std::vector<DestinationOption> getDestinationOptions(const QString &printerName);

// The destination's default "printer-resolution" in dots per inch, or none when the
// destination is unknown or has no default resolution.
[[nodiscard]] std::optional<std::pair<int, int>> getDpi(const QString &printerName);

// A resolution in dots per inch: units 4 (dots per centimetre) are converted and rounded,
// anything else is taken as dots per inch already.
[[nodiscard]] std::pair<int, int> resolutionInDpi(int x, int y, int units);

// Job options in the order they are added.
using JobOptions = std::vector<std::pair<QString, QString>>;

struct PrintFileResult {
    int jobId = 0;  // 0 when CUPS refused the job
    QString error;  // CUPS's error text when it did

    [[nodiscard]] bool accepted() const { return jobId != 0; }
    explicit operator bool() const { return accepted(); }
};

// Submits one file as a print job. A refusal is logged ("Exception: " and CUPS's text) and
// answered in the result; it never throws for a refusal.
PrintFileResult printFile(const QString &printerName, const QString &filePath, const JobOptions &options,
                          const QString &title);

} // namespace halvex::cups
