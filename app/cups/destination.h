#pragma once

// What the CUPS client layer reports about a destination: the queue with its state, the
// page sizes of its PPD and the options of its PPD.

#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>

#include <optional>

namespace halvex::cups {

// One CUPS destination (queue, or an instance of one).
struct Destination {
    QString name;
    bool isDefault = false;
    std::optional<QString> instance;      // absent for the plain queue
    int state = 0;                        // "printer-state": 3 idle, 4 processing, 5 stopped
    std::optional<QString> stateReasons;  // "printer-state-reasons" as CUPS gives it

    // Destinations are equal by name, so an instance equals its queue.
    friend bool operator==(const Destination &a, const Destination &b) { return a.name == b.name; }

    // {"name", "isDefault", "state", "instance"}; the state reasons are left out.
    [[nodiscard]] nlohmann::ordered_json toJson() const;
};

// One page size of a destination's PPD; lengths in PostScript points.
struct DestinationMediaSize {
    QString displayName;  // the PageSize choice text, else the PPD keyword
    QString ppdName;      // the PPD size keyword (sent to CUPS as "PageSize")
    QString mediaName;    // the CUPS media name, else the PPD keyword
    double width = 0;
    double height = 0;
    double top = 0;  // printable area, as the PPD gives it
    double bottom = 0;
    double left = 0;
    double right = 0;

    [[nodiscard]] nlohmann::ordered_json toJson() const;
};

// One option of a destination's PPD (texts as the PPD's default language has them).
struct DestinationOption {
    QString keyword;
    QString text;
    QString defaultChoice;  // "" when the PPD marks no choice
    QStringList choices;    // choice keywords in PPD order
};

} // namespace halvex::cups
