// Masking of secrets in everything that is logged or shown: the bus trace,
// the HTTP client's log lines and the debug console's answers.
//
// One rule decides what is secret: a name (JSON key, header name, form or
// query field name) is secret when, lower-cased and with every '_' and '-'
// removed, it contains "token", "auth", "secret", "password", "credential",
// "cookie" or "apikey". The value of a secret name is shown as "***"; in
// JSON values this also holds for a string that is a whole header line
// ("Authorization: Bearer x" becomes "Authorization: ***").
//
// All functions are thread-safe (they touch no shared state) and never throw
// unless stated otherwise.
#pragma once

#include <string>
#include <string_view>

#include "util/json/Json.h"

namespace quarn {
namespace secret {

/// What a secret value is replaced by.
inline constexpr std::string_view kMask = "***";

/// True when `name` is secret by the rule above. Applied to a whole text it
/// tells whether the text mentions a secret at all.
bool isSecretName(std::string_view name) noexcept;

/// A copy of `value` in which the value of every secret key, at any depth,
/// is replaced by "***", and every string that is a header line with a
/// secret name has its value masked. Throws only on allocation failure.
Json maskJson(const Json& value);

/// `json::dump(maskJson(value))`; "null" when even that cannot be built.
std::string dumpMasked(const Json& value) noexcept;

/// A header line "Name: value" with the value replaced by "***" when the name
/// is secret; a line end is kept. A line without a colon is unchanged.
std::string maskHeaderLine(std::string_view line);

/// "name=value&name=value" (a form body or a query string) with the value of
/// every secret name replaced by "***". Names are compared percent-decoded.
std::string maskPairs(std::string_view text);

/// A URL fit for the log: scheme, host (with port) and path; the user-info
/// (up to the last "@" before the path) and the fragment are left out, and
/// every query value is replaced by "***" (a query field without "=" as a
/// whole). A scheme counts only at the start of the text; text without one
/// is taken as a path, with everything up to its last "@" replaced by
/// "***" (all of it when that "@" lies in the query or fragment). Throws
/// only on allocation failure.
std::string maskUrl(std::string_view url);

/// Free text in which every JSON-looking member ("key": value) with a secret
/// key has its value replaced by "***" (a cut-off value up to the end of the
/// text). Everything else is unchanged.
std::string maskText(std::string_view text);

/// A whole message body fit for the log: a JSON object or array is written
/// compact with the secret values masked; one absolute URL (less a line end
/// after it, which is kept) as `maskUrl` gives it; a form ("k=v&...") has
/// the secret values masked; any other text that mentions a secret becomes
/// "***"; the rest is unchanged. Mask a body once, as a whole: a piece of a
/// body cannot be told apart from free text.
std::string maskBody(std::string_view text);

/// A JSON parser's message about `body` fit for the log: the parser quotes
/// the text it read last ("...; last read: '...'"), which is replaced by
/// "***" when the body mentions a secret anywhere. Any other message is
/// unchanged.
std::string maskParseError(std::string_view body, std::string_view error);

}  // namespace secret
}  // namespace quarn
