/*
 * Finds and masks secrets in values and text before they are shown. A name is secret when,
 * lower-cased with '_' and '-' ignored, it contains one of `kSecretWords` at any position.
 * `maskJson` and `dumpMasked` walk objects and arrays, replacing the values of secret members and
 * secret header-line strings with `kMask`. For raw text, `maskBody` tries parsed JSON, then an
 * absolute URL, then form pairs, then masks the whole text. `maskText` masks secret keys in
 * JSON-looking text, and `maskParseError` hides the quoted input of a parse error.
 */
#include "util/json/Secret.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace quarn {
namespace secret {

namespace {

constexpr std::string_view kSecretWords[] = {"token", "auth", "secret", "password", "credential", "cookie", "apikey"};

int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// A form or query name as its sender meant it: "%XX" decoded, '+' a space.
std::string percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Two hex digits must follow a '%'; "%4" at the end or "%zz" is copied literally.
        // "pass%77ord" decodes to "password".
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else if (text[i] == '+') {
            out.push_back(' ');
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string_view trim(std::string_view text) noexcept {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

// A string that is a header line whose name is secret ("Authorization: ...").
bool isSecretHeaderLine(const Json& value) noexcept {
    if (!value.is_string()) {
        return false;
    }
    // `get_ref` throws for non-strings; the check above rules that out and avoids a copy.
    const std::string& text = value.get_ref<const std::string&>();
    const auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    const std::string_view name(text.data(), colon);
    // The name may hold only letters, digits, '-' and '_', so free text such as "my password: x"
    // (the space) is not taken for a header line.
    const bool headerName = std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
    });
    return headerName && isSecretName(name);
}

// `dumpMasked` uses this as a pre-check so that a value is copied only when something in it will
// be masked.
bool containsSecret(const Json& value) noexcept {
    if (isSecretHeaderLine(value)) {
        return true;
    }
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (isSecretName(it.key()) || containsSecret(it.value())) {
                return true;
            }
        }
    } else if (value.is_array()) {
        for (const auto& item : value) {
            if (containsSecret(item)) {
                return true;
            }
        }
    }
    return false;
}

void maskInPlace(Json& value) {
    if (isSecretHeaderLine(value)) {
        value = maskHeaderLine(value.get_ref<const std::string&>());
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (isSecretName(it.key())) {
                // The whole value is replaced whatever its type, so nothing nested under a secret
                // key is kept or walked.
                it.value() = kMask;
            } else {
                maskInPlace(it.value());
            }
        }
    } else if (value.is_array()) {
        for (auto& item : value) {
            maskInPlace(item);
        }
    }
}

// Where the "://" after a scheme at the very start of `text` begins (a
// letter, then letters, digits, "+", "-" or "."); npos without one. A "://"
// further on (in a query, say) is no scheme.
size_t schemeLength(std::string_view text) noexcept {
    if (text.empty() || std::isalpha(static_cast<unsigned char>(text.front())) == 0) {
        return std::string_view::npos;
    }
    const auto end = std::find_if(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.';
    });
    const auto length = static_cast<size_t>(end - text.begin());
    return text.substr(length).substr(0, 3) == "://" ? length : std::string_view::npos;
}

// A scheme ("://") and then no blank or control character.
bool isAbsoluteUrl(std::string_view text) noexcept {
    // A space, line break or control character anywhere disqualifies the text, so multi-line
    // bodies fall through to the other cases of `maskBody`.
    return schemeLength(text) != std::string_view::npos && std::none_of(text.begin(), text.end(), [](char c) {
               const auto byte = static_cast<unsigned char>(c);
               return byte <= 0x20 || byte == 0x7f;
           });
}

// ---- Scanner of JSON-looking text ---------------------------------------------------------------

// Index after the closing quote of the JSON string that starts at `begin`,
// or npos when it is not terminated.
size_t endOfString(std::string_view text, size_t begin) noexcept {
    // A backslash skips the character after it, so \" does not close the string.
    for (size_t i = begin + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

// Index after the JSON-looking value that starts at `begin` (a string, an
// object or array, or a bare scalar); the text's end when it is cut off.
size_t endOfValue(std::string_view text, size_t begin) noexcept {
    if (begin >= text.size()) {
        return text.size();
    }
    const char first = text[begin];
    if (first == '"') {
        const size_t end = endOfString(text, begin);
        return end == std::string_view::npos ? text.size() : end;
    }
    // '{' and '[' count toward one shared depth without matching their kinds. Strings are jumped
    // over, so brackets inside them do not count, and `i = end - 1` lets the loop's increment land
    // just past the closing quote.
    if (first == '{' || first == '[') {
        int depth = 0;
        for (size_t i = begin; i < text.size(); ++i) {
            const char c = text[i];
            if (c == '"') {
                const size_t end = endOfString(text, i);
                if (end == std::string_view::npos) {
                    return text.size();
                }
                i = end - 1;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (--depth == 0) {
                    return i + 1;
                }
            }
        }
        return text.size();
    }
    size_t i = begin;
    // A bare scalar ends at a delimiter: in `"token": abc123, "x":1` the value starting at 'a'
    // ends at ','.
    while (i < text.size() && std::strchr(",}] \t\r\n", text[i]) == nullptr) {
        ++i;
    }
    return i;
}

size_t skipBlanks(std::string_view text, size_t i) noexcept {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) {
        ++i;
    }
    return i;
}

}  // namespace

// A match may start at any character that is not a separator and may skip separators inside it.
// "X-Api-Key" matches "apikey" from 'A', and "refresh_token" matches "token"; an empty name is
// never secret.
bool isSecretName(std::string_view name) noexcept {
    // Lower-cased without '_' and '-', compared in place: no allocation.
    auto folded = [&name](size_t from, std::string_view word) noexcept {
        size_t w = 0;
        for (size_t i = from; i < name.size() && w < word.size(); ++i) {
            const char c = name[i];
            if (c == '_' || c == '-') {
                continue;
            }
            if (static_cast<char>(std::tolower(static_cast<unsigned char>(c))) != word[w]) {
                return false;
            }
            ++w;
        }
        // The whole word must be matched; running out of name first gives false.
        return w == word.size();
    };
    for (size_t start = 0; start < name.size(); ++start) {
        if (name[start] == '_' || name[start] == '-') {
            continue;
        }
        for (auto word : kSecretWords) {
            if (folded(start, word)) {
                return true;
            }
        }
    }
    return false;
}

Json maskJson(const Json& value) {
    Json copy = value;
    maskInPlace(copy);
    return copy;
}

std::string dumpMasked(const Json& value) noexcept {
    if (!containsSecret(value)) {
        return json::dump(value);
    }
    // `maskJson` copies the value and can throw on allocation; the catch keeps the function
    // noexcept.
    try {
        return json::dump(maskJson(value));
    } catch (...) {
        return "null";
    }
}

// The name is trimmed before the check, so " Cookie : x" matches. The result keeps the name and
// colon, then one space, the mask and the original trailing CR/LF: "Authorization: Bearer x\r\n"
// becomes "Authorization: " plus the mask plus "\r\n".
std::string maskHeaderLine(std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !isSecretName(trim(line.substr(0, colon)))) {
        return std::string(line);
    }
    const std::string_view rest = line.substr(colon + 1);
    size_t end = rest.size();
    while (end > 0 && (rest[end - 1] == '\r' || rest[end - 1] == '\n')) {
        --end;
    }
    std::string out(line.substr(0, colon + 1));
    out.push_back(' ');
    out.append(kMask);
    out.append(rest.substr(end));
    return out;
}

std::string maskPairs(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t start = 0;
    // Using `<=` lets the loop visit an empty last segment, so "a=1&" keeps its trailing '&' and
    // an empty text yields "".
    while (start <= text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view pair = text.substr(start, end - start);
        const auto equals = pair.find('=');
        if (start > 0) {
            out.push_back('&');
        }
        // The name is decoded only for the check, so "pass%77ord=x" is masked but still written as
        // received; a pair without '=' is kept whole.
        if (equals != std::string_view::npos && isSecretName(percentDecoded(pair.substr(0, equals)))) {
            out.append(pair.substr(0, equals + 1)).append(kMask);
        } else {
            out.append(pair);
        }
        start = end + 1;
    }
    return out;
}

std::string maskUrl(std::string_view url) {
    std::string out;
    out.reserve(url.size());
    const size_t schemeEnd = schemeLength(url);
    if (schemeEnd != std::string_view::npos) {
        // The user-info ends at the last '@' before the path: a '?' or '#'
        // inside it does not make any of it show.
        const size_t authorityStart = schemeEnd + 3;
        const size_t pathStart = std::min(url.find('/', authorityStart), url.size());
        const size_t at = url.substr(authorityStart, pathStart - authorityStart).rfind('@');
        out.append(url.substr(0, authorityStart));
        url.remove_prefix(at == std::string_view::npos ? authorityStart : authorityStart + at + 1);
    } else if (const size_t at = url.rfind('@'); at != std::string_view::npos) {
        // Without a scheme nothing tells where user-info would end: all up to
        // the last '@' goes, and when that '@' lies past a '?' or '#' the
        // rest is part of a query or fragment and goes too.
        out.append(kMask);
        // `find_first_of` returns npos when there is no '?' or '#', and npos is never less than
        // `at`.
        if (url.find_first_of("?#") < at) {
            return out;
        }
        out.push_back('@');
        url.remove_prefix(at + 1);
    }
    // The fragment is dropped entirely before the query is handled.
    url = url.substr(0, url.find('#'));
    const size_t queryStart = url.find('?');
    out.append(url.substr(0, queryStart));
    if (queryStart == std::string_view::npos) {
        return out;
    }
    out.push_back('?');
    const std::string_view query = url.substr(queryStart + 1);
    size_t start = 0;
    // Unlike `maskPairs`, every field is masked whatever its name: "?a=1&b" becomes "?a=" plus the
    // mask, '&', then the mask. Empty fields from "&&" stay empty.
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string_view::npos) {
            end = query.size();
        }
        const std::string_view field = query.substr(start, end - start);
        if (start > 0) {
            out.push_back('&');
        }
        const size_t equals = field.find('=');
        if (equals != std::string_view::npos) {
            out.append(field.substr(0, equals + 1)).append(kMask);
        } else if (!field.empty()) {
            out.append(kMask);
        }
        start = end + 1;
    }
    return out;
}

// Text outside strings is copied unchanged. A string that is followed, past blanks, by ':' is
// parsed so that its escapes are resolved before the name check. When the name is secret, the
// blanks after the colon are kept and the value, of whatever kind, becomes the mask in quotes.
std::string maskText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '"') {
            out.push_back(text[i++]);
            continue;
        }
        const size_t end = endOfString(text, i);
        // An unterminated string is copied verbatim to the end of the text.
        if (end == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, end - i));
        const size_t colon = skipBlanks(text, end);
        if (colon < text.size() && text[colon] == ':') {
            Json key;
            if (json::parse(text.substr(i, end - i), key) && key.is_string() &&
                isSecretName(key.get_ref<const std::string&>())) {
                const size_t value = skipBlanks(text, colon + 1);
                out.append(text.substr(end, value - end));
                out.push_back('"');
                out.append(kMask);
                out.push_back('"');
                // Scanning resumes after the masked value. A value that is cut off ends at the
                // text's end, so nothing after it is kept.
                i = endOfValue(text, value);
                continue;
            }
        }
        // A string that is not a secret key, values included, is copied as it stands and scanning
        // continues right after it.
        i = end;
    }
    return out;
}

std::string maskBody(std::string_view text) {
    Json parsed;
    // Only objects and arrays take the JSON path; a body that parses as a bare string or number
    // falls through to the text rules.
    if (json::parse(text, parsed) && (parsed.is_object() || parsed.is_array())) {
        return dumpMasked(parsed);
    }
    std::string_view line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    if (isAbsoluteUrl(line)) {
        // The line ends stripped before the URL test are appended back after the masked URL.
        return maskUrl(line).append(text.substr(line.size()));
    }
    // The whole body is scanned for a secret word at any position; "a=1&b=2" comes back unchanged.
    if (!isSecretName(text)) {
        return std::string(text);
    }
    // Text counts as form-like when it has '=' and no blank, quote or brace: "user=x&password=y"
    // goes through `maskPairs`, while "my password is x" is replaced by the mask alone.
    const bool formLike =
        text.find('=') != std::string_view::npos && std::none_of(text.begin(), text.end(), [](char c) {
            return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '{';
        });
    return formLike ? maskPairs(text) : std::string(kMask);
}

std::string maskParseError(std::string_view body, std::string_view error) {
    constexpr std::string_view kLastRead = "last read: ";
    const size_t quoted = error.find(kLastRead);
    // When the message holds "last read: " and the body contains a secret word, the message is cut
    // after that marker and the mask in single quotes takes the place of the quoted input;
    // otherwise it is returned unchanged.
    if (quoted == std::string_view::npos || !isSecretName(body)) {
        return std::string(error);
    }
    std::string out(error.substr(0, quoted + kLastRead.size()));
    out.push_back('\'');
    out.append(kMask);
    out.push_back('\'');
    return out;
}

}  // namespace secret
}  // namespace quarn
