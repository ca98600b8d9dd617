/*
 * Turns the JSON answers of the cloud and of a device into typed values, checking presence and
 * type before a value is taken. Text members go through optionalText, which requiredText tightens
 * by refusing an absent one, and failed checks throw std::invalid_argument. The two answers differ
 * in how far a failure reaches: a bad photo in the cloud list throws out of
 * CloudPhotosReponse::fromJson, while DeviceResponse::fromMap catches a bad request, logs it and
 * goes on.
 */
#include "models/photo_answers.h"

#include "platform/log.h"

#include <stdexcept>
#include <string>

namespace halvex {

using db::Json;

namespace answers {

std::optional<QString> optionalText(const Json &object, const char *key)
{
    const auto it = object.find(key);
    // Null counts as absent, but an empty text is a value, so a fallback given through value_or
    // does not replace it.
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw std::invalid_argument(std::string("\"") + key + "\" is not a text");
    return QString::fromStdString(it->get<std::string>());
}

} // namespace answers

namespace {

using answers::optionalText;

QString requiredText(const Json &object, const char *key)
{
    auto value = optionalText(object, key);
    if (!value)
        throw std::invalid_argument(std::string("\"") + key + "\" is missing");
    return *value;
}

} // namespace

CloudPhoto CloudPhoto::fromJson(const Json &json)
{
    if (!json.is_object())
        throw std::invalid_argument("A cloud photo is not an object");
    CloudPhoto photo;
    const auto id = json.find("id");
    if (id == json.end() || !id->is_number_integer())
        throw std::invalid_argument("\"id\" is not an integer");
    photo.id = id->get<qint64>();
    photo.imageUrl = requiredText(json, "imageUrl");
    // The text is dropped and the call stays for its check: a photo without a thumbUrl is refused.
    requiredText(json, "thumbUrl");
    // Without a file_id the number stands in: id 42 gives the fileId "42".
    photo.fileId = optionalText(json, "file_id").value_or(QString::number(photo.id));
    // image_type wins over imagetype, which is neither looked at nor type-checked when the first
    // is present; with neither, the type is empty.
    if (auto type = optionalText(json, "image_type"))
        photo.imageType = *type;
    else
        photo.imageType = optionalText(json, "imagetype").value_or(QString());
    photo.updatedAt = requiredText(json, "updated_at");
    const auto metadata = json.find("metadata");
    if (metadata != json.end() && !metadata->is_null()) {
        if (!metadata->is_object())
            throw std::invalid_argument("\"metadata\" is not an object");
        for (const auto &[key, values] : metadata->items()) {
            if (!values.is_array())
                throw std::invalid_argument("metadata \"" + key + "\" is not a list");
            QStringList list;
            for (const auto &v : values) {
                if (!v.is_string())
                    throw std::invalid_argument("metadata \"" + key + "\" holds a value that is not a text");
                list << QString::fromStdString(v.get<std::string>());
            }
            photo.metadata.insert(QString::fromStdString(key), list);
        }
    }
    return photo;
}

CloudPhotosReponse CloudPhotosReponse::fromJson(const Json &json)
{
    CloudPhotosReponse response;
    const auto data = json.find("data");
    if (data != json.end() && !data->is_null()) {
        if (!data->is_array())
            throw std::invalid_argument("\"data\" is not a list");
        // No catch here: one bad element discards the photos already read.
        for (const auto &element : *data)
            response.data << CloudPhoto::fromJson(element);
    }
    const auto meta = json.find("meta");
    if (meta != json.end() && !meta->is_null()) {
        if (!meta->is_object())
            throw std::invalid_argument("\"meta\" is not an object");
        // The paging members are checked and not kept; absent or null ones pass, while a page
        // given as the text "2" fails the whole answer.
        for (const char *key : {"current_page", "from", "last_page", "per_page", "to", "total"}) {
            const auto it = meta->find(key);
            if (it != meta->end() && !it->is_null() && !it->is_number_integer())
                throw std::invalid_argument(std::string("meta \"") + key + "\" is not an integer");
        }
        optionalText(*meta, "path");
    }
    return response;
}

DeviceResponse DeviceResponse::fromMap(const Json &json)
{
    DeviceResponse response;
    const auto timestamp = json.find("timestamp");
    // Unlike a single request, the timestamp and the list itself have no fallback: either one
    // missing or of another type throws to the caller.
    if (timestamp == json.end() || !timestamp->is_number_integer())
        throw std::invalid_argument("\"timestamp\" is not an integer");
    response.timestamp = timestamp->get<qint64>();
    const auto requests = json.find("requests");
    if (requests == json.end() || !requests->is_array())
        throw std::invalid_argument("\"requests\" is not a list");
    // One unreadable request is skipped; the others of the answer still come in.
    for (const auto &element : *requests) {
        try {
            if (!element.is_object())
                throw std::invalid_argument("A print request is not an object");
            response.requests << Photo::fromMap(element);
        } catch (const std::exception &e) {
            log::error(QStringLiteral("Skipping an unreadable print request: ") + QString::fromUtf8(e.what()), QStringLiteral("@_pollDevice"));
        }
    }
    return response;
}

} // namespace halvex
