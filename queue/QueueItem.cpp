/*
 * Builds one queue entry from either of two JSON shapes. A key table supplies the app's or the
 * queue server's spelling of the fields both shapes share. Policy flags and the numeric media type
 * are read only from the app's shape; the "type" text and the string properties only from the
 * server's. Every number goes through a 32-bit cut, and "original_order" text is parsed strictly.
 * `toString` gives a short identity line for logs.
 */
#include "queue/QueueItem.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "framework/log/Log.h"

namespace quarn {

namespace {

// Names of the fields both shapes carry under different spellings; the constructor picks one table
// by `appShape`, so adding a shared field means adding it to both tables.
struct Keys {
    const char* metadata;
    const char* itemId;
    const char* mediaId;
    const char* srcUrl;
    const char* albumTitle;
    const char* duration;
};

constexpr Keys kAppKeys{"metadata", "itemId", "mediaId", "srcUrl", "albumTitle", "duration"};
constexpr Keys kServerKeys{"display_info", "id", "media_id", "src_url", "album_title", "duration_ms"};
// The size names looked up under "images"; a size without a URL never enters `images`.
constexpr const char* kImageSizes[] = {"low", "medium", "high"};

/// A JSON number as a 32-bit int: truncated towards zero, then cut to 32 bits.
int32_t toInt32(const Json& value) noexcept {
    // Converting through uint32_t makes the narrowing wrap modulo 2^32 instead of saturating: an
    // integer 4294967297 gives 1, and 2147483648 gives -2147483648.
    return static_cast<int32_t>(static_cast<uint32_t>(json::toInt(value)));
}

/// Base-10 integer with optional leading white space and sign, nothing after
/// the digits, inside the range of int32.
bool parseInt32(const std::string& text, int32_t& out) noexcept {
    const char* begin = text.c_str();
    const char* p = begin;
    // Leading white space is skipped here only so the sign and digit check below sees the first
    // real character; `strtol` is still started at `begin` and skips the same space itself.
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p)) != 0) {
        ++p;
    }
    if (*p == '+' || *p == '-') {
        ++p;
    }
    // A digit must follow the optional sign. Without this check the empty text would pass:
    // `strtol` returns 0 with `end` at `begin`, and `*end` is the terminator, so every later test
    // would succeed.
    if (std::isdigit(static_cast<unsigned char>(*p)) == 0) {
        return false;
    }
    // `strtol` sets errno only on overflow, so a stale ERANGE from an earlier call must not be
    // read as this call's failure.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(begin, &end, 10);
    // `*end` catches trailing characters ("12 " or "12x"), and the size comparison catches an
    // embedded NUL, where `*end` is '\0' but the text goes on. The range test matters where long
    // is 64 bits: "2147483648" parses without ERANGE but exceeds INT32_MAX.
    if (errno == ERANGE || end == nullptr || *end != '\0' || end != begin + text.size() || value < INT32_MIN ||
        value > INT32_MAX) {
        return false;
    }
    out = static_cast<int32_t>(value);
    return true;
}

}  // namespace

QueueItem::QueueItem(const Json& item, bool appShape) {
    // `metadata` refers into `item`; when the key is absent or not an object, the lookups below
    // give empty values.
    const Keys& keys = appShape ? kAppKeys : kServerKeys;
    const Json& metadata = json::get(item, keys.metadata);

    // A policy flag is overwritten only when its key is present, so an item without "policy" keeps
    // both defaults of true.
    if (appShape) {
        const Json& itemPolicy = json::get(item, "policy");
        const Json& canNext = json::get(itemPolicy, "canNext");
        if (!canNext.is_null()) {
            policy.canNext = json::toBool(canNext);
        }
        const Json& canPrevious = json::get(itemPolicy, "canPrevious");
        if (!canPrevious.is_null()) {
            policy.canPrevious = json::toBool(canPrevious);
        }
        media_type = toInt32(json::get(item, "mediaType"));
    } else {
        const Json& type = json::get(item, "type");
        if (!type.is_null()) {
            // Any type text other than "video" gives 0, and an absent "type" leaves `media_type`
            // at its default of 0.
            media_type = json::toString(type) == "video" ? 1 : 0;
        }
        const Json& props = json::get(item, "properties");
        if (props.is_object()) {
            for (auto it = props.begin(); it != props.end(); ++it) {
                // Each property is stored in its text form whatever its JSON type; the two known
                // keys are decoded from that same text as well.
                const std::string text = json::toString(it.value());
                properties[it.key()] = text;
                if (it.key() == "active") {
                    // Only the exact text "true" makes the item active; "TRUE" or "1" leave it
                    // inactive.
                    active = text == "true";
                } else if (it.key() == "original_order") {
                    int32_t order = 0;
                    if (parseInt32(text, order)) {
                        original_order = order;
                    } else {
                        QLOG_ERROR("Failed to parse {}: {}", it.key(), text);
                        // A bad value is logged and read as 0, so a malformed order never stops
                        // the item being built.
                        original_order = 0;
                    }
                }
            }
        }
    }

    item_id = json::getString(item, keys.itemId);
    media_id = json::getString(item, keys.mediaId);
    src_url = json::getString(item, keys.srcUrl);
    title = json::getString(metadata, "title");
    const Json& artistList = json::get(metadata, "artists");
    if (artistList.is_array()) {
        artists.reserve(artistList.size());
        for (const auto& artist : artistList) {
            artists.push_back(json::toString(artist));
        }
    }
    album_title = json::getString(metadata, keys.albumTitle);
    // The duration is cut to 32 bits before it is widened, so 3000000000 becomes -1294967296
    // instead of keeping its 64-bit value.
    duration = static_cast<int64_t>(toInt32(json::get(metadata, keys.duration)));

    const Json& imageSet = json::get(metadata, "images");
    for (const char* size : kImageSizes) {
        const Json& image = json::get(imageSet, size);
        std::string url = json::getString(image, "url");
        // Width and height are read only for sizes that have a URL; either may be 0 when absent.
        if (!url.empty()) {
            images[size] =
                Image{std::move(url), toInt32(json::get(image, "width")), toInt32(json::get(image, "height"))};
        }
    }
}

std::string QueueItem::toString() const {
    std::string text;
    // The fixed labels take at most 40 characters ("item_id=" 8, "/media_id=" 10, "/active=false"
    // 13, "/title=\"" 8, the closing quote 1), so 48 leaves slack; the reservation is only a hint
    // and longer texts still grow the string.
    text.reserve(48 + item_id.size() + media_id.size() + title.size());
    text += "item_id=";
    text += item_id;
    text += "/media_id=";
    text += media_id;
    text += active ? "/active=true" : "/active=false";
    text += "/title=\"";
    text += title;
    text += '"';
    return text;
}

}  // namespace quarn
