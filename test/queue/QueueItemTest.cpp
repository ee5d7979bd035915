// QueueItem built from the app's and the queue server's JSON shapes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "queue/QueueItem.h"
#include "support/LogCapture.h"

namespace {

using quarn::Json;
using quarn::QueueItem;

// Null, an array, a string, a number and an empty object all give the same defaults in either
// shape: empty texts and lists, zeros, inactive, and a policy that allows both next and previous.
TEST(QueueItem, EmptyObjectInEitherShapeGivesTheDefaults) {
    for (bool app : {true, false}) {
        for (const Json& input : {Json::object(), Json(), Json::array(), Json("text"), Json(5)}) {
            SCOPED_TRACE(input.dump() + (app ? " app" : " server"));
            QueueItem item(input, app);
            EXPECT_EQ(item.getItemId(), "");
            EXPECT_EQ(item.getMediaId(), "");
            EXPECT_EQ(item.getSrcUrl(), "");
            EXPECT_EQ(item.getTitle(), "");
            EXPECT_TRUE(item.getArtists().empty());
            EXPECT_TRUE(item.getImages().empty());
            EXPECT_TRUE(item.getProperties().empty());
            EXPECT_EQ(item.getDuration(), 0);
            EXPECT_EQ(item.getMediaType(), 0);
            EXPECT_EQ(item.getOriginalOrder(), 0);
            EXPECT_TRUE(item.getPolicy().canNext);
            EXPECT_TRUE(item.getPolicy().canPrevious);
            EXPECT_FALSE(item.isActive());
        }
    }
}

// App shape. A non-string artist becomes "" in its place rather than being dropped. Image entries
// with an empty url ("low") or no url ("medium") are left out, so only "high" remains. The
// server-shape keys "id" and "media_id" are ignored.
TEST(QueueItem, AppShapeReadsItsKeys) {
    QueueItem item(Json::parse(R"({"itemId":"i1","mediaId":"m1","srcUrl":"http://x/a","mediaType":1,
        "metadata":{"title":"T","artists":["a",5,"b"],"albumTitle":"AT","duration":123456,
                    "images":{"high":{"url":"h","width":640,"height":480},"low":{"url":""},"medium":{"width":3}}},
        "properties":{"active":"true"},"id":"server-key","media_id":"server-key"})"),
                   true);
    EXPECT_EQ(item.getItemId(), "i1");
    EXPECT_EQ(item.getMediaId(), "m1");
    EXPECT_EQ(item.getSrcUrl(), "http://x/a");
    EXPECT_EQ(item.getMediaType(), 1);
    EXPECT_EQ(item.getTitle(), "T");
    EXPECT_EQ(item.getArtists(), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(item.getAlbumTitle(), "AT");
    EXPECT_EQ(item.getDuration(), 123456);
    ASSERT_EQ(item.getImages().size(), 1u);
    EXPECT_EQ(item.getImages().at("high").url, "h");
    EXPECT_EQ(item.getImages().at("high").width, 640);
    EXPECT_EQ(item.getImages().at("high").height, 480);
    // Properties and the active flag come only from the server shape.
    EXPECT_TRUE(item.getProperties().empty());
    EXPECT_FALSE(item.isActive());
}

// A flag stays true when it is missing, null or boolean true. Boolean false and any string, even
// "true", clear it. A policy that is not an object, such as "none", leaves both defaults.
TEST(QueueItem, AppPolicyFlags) {
    struct Case {
        const char* policy;
        bool canNext;
        bool canPrevious;
    };
    const Case cases[] = {
        {R"({"canNext":false})", false, true},
        {R"({"canNext":null})", true, true},
        {R"({"canNext":"false"})", false, true},
        {R"({"canNext":"true"})", false, true},
        {R"({"canPrevious":false,"canNext":true})", true, false},
        {R"("none")", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.policy);
        QueueItem item(Json{{"policy", Json::parse(c.policy)}}, true);
        EXPECT_EQ(item.getPolicy().canNext, c.canNext);
        EXPECT_EQ(item.getPolicy().canPrevious, c.canPrevious);
    }
}

// Server shape. "video" maps to media type 1, a negative duration is kept as is, and an image with
// no width reads width 0. A non-string property value is stored as "". The policy key is not read
// here.
TEST(QueueItem, ServerShapeReadsItsKeysAndProperties) {
    QueueItem item(Json::parse(R"({"id":"7","media_id":"42","src_url":"u","type":"video",
        "display_info":{"title":"abc","artists":["x"],"album_title":"al","duration_ms":-5,
                        "images":{"low":{"url":"l"}}},
        "properties":{"active":"true","original_order":"12","other":3},"policy":{"canNext":false}})"),
                   false);
    EXPECT_EQ(item.getItemId(), "7");
    EXPECT_EQ(item.getMediaId(), "42");
    EXPECT_EQ(item.getSrcUrl(), "u");
    EXPECT_EQ(item.getMediaType(), 1);
    EXPECT_EQ(item.getTitle(), "abc");
    EXPECT_EQ(item.getAlbumTitle(), "al");
    EXPECT_EQ(item.getDuration(), -5);
    EXPECT_EQ(item.getImages().at("low").width, 0);
    EXPECT_TRUE(item.isActive());
    EXPECT_EQ(item.getOriginalOrder(), 12);
    EXPECT_EQ(item.getProperties(),
              (std::map<std::string, std::string>{{"active", "true"}, {"original_order", "12"}, {"other", ""}}));
    EXPECT_TRUE(item.getPolicy().canNext);  // not read in the server shape
    EXPECT_EQ(item.toString(), R"(item_id=7/media_id=42/active=true/title="abc")");
}

// Only the exact lower-case text "video" gives media type 1, and only the exact string "true"
// makes an item active. "TRUE", "1", boolean true and a numeric type all read as the defaults.
TEST(QueueItem, ServerTypeAndActiveTexts) {
    struct Case {
        const char* json;
        int mediaType;
        bool active;
    };
    const Case cases[] = {
        {R"({"type":"video"})", 1, false},
        {R"({"type":"track"})", 0, false},
        {R"({"type":1})", 0, false},
        {R"({"properties":{"active":"TRUE"}})", 0, false},
        {R"({"properties":{"active":"1"}})", 0, false},
        {R"({"properties":{"active":true}})", 0, false},
        {R"({"properties":{"active":"true"}})", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        QueueItem item(Json::parse(c.json), false);
        EXPECT_EQ(item.getMediaType(), c.mediaType);
        EXPECT_EQ(item.isActive(), c.active);
    }
}

// Leading space and a sign are accepted. Trailing characters (even a space), empty text, a lone
// sign and anything outside int range (2147483648) give 0 and a log line. The raw text stays in
// the properties in every case.
TEST(QueueItem, OriginalOrderParsesOrLogsAndReadsZero) {
    struct Case {
        const char* text;
        int order;
        bool logged;
    };
    const Case cases[] = {
        {"12", 12, false},        {" 12", 12, false},
        {"-3", -3, false},        {"+4", 4, false},
        {"12a", 0, true},         {"", 0, true},
        {"99999999999", 0, true}, {"12 ", 0, true},
        {"-", 0, true},           {"2147483647", 2147483647, false},
        {"2147483648", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        testsupport::LogCapture log;
        QueueItem item(Json{{"properties", {{"original_order", c.text}}}}, false);
        EXPECT_EQ(item.getOriginalOrder(), c.order);
        EXPECT_EQ(item.getProperties().at("original_order"), c.text);
        EXPECT_EQ(log.contains(std::string("Failed to parse original_order: ") + c.text), c.logged);
    }
}

// A copy keeps its own id and artists after the original is reassigned; a default-built item
// prints empty ids, active=false and an empty title.
TEST(QueueItem, CopiesAreIndependent) {
    QueueItem original(Json::parse(R"({"itemId":"a","metadata":{"artists":["x"]}})"), true);
    QueueItem copy = original;
    original = QueueItem(Json::parse(R"({"itemId":"b"})"), true);
    EXPECT_EQ(copy.getItemId(), "a");
    EXPECT_EQ(copy.getArtists(), std::vector<std::string>{"x"});
    EXPECT_EQ(QueueItem().toString(), R"(item_id=/media_id=/active=false/title="")");
}

}  // namespace
