// JSON values of the daemon and the controller library.
//
// Every payload (service messages, app-link frames, spkcon frames, request
// bodies) is a `Json` value. Objects keep their keys sorted, so serialised
// objects always show ascending key order.
//
// The readers below are lenient: a missing key, a value that is not an object
// or a value of the wrong type reads as null, 0, false or "". They never throw.
// All functions are thread-safe for distinct values and for concurrent reads of
// one value.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quarn {

using Json = nlohmann::json;

namespace json {

/// The member `key` of `object`, or a null value when `object` is no object or
/// has no such member.
const Json& get(const Json& object, std::string_view key) noexcept;

/// True when `object` is an object holding `key` (of any type, null included).
bool has(const Json& object, std::string_view key) noexcept;

/// Number as int64 (fractions are truncated, out-of-range values saturate);
/// 0 for anything that is no number.
int64_t toInt(const Json& value) noexcept;
/// Number as double; 0 for anything that is no number.
double toDouble(const Json& value) noexcept;
/// Boolean value; false for anything that is no boolean.
bool toBool(const Json& value) noexcept;
/// String value; "" for anything that is no string.
std::string toString(const Json& value);

int64_t getInt(const Json& object, std::string_view key) noexcept;
double getDouble(const Json& object, std::string_view key) noexcept;
bool getBool(const Json& object, std::string_view key) noexcept;
std::string getString(const Json& object, std::string_view key);
/// The member as object or array, or an empty object / array.
Json getObject(const Json& object, std::string_view key);
Json getArray(const Json& object, std::string_view key);

/// Compact text of a value ("null" for null). Strings that are not valid UTF-8
/// are written with replacement characters instead of throwing.
std::string dump(const Json& value) noexcept;

/// Deepest nesting of arrays and objects that `parse` accepts. Serialising and
/// masking walk values recursively, so outside input is kept shallow.
constexpr size_t kMaxDepth = 128;

/// Parses `text`. Returns false (and sets `error`, when given) for anything
/// that is not one complete JSON value or that nests deeper than `kMaxDepth`;
/// `out` is then null.
bool parse(std::string_view text, Json& out, std::string* error = nullptr) noexcept;

}  // namespace json
}  // namespace quarn
