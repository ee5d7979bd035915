#include "util/json/Secret.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using quarn::Json;
namespace secret = quarn::secret;

TEST(Secret, OneRuleForEveryKindOfName) {
    const struct {
        const char* name;
        bool secret;
    } cases[] = {
        {"access_token", true},
        {"client_secret", true},
        {"Cookie", true},
        {"Set-Cookie", true},
        {"X-Api-Key", true},
        {"x_api-key", true},
        {"refreshToken", true},
        {"headerAuth", true},
        {"sessionCredential", true},
        {"Authorization", true},
        {"oauthParameters", true},
        {"PASSWORD", true},
        {"pass-word", true},
        {"tokenizer", true},
        {"to_ken", true},
        {"mediaId", false},
        {"title", false},
        {"api key", false},
        {"tok", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(secret::isSecretName(c.name), c.secret) << c.name;
    }
}

TEST(Secret, JsonValuesOfSecretKeysAreMaskedAtAnyDepth) {
    const Json value = {{"packet",
                         {{"list", {{{"access_token", "a"}}, {{"Client-Secret", {{"x", "b"}}}}}},
                          {"headers", {{"Set-Cookie", "c"}, {"Accept", "json"}}},
                          {"title", "song"},
                          {"mediaId", 7}}}};
    const Json masked = secret::maskJson(value);
    EXPECT_EQ(masked["packet"]["list"][0]["access_token"], "***");
    EXPECT_EQ(masked["packet"]["list"][1]["Client-Secret"], "***");
    EXPECT_EQ(masked["packet"]["headers"]["Set-Cookie"], "***");
    EXPECT_EQ(masked["packet"]["headers"]["Accept"], "json");
    EXPECT_EQ(masked["packet"]["title"], "song");
    EXPECT_EQ(value["packet"]["list"][0]["access_token"], "a");  // the original is untouched
    EXPECT_EQ(secret::dumpMasked(value), quarn::json::dump(masked));
    EXPECT_EQ(secret::dumpMasked(Json{{"x", 1}}), R"({"x":1})");
    // Header lines given as strings (an app's "httpHeaderFields").
    EXPECT_EQ(secret::dumpMasked(Json{{"httpHeaderFields", {"Authorization: Bearer t", "X-Client: v1", "a b: auth"}}}),
              R"({"httpHeaderFields":["Authorization: ***","X-Client: v1","a b: auth"]})");
    EXPECT_EQ(secret::dumpMasked(Json()), "null");
}

TEST(Secret, HeaderLinesFormsAndQueries) {
    const struct {
        std::string (*mask)(std::string_view);
        std::string text;
        std::string masked;
    } cases[] = {
        {secret::maskHeaderLine, "Authorization: Bearer abc", "Authorization: ***"},
        {secret::maskHeaderLine, "set-cookie: id=1; Path=/\r\n", "set-cookie: ***\r\n"},
        {secret::maskHeaderLine, " X-Api-Key : k", " X-Api-Key : ***"},
        {secret::maskHeaderLine, "Content-Type: application/json\r\n", "Content-Type: application/json\r\n"},
        {secret::maskHeaderLine, "HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK\r\n"},
        {secret::maskPairs, "access_token=a&client_id=c&client_secret=s",
         "access_token=***&client_id=c&client_secret=***"},
        {secret::maskPairs, "access%5Ftoken=a&api%2Dkey=b&x=token", "access%5Ftoken=***&api%2Dkey=***&x=token"},
        {secret::maskPairs, "&password=&flag", "&password=***&flag"},
        {secret::maskBody, R"({"a":{"refresh_token":"r"},"b":[{"cookie":"c"}]})",
         R"({"a":{"refresh_token":"***"},"b":[{"cookie":"***"}]})"},
        {secret::maskBody, "grant_type=refresh_token&refresh_token=r", "grant_type=refresh_token&refresh_token=***"},
        {secret::maskBody, "plain text", "plain text"},
        {secret::maskBody, "https://u:p@cdn.example/a.flac?sig=s\r\n", "https://cdn.example/a.flac?sig=***\r\n"},
        {secret::maskBody, "see https://cdn.example/?sig=s", "see https://cdn.example/?sig=s"},
        {secret::maskBody, "Bearer abc is the token", "***"},
        {secret::maskBody, R"({"access_token":"cut o)", "***"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.mask(c.text), c.masked) << c.text;
    }
}

TEST(Secret, UrlsShowSchemeHostAndPathOnly) {
    const struct {
        std::string url;
        std::string masked;
    } cases[] = {
        {"https://cdn.example/a/b.flac", "https://cdn.example/a/b.flac"},
        {"https://us3r:pa55@cdn.example:8443/a.flac?sig=S1G&exp=9#t=5",
         "https://cdn.example:8443/a.flac?sig=***&exp=***"},
        {"http://k3y@127.0.0.1/x?T0KEN&&n=", "http://127.0.0.1/x?***&&n=***"},
        {"https://u:p?w#d@host/p", "https://host/p"},
        {"https://host?next=a@b", "https://b"},
        {"HTTPS://Host:1", "HTTPS://Host:1"},
        {"/files/a.wav?x=1", "/files/a.wav?x=***"},
        {"", ""},
        // A scheme only at the start; user-info without one is masked too.
        {"/stream?token=T&redirect=http://a/b", "/stream?token=***&redirect=***"},
        {"svc+tls.v2://h/p?q=1", "svc+tls.v2://h/p?q=***"},
        {"u:p@host/p?x=1", "***@host/p?x=***"},
        {"https:/u:p@host/p", "***@host/p"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(secret::maskUrl(c.url), c.masked) << c.url;
    }
}

// Apps and content servers send URLs of any shape, and the refused ones are
// logged precisely because they are not plain http(s): a "://" later in the
// text is no scheme, and user-info without a scheme is still user-info.
TEST(Secret, NoSecretOfAnyShapeOfUrlReachesTheLog) {
    const char* const urls[] = {
        "/stream?token=SECRET&redirect=http://a/b",
        "//cdn/s?sig=SECRET&next=https://x",
        "SECRET:SECRET@host/p",
        "https:/SECRET:SECRET@host/p",
        "ftp:SECRET@host/p?x=1",
        "cdn/a.flac?SECRET#frag",
        "x?a=b&next=https://SECRET:SECRET@h/p",
        "host/p?next=SECRET@b",
        "1http://SECRET@host/p",
        "ht tp://SECRET@host/p",
        "://SECRET@host/p?k=SECRET",
        "https://SECRET:SECRET@cdn.example:8443/a.flac?sig=SECRET&exp=SECRET#t=5",
        "http://SECRET@127.0.0.1/x?SECRET&&n=SECRET",
        "https://SECRET:SECRET?w#d@host/p",
        "https://host?next=SECRET@b",
        "/files/a.wav?x=SECRET",
    };
    for (const char* url : urls) {
        const std::string masked = secret::maskUrl(url);
        EXPECT_EQ(masked.find("SECRET"), std::string::npos) << url << " -> " << masked;
    }
}

TEST(Secret, TextMasksOnlyTheValuesOfJsonLookingSecretMembers) {
    const struct {
        std::string text;
        std::string masked;
    } cases[] = {
        {"no json here", "no json here"},
        {R"({"accessToken":"abc","other":"x"})", R"({"accessToken":"***","other":"x"})"},
        {R"({"AUTHORIZATION" : "Bearer abc"})", R"({"AUTHORIZATION" : "***"})"},
        {R"({"headerAuth":{"a":"b","c":["d"]},"next":1})", R"({"headerAuth":"***","next":1})"},
        {R"({"refresh_token":12345,"n":2})", R"({"refresh_token":"***","n":2})"},
        {R"({"client\u005Fsecret":"abc"})", R"({"client\u005Fsecret":"***"})"},
        {R"({"note":"accessToken","v":"cookie: x"})", R"({"note":"accessToken","v":"cookie: x"})"},
        {R"({"cookie":"with \"quote\" inside","z":0})", R"({"cookie":"***","z":0})"},
        {R"(line 1: {"sessionCredential":"cut off)", R"(line 1: {"sessionCredential":"***")"},
        {R"(text "unterminated)", R"(text "unterminated)"},
        {"[\"accessToken\"]", "[\"accessToken\"]"},
        {"{\n  \"auth\": {\n    \"access_token\": \"a\"\n  },\n  \"title\": \"t\"\n}",
         "{\n  \"auth\": \"***\",\n  \"title\": \"t\"\n}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(secret::maskText(c.text), c.masked) << c.text;
    }
}

TEST(Secret, ParseErrorsHideWhatTheyQuoteOfABodyWithSecrets) {
    const struct {
        std::string body;
        std::string masked;
    } cases[] = {
        {R"({"access_token":"t0k)", "last read: '***'"},
        {R"({"trackId":12x})", "last read: '12x'"},
    };
    for (const auto& c : cases) {
        quarn::Json ignored;
        std::string error;
        ASSERT_FALSE(quarn::json::parse(c.body, ignored, &error)) << c.body;
        const std::string masked = secret::maskParseError(c.body, error);
        EXPECT_NE(masked.find(c.masked), std::string::npos) << masked;
        EXPECT_EQ(masked.substr(0, masked.find("last read")), error.substr(0, error.find("last read")));
    }
    EXPECT_EQ(secret::maskParseError("token", "nesting too deep"), "nesting too deep");
}

}  // namespace
