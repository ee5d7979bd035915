// The queue loader of the streaming service's own apps: everything of
// `QueueWindowLoader`, plus track radio. When the queue service reaches the
// end of a server queue and asks for more items (`loadAdditionalItems`), the
// loader fetches the current track's mix from the content server, deletes
// the queue server's items before the current one, appends the mix's tracks
// to the queue (If-Match with the queue's ETag, read again on 412 up to four
// times) and reloads the window.
//
// A mix attempt never drops the queue and never leaves the service waiting:
// when it ends before the reload (a refusal from either server, a mix without
// id or items, an answer that does not parse, ETag retries spent) the loader
// is IDLE and reports `onLoaded` for the unchanged window, after
// `onServerError` with `kRecoveryNewToken` when the queue server answered
// 401. The content server's requests carry the content server's own
// authorisation, never the queue server's.
//
// Threads: as `QueueWindowLoader`; `setCustomData` and `loadAdditionalItems`
// run on the queue service's thread and hold the loader mutex.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "queue/QueueWindowLoader.h"

namespace quarn {

class VelmoQueueWindowLoader : public QueueWindowLoader {
public:
    VelmoQueueWindowLoader() = default;
    /// Stops the delivery of responses before the mix state goes.
    ~VelmoQueueWindowLoader() override;

    /// `customData`: JSON text {"enableTrackRadio": bool, "countryCode":
    /// text}. Text that does not parse leaves the settings as they were
    /// ("Could not parse custom_data: {}"); without a country code track
    /// radio is off ("No country code given").
    void setCustomData(const std::string& customData) override;
    /// Starts a mix load for `window`; false (nothing sent) when track radio
    /// is off, no content server is known or its request cannot be sent.
    bool loadAdditionalItems(const std::shared_ptr<QueueWindow>& window) override;
    /// The base's, and track radio is off with no country code.
    void forgetSession() override;

    /// The mix id of a "/tracks/{id}/mix" answer; false (logged) when the
    /// body does not parse or has no id.
    static bool parseGetMixIdResponse(const std::string& body, std::string& mixId);
    /// The elements of a "/mixes/{id}/items" answer after the first (the
    /// seed), numbered from `firstOrder` + 1; false (logged) when the body
    /// does not parse or "items" is absent or empty.
    static bool parseGetMixQueueResponse(const std::string& body, int32_t firstOrder, std::vector<PutItem>& items);

protected:
    void handleResponse(uint32_t taskId, const HttpResponse& response) override;
    void resetRequest() override;

private:
    /// The mix steps, on an accepted answer of the current request.
    void handleVelmoMixStates(const HttpResponse& response);
    /// Sends `request` with the retry rule as the current request of `next`;
    /// a request that cannot be sent ends the mix attempt.
    void sendMixStep(State next, HttpRequest request);
    HttpRequest makeContentRequest(const std::string& path) const;

    // Guarded by the loader mutex.
    bool enable_track_radio_ = false;
    std::string country_code_;
    std::vector<PutItem> mix_items_;
};

}  // namespace quarn
