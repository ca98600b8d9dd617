#pragma once

// Takes a job that an emulated printer accepted from its document bytes to a stored,
// printed photo of the "airprint" event: inflates gzip data, refuses what cannot be
// printed, decodes URF raster to JPEG, writes the file into the "airprint" folder, reads the
// pixel size, adds the photo and prints it with the emulated printer's size and mode. Every
// job ends completed (when CUPS completed its print) or aborted with the reason.
//
// The checks up to the format gate run before the first wait, so a job refused there is
// already aborted when the IPP endpoint builds its answer.

#include "printing/print_controller.h"
#include "printing/image/print_image_codec.h"
#include "printing/print_work_gate.h"
#include "ipp/ipp_job.h"
#include "ipp/ipp_printer_registry.h"
#include "models/photo.h"
#include "models/print_types.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace halvex {

// What the intake works with. Each function may throw; the intake then aborts the job.
struct IppIntakeServices {
    std::function<std::optional<Printer>()> selectedPrinter;
    std::function<QCoro::Task<void>()> ensureAirPrint;
    std::function<QCoro::Task<bool>(Photo photo)> addPhoto;
    std::function<QCoro::Task<void>(QList<Photo> photos, int copies, PrintOptions options)> print;
    // Where received documents are stored (".../pellora/airprint"); made when missing.
    QString airprintFolder;
    // The order jobs arrived in: each is handed to print in that order, whichever finished
    // its checks first (a guest's photos print in sequence). None: as they come.
    std::shared_ptr<HandOffOrder> arrivals;
};

// A received document waiting to be taken in lies in the "airprint" folder as
// "ipp_<job>_<time>.received" with its job's facts beside it in "<that>.json".
inline const QString kReceivedSuffix = QStringLiteral(".received");
inline const QString kReceivedMetaSuffix = QStringLiteral(".json");

struct IppIntakeLimits {
    // A gzip document may inflate to at most this many bytes.
    qint64 maxInflatedBytes = 128LL * 1024 * 1024;
    // Pictures above this many pixels are refused before anything decodes them in full; no
    // more than the print pipeline decodes, so every picture taken in can print.
    qint64 maxPixels = imaging::kMaxDecodedPixels;
    // The emulated printers' copies-supported.
    int minCopies = 1;
    int maxCopies = 999;
    // How the photo's CUPS job is followed until it completed (the job is completed only then).
    cups::FollowLimits cupsJob;
    // An accepted job whose photo cannot be stored, or whose print file cannot be written (a
    // full disk), tries again this often, for this long, before it is aborted; its document
    // waits on disk meanwhile.
    std::chrono::milliseconds storeRetryInterval{5000};
    std::chrono::milliseconds storeRetryFor{10 * 60 * 1000};
};

// The intake of one job, what the web server's IppJobIntake runs for each job the IPP service
// hands it; never throws. entry: the emulated printer named in the request path, none for the
// fallback path (the print size is then left to the print pipeline).
QCoro::Task<void> takeInIppJob(IppIntakeServices services, IppJobPtr job, std::optional<VirtualPrinterEntry> entry,
                               IppIntakeLimits limits = {});

} // namespace halvex
