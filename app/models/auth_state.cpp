/*
 * Converts a cloud session to and from JSON. A missing or null member leaves its field at the
 * default, while a value of the wrong type throws, so a damaged record is not taken for a
 * signed-out one. The two writers share one layout, and the stored form drops the token from it.
 */
#include "models/auth_state.h"

#include "models/iso_time.h"

#include <stdexcept>

namespace halvex {

using db::Json;

AuthState AuthState::fromJson(const Json &json)
{
    if (!json.is_object())
        throw std::invalid_argument("Session: expected an object");
    AuthState s;
    if (const auto it = json.find("access_token"); it != json.end() && !it->is_null()) {
        if (!it->is_string())
            throw std::invalid_argument("Session \"access_token\": expected a text");
        s.accessToken = QString::fromStdString(it->get<std::string>());
    }
    if (const auto it = json.find("scopes"); it != json.end() && !it->is_null()) {
        if (!it->is_array())
            throw std::invalid_argument("Session \"scopes\": expected a list");
        // One element that is not a text, null included, rejects the whole session.
        for (const auto &scope : *it) {
            if (!scope.is_string())
                throw std::invalid_argument("Session \"scopes\": expected texts");
            s.scopes << QString::fromStdString(scope.get<std::string>());
        }
    }
    if (const auto it = json.find("expires_at"); it != json.end() && !it->is_null()) {
        if (!it->is_string())
            throw std::invalid_argument("Session \"expires_at\": expected a text");
        // An empty or unreadable time means no expiry.
        s.expiresAt = parseIsoDateTime(QString::fromStdString(it->get<std::string>()));
    }
    return s;
}

Json AuthState::toJson() const
{
    Json j = Json::object();
    j["access_token"] = accessToken ? Json(accessToken->toStdString()) : Json(nullptr);
    Json scopeList = Json::array();
    for (const auto &scope : scopes)
        scopeList.push_back(scope.toStdString());
    j["scopes"] = scopeList;
    // Written in UTC with a zone mark, so that reading it back gives the same instant in any local
    // time zone.
    j["expires_at"] = expiresAt ? Json(toIsoUtc(*expiresAt).toStdString()) : Json(nullptr);
    return j;
}

Json AuthState::toStoredJson() const
{
    // Built from toJson(), so a field added there is stored too unless it is erased here.
    Json j = toJson();
    j.erase("access_token");
    return j;
}

} // namespace halvex
