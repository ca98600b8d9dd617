#pragma once

// Taking up again, after a crash, the network print jobs that were accepted but not yet
// printed. The rule, applied once when the web server starts and before it listens:
// - a received document that never became a photo (its ".received" file and facts lie in
//   the "airprint" folder) is taken in again when it arrived within the window, else removed;
// - a stored "airprint" photo that arrived within the window, has no print facts and whose
//   file no CUPS job carries (CUPS keeps its finished jobs too) is printed once;
// - any other file in the folder that no photo record names (half-written files, the
//   print pipeline's temporary copies) is removed.
// Older work is left alone, so a station started the next day does not print yesterday's jobs.

#include "server/ipp_job_intake.h"

#include "db/database.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace halvex {

struct IppRecoveryPlan {
    QList<Photo> toPrint;
    QStringList toTakeIn;  // the ".received" files
    [[nodiscard]] bool isEmpty() const { return toPrint.isEmpty() && toTakeIn.isEmpty(); }
};

// Jobs younger than this are taken up again.
constexpr std::chrono::minutes kIppRecoveryWindow{10};

// Reads the folder, the photo records and CUPS's job titles, removes what is left over and
// answers what is to be taken up. cupsJobTitles answers none when CUPS cannot be asked; the
// photos are then not printed again (they might be in CUPS already).
QCoro::Task<IppRecoveryPlan> planIppRecovery(std::shared_ptr<db::Database> db, QString airprintFolder, qint64 nowMicros,
                                             std::function<QCoro::Task<std::optional<QStringList>>()> cupsJobTitles);

// Starts the plan's work: the photos' prints and the documents' intakes, all at once.
// entryFor gives the emulated printer of a key, or none.
QCoro::Task<void> runIppRecovery(IppRecoveryPlan plan, IppIntakeServices services,
                                 std::function<std::optional<VirtualPrinterEntry>(QString key)> entryFor,
                                 IppIntakeLimits limits);

} // namespace halvex
