// The one implementation of the "session" service.
//
// Threads: every handler runs on the service's message thread, the only
// place where the state and the session record are touched. `finish` is
// called from the life-cycle thread after the message thread has ended.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "session/SessionManager.h"

namespace quarn {

/// The app's identity as "startSession" gives it; all empty for none.
struct AppInfo {
    std::string appId;
    std::string appName;
    std::string sessionCredential;
};

/// One casting session: its id, the app that started it and the app
/// connections that belong to it, in the order they joined.
class Session {
public:
    /// Draws a fresh session id.
    explicit Session(AppInfo app);

    const std::string& getSessionId() const noexcept { return sessionId_; }
    const AppInfo& getAppInfo() const noexcept { return app_; }
    const std::vector<uint32_t>& getSocketIds() const noexcept { return socketIds_; }

    /// Appends `socketId` unless it is already there.
    void addSocket(uint32_t socketId);
    /// Removes the first occurrence; an unknown id is ignored.
    void removeSocket(uint32_t socketId);
    bool hasSocket(uint32_t socketId) const noexcept;

private:
    std::string sessionId_;
    AppInfo app_;
    std::vector<uint32_t> socketIds_;
};

class SessionManagerImpl : public SessionManager {
public:
    SessionManagerImpl();
    ~SessionManagerImpl() override;

    void handleMessage(uint32_t id, const Json& data) override;
    /// Ends the message thread (pending messages are dropped) and sets the
    /// state to IDLE without a broadcast; the session record stays.
    void finish() override;
    /// "" or "state": the session record; other topics: "".
    std::string dump(const std::string& target) override;

    const Config& getConfig() const override;
    void setConfig(const Config& config) override;

    /// The current state; for tests, read while the service is stopped.
    SessionState getState() const noexcept { return state_; }

private:
    void procStartSession(const Json& data);
    void procEndSession(const Json& data);
    void procResumeSession(const Json& data);
    void procGrantResources(const Json& data);
    void procRevokeResources(const Json& data);
    void procLostConnection(const Json& data);

    void startNewSession(const AppInfo& app, uint32_t socketId);
    void joinSession(uint32_t socketId);
    void switchSession(const AppInfo& app, uint32_t socketId);
    void beginCasting();
    void leaveSession(uint32_t socketId);
    void abortStartingSession(uint32_t socketId);
    void cancelCasting(uint32_t requestingSocketId, int64_t requestId);
    void failStartingSession(int64_t requestId);
    void endCancelledStart(int64_t requestId);

    void notifyStarted(uint32_t socketId, bool joined);
    void notifyResumed(uint32_t socketId, const std::string& sessionId);
    void notifyEndedAndClose(uint32_t socketId, bool suspended);
    void notifyErrorAndClose(uint32_t socketId, const std::string& requestedCommand, int errorCode, bool close);
    void sendRequestResult(int64_t requestId, int resultCode);
    void requestResources();
    void releaseResources();
    void requestStatusNotification(const std::vector<std::string>& targets, uint32_t socketId);
    void setState(SessionState state, const AppInfo& app);

    void admit(uint32_t socketId);
    void close(uint32_t socketId);
    void sendToApp(uint32_t socketId, Json packet);
    const std::string& stateName() const noexcept;
    /// The session's id, or "" without a record.
    const std::string& currentSessionId() const noexcept;

    SessionState state_ = SessionState::IDLE;
    std::unique_ptr<Session> session_;
    const std::vector<std::string> peers_{"playback", "speaker", "queue"};
    Config config_;
    const std::array<std::string, 5> stateNames_{"IDLE", "STARTING", "CASTING", "SWITCHING", "CANCELING"};
};

}  // namespace quarn
