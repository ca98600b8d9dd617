// Record values held as their compact JSON text: encoding (with the escape of reserved
// objects), decoding, and reading single members without parsing the rest.

#include "db/record_text.h"

#include <charconv>
#include <cstring>

namespace halvex::db {

namespace {

bool isReservedObject(const Json &j)
{
    if (!j.is_object() || j.size() != 1)
        return false;
    const std::string &name = j.begin().key();
    return !name.empty() && name[0] == '@';
}

bool needsEscape(const Json &j)
{
    if (j.is_object()) {
        if (isReservedObject(j))
            return true;
        for (const auto &item : j)
            if (needsEscape(item))
                return true;
    } else if (j.is_array()) {
        for (const auto &item : j)
            if (needsEscape(item))
                return true;
    }
    return false;
}

// Wraps every one-member object whose member name begins with "@" as {"@": object}.
Json escaped(const Json &j)
{
    if (j.is_object()) {
        Json out = Json::object();
        for (auto it = j.begin(); it != j.end(); ++it)
            out[it.key()] = escaped(it.value());
        if (isReservedObject(j))
            return Json{{"@", std::move(out)}};
        return out;
    }
    if (j.is_array()) {
        Json out = Json::array();
        for (const auto &item : j)
            out.push_back(escaped(item));
        return out;
    }
    return j;
}

void unescape(Json &j);

// Undoes escaped() below the value itself: in its members or items.
void unescapeChildren(Json &j)
{
    if (j.is_structured())
        for (auto &item : j)
            unescape(item);
}

// Undoes escaped(): {"@": x} becomes x; other reserved objects stay ordinary objects.
// The unwrapped x is the escaped object itself, so only its members are looked at again:
// a stored {"@":5} is written {"@":{"@":5}} and must come back as {"@":5}, not 5.
void unescape(Json &j)
{
    if (j.is_object() && j.size() == 1 && j.begin().key() == "@") {
        Json inner = std::move(j.begin().value());
        unescapeChildren(inner);
        j = std::move(inner);
        return;
    }
    unescapeChildren(j);
}

std::string dumpJson(const Json &j)
{
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

const char *skipSpace(const char *p, const char *end)
{
    while (p < end && isSpace(*p))
        ++p;
    return p;
}

// p at the opening quote; answers just past the closing one.
const char *skipString(const char *p, const char *end)
{
    ++p;
    while (p < end) {
        const char c = *p;
        if (c == '"')
            return p + 1;
        p += c == '\\' ? 2 : 1;
    }
    return end;
}

// Skips one (valid) JSON value starting at p.
const char *skipValue(const char *p, const char *end)
{
    if (p >= end)
        return end;
    if (*p == '"')
        return skipString(p, end);
    if (*p == '{' || *p == '[') {
        int depth = 0;
        while (p < end) {
            const char c = *p;
            if (c == '"') {
                p = skipString(p, end);
                continue;
            }
            if (c == '{' || c == '[')
                ++depth;
            else if (c == '}' || c == ']') {
                if (--depth == 0)
                    return p + 1;
            }
            ++p;
        }
        return end;
    }
    while (p < end && *p != ',' && *p != '}' && *p != ']' && !isSpace(*p))
        ++p;
    return p;
}

// A member's raw value as a JSON value, without a parser for the common scalars.
Json scalarOrParse(std::string_view raw)
{
    if (raw.empty())
        return nullptr;
    const char first = raw.front();
    if (first == '"' && raw.size() >= 2 && raw.find('\\') == std::string_view::npos)
        return Json(std::string(raw.substr(1, raw.size() - 2)));
    if (raw == "true")
        return true;
    if (raw == "false")
        return false;
    if (raw == "null")
        return nullptr;
    if ((first == '-' || (first >= '0' && first <= '9')) && raw.size() <= 18
        && raw.find_first_of(".eE") == std::string_view::npos) {
        // The parser's kinds: unsigned for a non-negative integer, signed for a negative one.
        if (first == '-') {
            std::int64_t n = 0;
            const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
            if (ec == std::errc() && end == raw.data() + raw.size())
                return Json(n);
        } else {
            std::uint64_t n = 0;
            const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
            if (ec == std::errc() && end == raw.data() + raw.size())
                return Json(n);
        }
    }
    return Json::parse(raw);
}

} // namespace

std::string encodeValue(const Json &value)
{
    return needsEscape(value) ? dumpJson(escaped(value)) : dumpJson(value);
}

bool mayHoldEscapes(std::string_view text)
{
    return text.find("\"@") != std::string_view::npos;
}

Json decodeValue(std::string_view text)
{
    Json value = Json::parse(text);
    if (mayHoldEscapes(text))
        unescape(value);
    return value;
}

std::optional<std::string_view> memberText(std::string_view text, std::string_view name)
{
    const char *p = skipSpace(text.data(), text.data() + text.size());
    const char *end = text.data() + text.size();
    if (p >= end || *p != '{')
        return std::nullopt;
    ++p;
    std::optional<std::string_view> found;
    while (true) {
        p = skipSpace(p, end);
        if (p >= end || *p != '"')
            return found;
        const char *nameEnd = skipString(p, end);
        const std::string_view rawName(p + 1, size_t(std::max<std::ptrdiff_t>(0, nameEnd - p - 2)));
        p = skipSpace(nameEnd, end);
        if (p >= end || *p != ':')
            return found;
        p = skipSpace(p + 1, end);
        const char *valueEnd = skipValue(p, end);
        bool same;
        if (rawName.find('\\') == std::string_view::npos)
            same = rawName == name;
        else
            same = Json::parse(std::string_view(rawName.data() - 1, rawName.size() + 2)).get_ref<const std::string &>() == name;
        if (same)
            found = std::string_view(p, size_t(valueEnd - p));
        p = skipSpace(valueEnd, end);
        if (p >= end || *p != ',')
            return found;
        ++p;
    }
}

const Json *memberAt(const Json &value, const std::string &path)
{
    const Json *current = &value;
    size_t start = 0;
    while (true) {
        const size_t dot = path.find('.', start);
        if (!current->is_object())
            return nullptr;
        const auto it = current->find(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (it == current->end())
            return nullptr;
        current = &*it;
        if (dot == std::string::npos)
            return current;
        start = dot + 1;
    }
}

const Json *TextMembers::member(const std::string &path) const
{
    if (m_escaped) {
        // Escaped objects change the shape of the text: read the parsed value.
        return memberAt(whole(), path);
    }
    std::string_view current = m_text;
    size_t start = 0;
    while (true) {
        const size_t dot = path.find('.', start);
        const std::string_view part = std::string_view(path).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        const auto raw = memberText(current, part);
        if (!raw)
            return nullptr;
        if (dot == std::string::npos) {
            m_scratch = scalarOrParse(*raw);
            return &m_scratch;
        }
        current = *raw;
        start = dot + 1;
    }
}

const Json &TextMembers::whole() const
{
    if (!m_whole)
        m_whole = decodeValue(m_text);
    return *m_whole;
}

} // namespace halvex::db
