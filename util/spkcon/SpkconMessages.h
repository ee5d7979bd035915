// Vocabulary of the spkcon link: the command words and JSON keys that the
// daemon's "speaker" service and the controller library exchange. One JSON
// object per frame; "command" names the message, its parameters are siblings.
// Constants only: usable from any thread.
#pragma once

namespace quarn {
namespace spkcon {

// Keys.
constexpr const char* kJsonCommand = "command";
constexpr const char* kJsonRequestId = "requestId";
constexpr const char* kJsonResultCode = "resultCode";
constexpr const char* kJsonVolume = "volume";
constexpr const char* kJsonLevel = "level";
constexpr const char* kJsonMute = "mute";
constexpr const char* kJsonModelName = "modelName";
constexpr const char* kJsonFriendlyName = "friendlyName";
constexpr const char* kJsonRepeatMode = "repeatMode";
constexpr const char* kJsonShuffle = "shuffle";
constexpr const char* kJsonServiceState = "serviceState";
constexpr const char* kJsonState = "state";
constexpr const char* kJsonAppInfo = "appInfo";
constexpr const char* kJsonAppId = "appId";
constexpr const char* kJsonAppName = "appName";
constexpr const char* kJsonPosition = "position";
constexpr const char* kJsonInterruptOn = "interrupt_on";
constexpr const char* kJsonMediaInfo = "mediaInfo";
constexpr const char* kJsonPlayerState = "playerState";
constexpr const char* kJsonProgress = "progress";
constexpr const char* kJsonDuration = "duration";
constexpr const char* kJsonErrorCode = "errorCode";

// Controller to daemon.
constexpr const char* kCmdSetVolumeMute = "setVolumeMute";  // also daemon to controller
constexpr const char* kCmdStartService = "startService";
constexpr const char* kCmdStopService = "stopService";
constexpr const char* kCmdGrantResources = "grantResources";
constexpr const char* kCmdRevokeResources = "revokeResources";
constexpr const char* kCmdPlay = "play";
constexpr const char* kCmdPause = "pause";
constexpr const char* kCmdStop = "stop";
constexpr const char* kCmdSeek = "seek";
constexpr const char* kCmdPrevious = "previous";
constexpr const char* kCmdNext = "next";
constexpr const char* kCmdSetRepeatMode = "setRepeatMode";  // also daemon to controller
constexpr const char* kCmdSetShuffle = "setShuffle";        // also daemon to controller
constexpr const char* kCmdInterrupt = "interrupt";
constexpr const char* kCmdChangeFriendlyName = "changeFriendlyName";
constexpr const char* kCmdNotifyDeviceStatusChanged = "notifyDeviceStatusChanged";

// Daemon to controller.
constexpr const char* kCmdNotifyRequestResult = "notifyRequestResult";
constexpr const char* kCmdNotifyServiceStateChanged = "notifyServiceStateChanged";
constexpr const char* kCmdRequestResources = "requestResources";
constexpr const char* kCmdReleaseResources = "releaseResources";
constexpr const char* kCmdNotifySessionState = "notifySessionState";
constexpr const char* kCmdNotifyMediaChanged = "notifyMediaChanged";
constexpr const char* kCmdNotifyAudioFormatUpdated = "notifyAudioFormatUpdated";
constexpr const char* kCmdNotifyPlayerStatusChanged = "notifyPlayerStatusChanged";
constexpr const char* kCmdNotifyPlaybackError = "notifyPlaybackError";
constexpr const char* kCmdNotifyInterrupted = "notifyInterrupted";

// Repeat-mode words.
constexpr const char* kRepeatModeOff = "OFF";
constexpr const char* kRepeatModeAll = "ALL";
constexpr const char* kRepeatModeOne = "ONE";

// "resultCode" values.
constexpr int kResultSuccess = 0;
constexpr int kResultInvalidRequest = 1001;
constexpr int kResultIllegalState = 1002;
constexpr int kResultCanceled = 1003;
constexpr int kResultReplaced = 1004;

}  // namespace spkcon
}  // namespace quarn
