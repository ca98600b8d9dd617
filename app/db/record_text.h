#pragma once

// A record value as the database holds it in memory: the compact JSON text of its "value"
// member as it stands in the file (reserved objects escaped), parsed when it is read. A
// parsed tree costs some five times its text; a season of photos has to fit in a laptop.
//
// Filters and sort orders read single members straight from the text, so a find over a
// large store parses only the records it answers.

#include <QByteArray>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace halvex::db {

using Json = nlohmann::ordered_json;

// The value's text as written in a record line (compact, reserved objects escaped).
std::string encodeValue(const Json &value);

// The value held in text (which encodeValue made, or which was validated when read).
Json decodeValue(std::string_view text);

// The raw text of a top-level member of the object in text; nothing when the text is no
// object or lacks the member. A member named twice answers its last occurrence, as a parse
// does.
std::optional<std::string_view> memberText(std::string_view text, std::string_view name);

// A member of a parsed value addressed by name, or by a dotted path into nested objects;
// nullptr when absent.
const Json *memberAt(const Json &value, const std::string &path);

// Whether the text may hold escaped reserved objects, whose members memberText can't read.
bool mayHoldEscapes(std::string_view text);

// Reads one member (a dotted path names nested members) of a value kept as text.
class TextMembers
{
public:
    explicit TextMembers(std::string_view text)
        : m_text(text)
        , m_escaped(mayHoldEscapes(text))
    {
    }

    // The member, or nullptr when it is absent; valid until the next call.
    const Json *member(const std::string &path) const;
    // The whole value, parsed on the first call.
    const Json &whole() const;

private:
    std::string_view m_text;
    bool m_escaped;
    mutable Json m_scratch;
    mutable std::optional<Json> m_whole;
};

inline std::string_view textOf(const QByteArray &bytes)
{
    return std::string_view(bytes.constData(), size_t(bytes.size()));
}

} // namespace halvex::db
