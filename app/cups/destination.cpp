#include "cups/destination.h"

namespace halvex::cups {

nlohmann::ordered_json Destination::toJson() const
{
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["name"] = name.toStdString();
    json["isDefault"] = isDefault;
    json["state"] = state;
    json["instance"] = instance ? nlohmann::ordered_json(instance->toStdString()) : nlohmann::ordered_json();
    return json;
}

nlohmann::ordered_json DestinationMediaSize::toJson() const
{
    return nlohmann::ordered_json{
        {"displayName", displayName.toStdString()},
        {"ppdName", ppdName.toStdString()},
        {"mediaName", mediaName.toStdString()},
        {"width", width},
        {"height", height},
        {"top", top},
        {"bottom", bottom},
        {"left", left},
        {"right", right},
    };
}

} // namespace halvex::cups
