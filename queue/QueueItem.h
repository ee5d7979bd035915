// One entry of the play queue: its identity in the queue, the media it plays
// and the display metadata handed to playback and reported to apps.
//
// A plain value type: copies are deep and independent. Built from JSON in the
// app's shape (camelCase keys, "metadata") or the queue server's shape
// (snake_case keys, "display_info"); construction never fails, missing keys
// and values of another type take empty values.
//
// Threads: no shared state; distinct items may be used from any threads, one
// item from one thread at a time (or from several for reading only).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "util/json/Json.h"

namespace quarn {

class QueueItem {
public:
    struct Image {
        std::string url;
        int32_t width = 0;
        int32_t height = 0;
    };
    struct Policy {
        bool canNext = true;
        bool canPrevious = true;
    };

    /// All texts empty, numbers 0, both policy flags true, not active.
    QueueItem() = default;
    /// Builds an item from `item`: the app's shape when `appShape` is true,
    /// the queue server's shape otherwise. A malformed "original_order"
    /// property is logged ("Failed to parse {}: {}") and read as 0.
    QueueItem(const Json& item, bool appShape);

    const std::string& getItemId() const noexcept { return item_id; }
    const std::string& getMediaId() const noexcept { return media_id; }
    const std::string& getSrcUrl() const noexcept { return src_url; }
    const std::string& getTitle() const noexcept { return title; }
    const std::vector<std::string>& getArtists() const noexcept { return artists; }
    const std::string& getAlbumTitle() const noexcept { return album_title; }
    int64_t getDuration() const noexcept { return duration; }
    /// Keyed by size name ("low", "medium", "high"); only sizes with a URL.
    const std::map<std::string, Image>& getImages() const noexcept { return images; }
    Policy getPolicy() const noexcept { return policy; }
    const std::string& getCustomData() const noexcept { return custom_data; }
    const std::map<std::string, std::string>& getProperties() const noexcept { return properties; }
    int32_t getMediaType() const noexcept { return media_type; }
    int32_t getOriginalOrder() const noexcept { return original_order; }
    bool isActive() const noexcept { return active; }

    /// item_id=<id>/media_id=<id>/active=<true|false>/title="<title>"
    std::string toString() const;

private:
    std::string item_id;
    std::string media_id;
    std::string src_url;
    std::string title;
    std::vector<std::string> artists;
    std::string album_title;
    int64_t duration = 0;
    std::map<std::string, Image> images;
    Policy policy;
    std::string custom_data;
    std::map<std::string, std::string> properties;
    int32_t media_type = 0;
    int32_t original_order = 0;
    bool active = false;
};

}  // namespace quarn
