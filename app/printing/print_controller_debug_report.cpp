// The print debug report: the matching of one photo as print would do it, as findings.

#include "printing/print_controller.h"
#include "models/number_format.h"
#include "printing/printers.h"

namespace halvex {

namespace {

std::string text(const QString &s)
{
    return s.toStdString();
}

// The parameters are doubles so that whole pixel counts divide without truncation: 1800 by 1200
// gives 1.5, not 1.
QString ratioText(double w, double h)
{
    return formatFixed(w / h, 4);
}

} // namespace

// Fields are added step by step, and each early exit returns what has been gathered so far plus an
// "error" entry, so a reader can see how far the matching got. The arguments are taken by value
// because the coroutine can suspend while it still needs them.
QCoro::Task<db::Json> PrintController::getDebugPrintInfo(Photo photo, QMap<QString, QString> sizeOverrides)
{
    db::Json info = db::Json::object();
    const std::optional<Printer> printer = selectedPrinter.get();
    info["printer"] = printer ? text(printer->name) : "No printer selected";
    info["photo_width"] = photo.width;
    info["photo_height"] = photo.height;
    info["photo_aspect_ratio"] = text(ratioText(photo.width, photo.height));
    const bool photoLandscape = isLandscapePhoto(photo.width, photo.height);
    info["photo_orientation"] = photoLandscape ? "landscape" : "portrait";
    info["is_strip"] = photo.isStrip;
    // The key has the form "1800x1200", the same one workSizeFor looks up when a photo is really
    // printed.
    const QString sizeKey = QString::number(photo.width) + QLatin1Char('x') + QString::number(photo.height);
    // The event's override is tested first and hides a configured auto-spoof for the same key, the
    // precedence workSizeFor applies too.
    if (sizeOverrides.contains(sizeKey)) {
        info["spoof_source"] = "Event Override";
        info["spoof_from"] = text(sizeKey);
        info["spoof_to"] = text(sizeOverrides.value(sizeKey));
    } else if (m_autoSpoof.contains(sizeKey)) {
        info["spoof_source"] = "Auto-Spoof (Config)";
        info["spoof_from"] = text(sizeKey);
        info["spoof_to"] = text(m_autoSpoof.value(sizeKey));
    } else {
        info["spoof_source"] = "None";
    }

    // Tested after the photo and spoof entries are filled, so a report without a printer still
    // carries them.
    if (!printer) {
        info["error"] = "No printer selected";
        co_return info;
    }
    const std::optional<PrintSizeMap> sizes = co_await resolvedPrintSizes();
    if (!sizes || sizes->empty()) {
        info["error"] = "No print sizes available";
        co_return info;
    }

    // From here on an exception ends up as the "error" entry beside the fields already set; one
    // thrown by resolvedPrintSizes above goes to the caller instead.
    try {
        DpiPair dpi;
        const auto cached = m_dpiCache.constFind(printer->name);
        if (cached != m_dpiCache.constEnd()) {
            dpi = *cached;
        } else {
            // Unlike dpiFor with store set, a resolution read here is not put into m_dpiCache, so
            // making a report leaves that cache as it was.
            const std::pair<int, int> read = co_await Printers::instance().getDpi(*printer);
            dpi = DpiPair{double(read.first), double(read.second)};
        }
        info["dpi_x"] = qRound64(dpi.x);
        info["dpi_y"] = qRound64(dpi.y);
        const PrintMode mode = photo.isStrip ? PrintMode::strip : PrintMode::normal;
        info["print_mode"] = photo.isStrip ? "strip" : "normal";

        QList<PrintSizePtr> list;
        // A mode the printer has no entry for leaves the list empty and the report goes on, where
        // matchPrintSize would throw.
        if (const auto it = sizes->find(mode); it != sizes->end())
            list = it->second;
        db::Json available = db::Json::array();
        for (const PrintSizePtr &size : std::as_const(list)) {
            const MatchSize px = pixelSizeOf(*size, dpi);
            available.push_back(text(QStringLiteral("%1 (%2x%3mm = %4px)")
                                         .arg(size->displayName, formatDouble(size->width), formatDouble(size->height),
                                              px.toString())));
        }
        info["available_sizes"] = std::move(available);

        // These are the candidate functions matchPrintSize uses, so a change to them shows up in
        // both the print and the report.
        const QList<MatchSize> candidates =
            photo.isStrip ? stripCandidates(photo.width, photo.height) : normalCandidates(photo.width, photo.height);
        db::Json candidateTexts = db::Json::array();
        for (const MatchSize &c : candidates)
            candidateTexts.push_back(text(QStringLiteral("%1 (ratio: %2)").arg(c.toString(), ratioText(c.width, c.height))));
        info["candidates"] = std::move(candidateTexts);
        // The rule the pipeline matches by: the page a candidate is at a photo resolution,
        // else the nearest shape.
        const auto found = findPrintSizeMatch(candidates, list, dpi);
        // Testing !found first keeps byScale from being read out of an empty optional. A photo
        // without a match therefore also reads "Resolution Multiples", next to the error set
        // below.
        info["matching_algorithm"] = !found || found->byScale ? "Resolution Multiples" : "Nearest Shape";
        if (!found) {
            info["error"] = "No matching size found";
            co_return info;
        }
        // The pointer refers into found, which must stay alive and unchanged while the fields
        // below are read.
        const MatchResult<PrintSizePtr> *match = &found->match;
        const PrintSize &size = *match->item;
        info["matched_size"] = text(size.displayName);
        info["matched_size_mm"] = text(QStringLiteral("%1x%2mm").arg(formatDouble(size.width), formatDouble(size.height)));
        info["matched_size_px"] = text(pixelSizeOf(size, dpi).toString() + QStringLiteral("px"));
        info["matched_candidate"] = text(match->candidate.toString());
        info["match_score"] = match->score;
        const bool sizeLandscape = isLandscapeSize(size.width, size.height);
        // True when photo and page lie differently, for example a landscape photo on a portrait
        // size.
        info["will_rotate"] = sizeLandscape != photoLandscape;
        info["matched_orientation"] = sizeLandscape ? "landscape" : "portrait";
        // The cast avoids integer division. A candidate of 1800x1200 on a 152 by 102 mm size gives
        // 1.5 against about 1.4902, a difference of 0.0098. The sides are compared as they stand,
        // so the turned candidate 1200x1800 differs from that size by about 0.8235.
        const double diff = std::abs(double(match->candidate.width) / match->candidate.height - size.width / size.height);
        info["aspect_ratio_diff"] = text(formatFixed(diff, 4));
    } catch (const std::exception &e) {
        info["error"] = e.what();
    }
    co_return info;
}

} // namespace halvex
