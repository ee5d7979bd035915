#include "clientcomm/ClientCommandTable.h"

#include "framework/Message.h"
#include "playback/PlaybackMessages.h"
#include "queue/QueueMessages.h"
#include "session/SessionMessages.h"
#include "speaker/SpeakerMessages.h"

namespace quarn {

namespace {

// These service names must match the names the services register under, because routed messages
// are addressed by them.
constexpr const char* kPlayback = "playback";
constexpr const char* kSession = "session";
constexpr const char* kQueue = "queue";
constexpr const char* kSpeaker = "speaker";

// Built during static initialisation, before main; never changed.
const std::map<std::string, ClientCommandRoute> clientCommandTable = {
    {"play", {kPlayback, kMsgPlaybackPlay}},
    {"pause", {kPlayback, kMsgPlaybackPause}},
    {"stop", {kPlayback, kMsgPlaybackStop}},
    {"seek", {kPlayback, kMsgPlaybackSeek}},
    {"startSession", {kSession, kMsgSessionStartSession}},
    {"resumeSession", {kSession, kMsgSessionResumeSession}},
    {"endSession", {kSession, kMsgSessionEndSession}},
    {"next", {kQueue, kMsgQueueNext}},
    {"previous", {kQueue, kMsgQueuePrevious}},
    {"loadMedia", {kQueue, kMsgQueueLoadMedia}},
    {"loadLocalQueue", {kQueue, kMsgQueueLoadLocalQueue}},
    {"loadCloudQueue", {kQueue, kMsgQueueLoadCloudQueue}},
    {"updateServerInfo", {kQueue, kMsgQueueUpdateServerInfo}},
    {"selectQueueItem", {kQueue, kMsgQueueSelectQueueItem}},
    {"setRepeatMode", {kQueue, kMsgQueueSetRepeatMode}},
    {"setShuffle", {kQueue, kMsgQueueSetShuffle}},
    {"refreshQueue", {kQueue, kMsgQueueRefreshQueue}},
    {"respondQueueItems", {kQueue, kMsgQueueRespondQueueItems}},
    {"setVolume", {kSpeaker, kMsgSpeakerSetVolume}},
    {"setMute", {kSpeaker, kMsgSpeakerSetMute}},
};

}  // namespace

// Looks the word up in the map without copying it. A miss returns a value-initialised route, so a
// caller only needs to check `id == 0`.
ClientCommandRoute ClientCommandTable::find(const std::string& word) const {
    auto it = clientCommandTable.find(word);
    return it == clientCommandTable.end() ? ClientCommandRoute{} : it->second;
}

// Returns a reference to the static map. It is filled before main and never changed, so it can be
// read from any thread without a lock.
const std::map<std::string, ClientCommandRoute>& ClientCommandTable::entries() {
    return clientCommandTable;
}

}  // namespace quarn
