/*
 * Turns a byte stream into a list of responses by driving http-parser's callbacks over it. The
 * callbacks gather one message at a time in a ParseState, reached through the parser's data
 * pointer, and append it to the caller's list once it is complete. The parser is paused at that
 * moment, so the loop in parseResponses gets control back with the offset just past the message.
 * Bytes beyond the last such offset belong to a response still under way.
 */
#include "http_response_parser.h"

#include <http_parser.h>

namespace halvex::http::test {

namespace {

struct ParseState
{
    QList<ParsedResponse> *out;
    const QList<bool> *heads;
    int finals = 0;
    ParsedResponse current;
    QByteArray field;
    QByteArray value;
    bool inValue = false;
    bool complete = false;
    size_t lastEnd = 0;
};

ParseState *stateOf(http_parser *p)
{
    return static_cast<ParseState *>(p->data);
}

// http-parser may hand over a name or a value in several pieces, so a header is stored only when
// the next name begins or the block ends. An empty field means nothing is pending.
void flush(ParseState *s)
{
    if (!s->field.isEmpty())
        s->current.headers.add(s->field, s->value);
    s->field.clear();
    s->value.clear();
}

} // namespace

bool parseResponses(const QByteArray &data, QList<ParsedResponse> &out, const QList<bool> &headRequests,
                    QByteArray *rest)
{
    http_parser_settings settings;
    http_parser_settings_init(&settings);
    settings.on_message_begin = [](http_parser *p) {
        auto *s = stateOf(p);
        s->current = {};
        s->inValue = false;
        return 0;
    };
    settings.on_header_field = [](http_parser *p, const char *at, size_t n) {
        auto *s = stateOf(p);
        if (s->inValue) {
            flush(s);
            s->inValue = false;
        }
        s->field.append(at, qsizetype(n));
        return 0;
    };
    settings.on_header_value = [](http_parser *p, const char *at, size_t n) {
        auto *s = stateOf(p);
        s->inValue = true;
        s->value.append(at, qsizetype(n));
        return 0;
    };
    settings.on_headers_complete = [](http_parser *p) {
        auto *s = stateOf(p);
        flush(s);
        s->current.status = int(p->status_code);
        if (p->status_code >= 200) {
            // Interim answers don't advance the index: with 100 and then 200 on the wire, the 200
            // still looks up heads[0]. Returning 1 tells http-parser that no body follows.
            const int index = s->finals++;
            if (index < s->heads->size() && s->heads->at(index))
                return 1;
        }
        return 0;
    };
    settings.on_body = [](http_parser *p, const char *at, size_t n) {
        stateOf(p)->current.body.append(at, qsizetype(n));
        return 0;
    };
    settings.on_message_complete = [](http_parser *p) {
        auto *s = stateOf(p);
        s->out->append(s->current);
        s->current = {};
        // Stop after each message so the caller learns where it ended.
        http_parser_pause(p, 1);
        return 0;
    };

    http_parser parser;
    http_parser_init(&parser, HTTP_RESPONSE);
    ParseState state{&out, &headRequests};
    parser.data = &state;
    size_t offset = 0;
    size_t lastEnd = 0;
    while (offset < size_t(data.size())) {
        const size_t n = http_parser_execute(&parser, &settings, data.constData() + offset, size_t(data.size()) - offset);
        offset += n;
        const auto err = HTTP_PARSER_ERRNO(&parser);
        if (err == HPE_PAUSED) {
            lastEnd = offset;
            http_parser_pause(&parser, 0);
            continue;
        }
        // Responses completed before the malformed bytes stay in out, and rest is left untouched.
        if (err != HPE_OK)
            return false;
        if (n == 0)
            break;
    }
    if (rest)
        *rest = data.mid(qsizetype(lastEnd));
    return true;
}

} // namespace halvex::http::test
