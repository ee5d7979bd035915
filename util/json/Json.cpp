/*
 * Lenient readers over nlohmann JSON values. `get` and `has` look a key up only in objects, and
 * the `to*` converters turn a value of the wrong type into 0, false, "" or an empty container, so
 * the `get*` helpers chain the two without throwing. `dump` writes compact text, and `parse` first
 * counts nesting with a character scan so that text deeper than `kMaxDepth` is refused before the
 * library's recursive parser sees it.
 */
#include "util/json/Json.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quarn {
namespace json {

namespace {
// A single static null returned by reference, so `get` can hand back a reference that outlives the
// call when a key is missing; a function-local static is initialised once, even under concurrent
// first calls.
const Json& nullValue() noexcept {
    static const Json kNull;
    return kNull;
}
}  // namespace

const Json& get(const Json& object, std::string_view key) noexcept {
    if (!object.is_object()) {
        return nullValue();
    }
    auto it = object.find(key);
    if (it == object.end()) {
        return nullValue();
    }
    return *it;
}

bool has(const Json& object, std::string_view key) noexcept {
    return object.is_object() && object.find(key) != object.end();
}

int64_t toInt(const Json& value) noexcept {
    // Unsigned values above INT64_MAX saturate instead of wrapping: 18446744073709551615 reads as
    // 9223372036854775807.
    if (value.is_number_unsigned()) {
        auto u = value.get<uint64_t>();
        return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                              : static_cast<int64_t>(u);
    }
    // This comes after the unsigned test because nlohmann's `is_number_integer` is also true for
    // unsigned values.
    if (value.is_number_integer()) {
        return value.get<int64_t>();
    }
    if (value.is_number_float()) {
        double d = value.get<double>();
        // NaN compares false with both bounds below and would reach the cast, so it is mapped to 0
        // first.
        if (std::isnan(d)) {
            return 0;
        }
        // Doubles at or beyond the int64 range, infinities included, saturate; the cast below sees
        // only values that fit and truncates toward zero, so -2.7 becomes -2.
        if (d >= 9.2233720368547758e18) {
            return std::numeric_limits<int64_t>::max();
        }
        if (d <= -9.2233720368547758e18) {
            return std::numeric_limits<int64_t>::min();
        }
        return static_cast<int64_t>(d);
    }
    return 0;
}

double toDouble(const Json& value) noexcept {
    return value.is_number() ? value.get<double>() : 0.0;
}

bool toBool(const Json& value) noexcept {
    return value.is_boolean() ? value.get<bool>() : false;
}

std::string toString(const Json& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

int64_t getInt(const Json& object, std::string_view key) noexcept {
    return toInt(get(object, key));
}

double getDouble(const Json& object, std::string_view key) noexcept {
    return toDouble(get(object, key));
}

bool getBool(const Json& object, std::string_view key) noexcept {
    return toBool(get(object, key));
}

std::string getString(const Json& object, std::string_view key) {
    return toString(get(object, key));
}

Json getObject(const Json& object, std::string_view key) {
    const Json& v = get(object, key);
    // Returns a copy, so the caller may edit the result without touching `object`.
    return v.is_object() ? v : Json::object();
}

Json getArray(const Json& object, std::string_view key) {
    const Json& v = get(object, key);
    return v.is_array() ? v : Json::array();
}

std::string dump(const Json& value) noexcept {
    try {
        // Indent -1 gives compact output, `false` keeps non-ASCII as UTF-8, and `replace` writes
        // invalid UTF-8 as U+FFFD instead of throwing; any other exception, such as a failed
        // allocation, yields "null".
        return value.dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (...) {
        return "null";
    }
}

namespace {
// Deepest nesting of arrays and objects in `text` (strings skipped).
size_t nestingDepth(std::string_view text) noexcept {
    // Escapes skip the next character, so \" does not end a string, and closers at depth 0 are
    // ignored so "]]]" cannot underflow; `{"a":[1,"]"]}` gives 2.
    size_t depth = 0;
    size_t deepest = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}
}  // namespace

bool parse(std::string_view text, Json& out, std::string* error) noexcept {
    try {
        // On this failure path and the exception path alike, `out` is set to null.
        if (nestingDepth(text) > kMaxDepth) {
            out = nullptr;
            if (error != nullptr) {
                *error = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
            }
            return false;
        }
        // Throws on malformed input or on trailing text after the value; the handler below turns
        // that into false.
        out = Json::parse(text.begin(), text.end());
        return true;
    } catch (const std::exception& e) {
        out = nullptr;
        if (error != nullptr) {
            // Copying the message can itself throw on allocation; that is swallowed so nothing
            // escapes the noexcept function.
            try {
                *error = e.what();
            } catch (...) {
            }
        }
        return false;
    }
}

}  // namespace json
}  // namespace quarn
