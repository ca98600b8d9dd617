#pragma once

// Takes a job that an emulated printer accepted from its document bytes to a stored,
// printed photo of the "airprint" event: inflates gzip data, refuses what cannot be
// printed, decodes URF raster to JPEG, writes the file into the "airprint" folder, reads the
// pixel size, adds the photo and prints it with the emulated printer's size and mode. Every
// job ends completed or aborted.
//
// The checks up to the format gate run before the first wait, so a job refused there is
// already aborted when the IPP endpoint builds its answer.

#include "controllers/print_controller.h"
#include "ipp/ipp_job.h"
#include "ipp/ipp_printer_registry.h"
#include "models/photo.h"
#include "models/print_types.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <stdexcept>

namespace halvex {

// gzip data that cannot be inflated, or that inflates beyond the cap.
class GzipError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Inflates gzip data (RFC 1952, members one after another); throws GzipError for damaged or
// truncated data and for output beyond maxOutput bytes.
[[nodiscard]] QByteArray inflateGzip(QByteArrayView data, qint64 maxOutput);
// Whether the bytes begin with the gzip mark 0x1F 0x8B.
[[nodiscard]] bool looksGzipped(QByteArrayView data);

// What the intake works with. Each function may throw; the intake then aborts the job.
struct IppIntakeServices {
    std::function<std::optional<Printer>()> selectedPrinter;
    std::function<QCoro::Task<void>()> ensureAirPrint;
    std::function<QCoro::Task<bool>(Photo photo)> addPhoto;
    std::function<QCoro::Task<void>(QList<Photo> photos, int copies, PrintOptions options)> print;
    // Where received documents are stored (".../pellora/airprint"); made when missing.
    QString airprintFolder;
};

struct IppIntakeLimits {
    // A gzip document may inflate to at most this many bytes.
    qint64 maxInflatedBytes = 128LL * 1024 * 1024;
    // Pictures above this many pixels are refused before anything decodes them in full.
    qint64 maxPixels = 60'000'000;
    // The emulated printers' copies-supported.
    int minCopies = 1;
    int maxCopies = 999;
};

// The intake of one job; never throws. entry: the emulated printer named in the request
// path, none for the fallback path (the print size is then left to the print pipeline).
QCoro::Task<void> receiveIppJob(IppIntakeServices services, IppJobPtr job, std::optional<VirtualPrinterEntry> entry,
                                IppIntakeLimits limits = {});

} // namespace halvex
