#include "models/user.h"

#include <stdexcept>

namespace halvex {

using db::Json;

namespace {

[[noreturn]] void wrongType(const std::string &key, const char *expected)
{
    throw std::invalid_argument("User \"" + key + "\": expected " + expected);
}

void checkAll(const Json &json, std::initializer_list<const char *> keys, bool (Json::*is)() const noexcept,
              const char *expected)
{
    for (const char *key : keys) {
        const auto it = json.find(key);
        if (it != json.end() && !it->is_null() && !((*it).*is)())
            wrongType(key, expected);
    }
}

void checkList(const Json &json, const char *key, bool objectsWithName)
{
    const auto it = json.find(key);
    if (it == json.end())
        return;
    if (!it->is_array())
        wrongType(key, "a list");
    for (const auto &item : *it) {
        if (objectsWithName) {
            if (!item.is_object() || !item.contains("name") || !item["name"].is_string())
                wrongType(key, "objects with a text \"name\"");
        } else if (!item.is_string()) {
            wrongType(key, "a list of texts");
        }
    }
}

} // namespace

User User::fromJson(const Json &json)
{
    if (!json.is_object())
        throw std::invalid_argument("User: expected an object");
    checkAll(json, {"id", "type", "client", "sub_user", "vanity", "devices", "designer", "is_beta"},
             &Json::is_number_integer, "an integer or null");
    checkAll(json, {"isMasterAdmin"}, &Json::is_boolean, "a bool or null");
    checkAll(json,
             {"name", "email", "photo_url", "country_code", "state_name", "city_name", "zip_code", "address", "unit",
              "phone", "company", "website_url", "short_url", "mfgid", "master_user_id", "default_storage_id"},
             &Json::is_string, "a text or null");
    // Dates: any text is accepted, an unparsable one included.
    checkAll(json, {"created_at", "updated_at"}, &Json::is_string, "a date text");
    checkList(json, "features", true);
    checkList(json, "roles", false);
    checkList(json, "permissions", false);

    User u;
    if (json.contains("id") && !json["id"].is_null())
        u.id = json["id"].get<qint64>();
    if (json.contains("name") && !json["name"].is_null())
        u.name = QString::fromStdString(json["name"].get<std::string>());
    if (json.contains("email") && !json["email"].is_null())
        u.email = QString::fromStdString(json["email"].get<std::string>());
    return u;
}

} // namespace halvex
