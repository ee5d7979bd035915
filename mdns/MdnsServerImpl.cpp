/*
 * Implements the mdns service on top of an Avahi threaded poll that holds one client and one entry
 * group. `start`, `finish` and the "speaker" messages move `state_` between off, running and
 * failed: `ensureAvahi` builds the poll and client once, and `teardown` dismantles them. Avahi
 * callbacks run on the poll thread and are forwarded to member handlers that catch every
 * exception. A client failure is posted back as a message that carries a generation number, so the
 * service thread makes the new client. `config_` and the Avahi objects are changed under
 * `avahi::PollLock`, and when an announcement fails a timer retries it with a doubling delay.
 */
#include "mdns/MdnsServerImpl.h"

#include <avahi-common/error.h>
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "framework/log/Log.h"
#include "mdns/MdnsMessages.h"

namespace quarn {

namespace {

constexpr const char* kServiceSpeaker = "speaker";

constexpr const char* kJsonSocketId = "socketId";
constexpr const char* kJsonPacket = "packet";
constexpr const char* kJsonCommand = "command";
constexpr const char* kJsonRequestId = "requestId";
constexpr const char* kJsonResultCode = "resultCode";
constexpr const char* kJsonModelName = "modelName";
constexpr const char* kJsonFriendlyName = "friendlyName";
constexpr const char* kJsonGeneration = "generation";
constexpr const char* kCmdNotifyRequestResult = "notifyRequestResult";

// Value of the "ve" TXT entry written by makeTxtRecord.
constexpr const char* kTxtRecordVersion = "1";
/// Bytes of "xx=" in front of a TXT value.
constexpr size_t kTxtKeyBytes = 3;
/// Renames tried in one go when the daemon already holds the name locally.
constexpr int kMaxLocalRenames = 32;

const char* trueFalse(bool value) noexcept {
    return value ? "true" : "false";
}

// For example, refusal("config.modelName_", 300) yields "setConfig argument invalid
// config.modelName_:300".
std::string refusal(const char* field, size_t length) {
    return fmt::format("setConfig argument invalid {}:{}", field, length);
}

}  // namespace

// With the defaults the name is "model name" (10 bytes), "-" and 32 zeros, 43 bytes in all, within
// kMaxInstanceNameBytes.
MdnsServer::Config::Config() {
    // In the body: the two fields are declared after the name.
    serviceName_ = modelName_ + "-" + deviceId;
}

// The weak_ptr does not keep the instance alive: once every owner has released it, lock() yields
// null and a new MdnsServerImpl is made. The mutex makes two first callers get the same object.
std::shared_ptr<MdnsServer> MdnsServer::getInstance() {
    static std::mutex mutex;
    static std::weak_ptr<MdnsServer> instance;
    std::lock_guard<std::mutex> lock(mutex);
    auto current = instance.lock();
    if (!current) {
        current = std::make_shared<MdnsServerImpl>();
        instance = current;
    }
    return current;
}

std::string MdnsServer::checkConfig(const Config& config) {
    // The "mn=" key counts against the 255-byte TXT entry, so 252 bytes is the real limit. A
    // 253-byte name gives 3+253 = 256 and is refused, although it is under kMaxNameBytes.
    if (config.modelName_.size() > kMaxNameBytes || kTxtKeyBytes + config.modelName_.size() > kMaxTxtEntryBytes) {
        return refusal("config.modelName_", config.modelName_.size());
    }
    if (config.friendlyName_.size() > kMaxNameBytes || kTxtKeyBytes + config.friendlyName_.size() > kMaxTxtEntryBytes) {
        return refusal("config.friendlyName_", config.friendlyName_.size());
    }
    // Only the length of the caller's serviceName_ is checked, because setConfig replaces it.
    if (config.serviceName_.size() > kMaxNameBytes) {
        return refusal("config.serviceName_", config.serviceName_.size());
    }
    // The instance name that setConfig will build.
    const size_t instance = config.modelName_.size() + 1 + config.deviceId.size();
    // A 10-byte model name and a 32-byte id give 10+1+32 = 43, which is accepted. A 31-byte model
    // name gives 64 and is refused, reported as config.serviceName_:64.
    if (instance > kMaxInstanceNameBytes) {
        return refusal("config.serviceName_", instance);
    }
    if (config.serviceType_.size() > kMaxNameBytes) {
        return refusal("config.serviceType_", config.serviceType_.size());
    }
    return std::string();
}

MdnsServerImpl::MdnsServerImpl() = default;

MdnsServerImpl::~MdnsServerImpl() {
    finish();
}

const MdnsServer::Config& MdnsServerImpl::getConfig() const {
    return config_;
}

bool MdnsServerImpl::verifyConfig(const Config& config) const {
    const std::string problem = checkConfig(config);
    if (!problem.empty()) {
        QLOG_CRITICAL("{}", problem);
        return false;
    }
    return true;
}

// Whatever serviceName_ the caller passes, the stored one is rebuilt from the model name and
// device id. The swap happens under the poll lock because poll-thread callbacks read config_.
bool MdnsServerImpl::setConfig(const Config& config) {
    if (!verifyConfig(config)) {
        return false;
    }
    Config next = config;
    next.serviceName_ = next.modelName_ + "-" + next.deviceId;
    {
        avahi::PollLock lock(poll_);
        config_ = std::move(next);
    }
    QLOG_TRACE("serviceName : {}", config_.serviceName_);
    return true;
}

// Entries mn, ca (as a decimal number), id, fn and ve. If the list cannot be made or any pair
// fails to add, an empty list is returned rather than a partial one.
avahi::StringList MdnsServerImpl::makeTxtRecord(const Config& config) {
    avahi::StringList txt = avahi::StringList::withText("mn=" + config.modelName_);
    if (!txt || !txt.addPair("ca", std::to_string(config.capability)) || !txt.addPair("id", config.deviceId) ||
        !txt.addPair("fn", config.friendlyName_) || !txt.addPair("ve", kTxtRecordVersion)) {
        return avahi::StringList();
    }
    return txt;
}

// ---- life cycle ------------------------------------------------------------

void MdnsServerImpl::start() {
    // life_mutex_ serializes start and finish, including the finish called by the destructor.
    std::lock_guard<std::mutex> lock(life_mutex_);
    QLOG_DEBUG("config.useDaemon_:{}", trueFalse(config_.useDaemon_));
    QLOG_DEBUG("config.autoStart_:{}", trueFalse(config_.autoStart_));
    if (state_ == kStateRunning) {
        QLOG_WARN("avahi already started");
        return;
    }
    // Once the service thread runs, state_ belongs to its handlers, so start changes nothing more.
    if (isStarted()) {
        return;  // the service thread owns the state now
    }
    // Without autoStart_ the state is left as it was and announcing waits for kMsgMdnsStartServer.
    // A failure here leaves kStateFailed, which procStartServer does not retry because it acts
    // only from off.
    if (config_.autoStart_) {
        if (ensureAvahi()) {
            state_ = kStateRunning;
        } else {
            QLOG_ERROR("avahi start failed.");
            state_ = kStateFailed;
        }
    }
    try {
        Service::start();
    } catch (...) {
        // No message thread: nothing could ever stop the announcement.
        if (state_ != kStateOff) {
            state_ = kStateOff;
            teardown();
        }
        throw;
    }
}

void MdnsServerImpl::finish() {
    std::lock_guard<std::mutex> lock(life_mutex_);
    Service::finish();
    // Teardown runs only when the state is not off, so a second finish, such as the one from the
    // destructor, does nothing more.
    if (state_ != kStateOff) {
        state_ = kStateOff;
        teardown();
    }
    QLOG_DEBUG("MdnsServerImpl::finish()");
}

bool MdnsServerImpl::ensureAvahi() {
    // avahiStarted_ is set only after startServer has fully succeeded and is cleared by teardown,
    // so a half-built poll is never reused.
    if (avahiStarted_) {
        return true;
    }
    return startServer();
}

bool MdnsServerImpl::startServer() {
    avahi::ThreadedPoll poll = avahi::ThreadedPoll::create();
    if (!poll) {
        QLOG_ERROR("avahi_threaded_poll_new() FAILED!");
        return false;
    }
    // The poll is stored before the lock is taken, so makeClient uses its API and teardown can
    // release it on any failure.
    poll_ = std::move(poll);
    bool made = false;
    bool started = false;
    {
        // The poll thread, once started, waits for the lock until the end of
        // this block.
        avahi::PollLock lock(poll_);
        // Every start begins from the configured name. Renames after collisions change only
        // registeredName_, never config_.
        registeredName_ = config_.serviceName_;
        made = makeClient();
        // The poll starts only once the client exists. Because the lock is still held, the
        // client's first callbacks wait until the block ends.
        started = made && poll_.start();
    }
    if (!made) {
        teardown();
        return false;
    }
    if (!started) {
        QLOG_ERROR("avahi_threaded_poll_start() FAILED!");
        teardown();
        return false;
    }
    avahiStarted_ = true;
    return true;
}

bool MdnsServerImpl::makeClient() {
    // A client that waits for a daemon that is not there (yet) rather than
    // failing: it registers when the daemon runs.
    ++clientGeneration_;
    int error = 0;
    client_ = avahi::Client::create(poll_.api(), AVAHI_CLIENT_NO_FAIL, &MdnsServerImpl::clientCallback, this, error);
    if (!client_) {
        QLOG_ERROR("avahi_client_new() FAILED: {}", avahi::errorText(error));
        return false;
    }
    return true;
}

// announced_ is cleared both first and last, because the poll thread can set it again until it has
// been joined.
void MdnsServerImpl::teardown() noexcept {
    announced_ = false;
    {
        avahi::PollLock lock(poll_);
        group_.reset();
        announceRetry_.reset();  // before the poll it belongs to
    }
    if (poll_) {
        poll_.stop();  // joins the poll thread: without the lock
        {
            // The client may have run again before the poll thread ended (a
            // host-name change, the daemon back) and made a new group: it
            // goes before the client that it belongs to.
            avahi::PollLock lock(poll_);
            group_.reset();
            announceRetry_.reset();
            client_.reset();
        }
        poll_.reset();
    }
    announced_ = false;
    // The retry delay goes back to its first value, so the next start retries from the beginning.
    announceRetryDelay_ = kAnnounceRetryFirst;
    avahiStarted_ = false;
}

// ---- messages ----------------------------------------------------------------

void MdnsServerImpl::handleMessage(uint32_t id, const Json& data) {
    switch (id) {
        case kMsgMdnsSetConfig:
            procSetConfig(data);
            break;
        case kMsgMdnsStartServer:
            procStartServer();
            break;
        case kMsgMdnsStopServer:
            procStopServer();
            break;
        case kMsgMdnsChangeFriendlyName:
            procChangeFriendlyName(data);
            break;
        case kMsgMdnsClientFailed:
            procClientFailed(data);
            break;
        default:
            QLOG_ERROR("[avahi handlMessage Error]unknown command:{}", id);
            break;
    }
}

// Names can change only while the state is off. An empty name keeps the current one, and a refused
// combination keeps the whole old configuration.
void MdnsServerImpl::procSetConfig(const Json& data) {
    const Json& packet = json::get(data, kJsonPacket);
    const std::string model_name = json::getString(packet, kJsonModelName);
    const std::string friendly_name = json::getString(packet, kJsonFriendlyName);
    QLOG_DEBUG("[procSetConfig()] modelName:{}", model_name);
    QLOG_DEBUG("[procSetConfig()] friendlyName:{}", friendly_name);
    if (state_ != kStateOff) {
        QLOG_ERROR("avahi server already started.");
        return;
    }
    Config next = config_;
    if (!model_name.empty()) {
        next.modelName_ = model_name;
    }
    if (!friendly_name.empty()) {
        next.friendlyName_ = friendly_name;
    }
    if (!setConfig(next)) {
        QLOG_ERROR("avahi setConfig failed.");
    }
}

void MdnsServerImpl::procStartServer() {
    if (state_ != kStateOff) {
        return;
    }
    // Only from off: a running or failed state ignores the message until a stop message resets it.
    state_ = ensureAvahi() ? kStateRunning : kStateFailed;
}

void MdnsServerImpl::procStopServer() {
    // This works from running and from failed alike, and returning to off lets a later start
    // message try again.
    if (state_ != kStateOff) {
        state_ = kStateOff;
        teardown();
    }
}

void MdnsServerImpl::procChangeFriendlyName(const Json& data) {
    const Json& packet = json::get(data, kJsonPacket);
    Config next = config_;
    // Unlike procSetConfig, an empty name is taken as given. While announcing, the stored
    // configuration changes here too.
    next.friendlyName_ = json::getString(packet, kJsonFriendlyName);
    int code = kMdnsResultSuccess;
    // A refused configuration answers 1096 and leaves the TXT record untouched. Otherwise the
    // answer is changeFriendlyName's code. The answer goes out in every case, with socketId 0 and
    // the request's requestId.
    if (!setConfig(next)) {
        QLOG_ERROR("avahi setConfig failed.");
        code = kMdnsResultConfigRefused;
    } else {
        code = changeFriendlyName();
    }
    Json result = Json::object();
    result[kJsonCommand] = kCmdNotifyRequestResult;
    result[kJsonResultCode] = code;
    result[kJsonRequestId] = json::getInt(packet, kJsonRequestId);
    Json envelope = Json::object();
    envelope[kJsonSocketId] = 0;
    envelope[kJsonPacket] = std::move(result);
    sendMessage(kServiceSpeaker, kMsgCommonSendPacket, std::move(envelope));
}

// Runs under the poll lock because the poll thread's callbacks use group_ as well. With no group
// or an empty one it answers 1098, and the new name is announced only when the group is filled
// again. The update targets registeredName_, which may be a renamed one.
int MdnsServerImpl::changeFriendlyName() {
    avahi::PollLock lock(poll_);
    if (!group_ || group_.isEmpty()) {
        return kMdnsResultNotAnnounced;
    }
    avahi::StringList txt = makeTxtRecord(config_);
    const int rc = group_.updateServiceTxt(registeredName_, config_.serviceType_, txt);
    if (rc < 0) {
        QLOG_ERROR(" avahi_entry_group_update_service_txt() FAILED : {}", rc);
        return kMdnsResultNotAnnounced;
    }
    return kMdnsResultSuccess;
}

void MdnsServerImpl::procClientFailed(const Json& data) {
    if (!avahiStarted_) {
        return;  // stopped since
    }
    avahi::PollLock lock(poll_);
    // The message comes from an earlier poll-thread callback, so by now the client it names may
    // already have been replaced or the service stopped.
    if (json::toInt(json::get(data, kJsonGeneration)) != static_cast<int64_t>(clientGeneration_)) {
        return;  // that client has been replaced already
    }
    announced_ = false;
    announceRetry_.disarm();  // the new client announces when it runs
    announceRetryDelay_ = kAnnounceRetryFirst;
    group_.reset();
    client_.reset();
    // The new client starts again from the configured name, dropping any earlier renames.
    registeredName_ = config_.serviceName_;
    if (makeClient()) {
        QLOG_INFO("avahi client made again; waiting for the daemon");
    }
}

// ---- Avahi callbacks -------------------------------------------------------------

void MdnsServerImpl::clientCallback(AvahiClient* client, AvahiClientState state, void* userdata) noexcept {
    // The function is noexcept, so an exception escaping the handler would terminate the process;
    // it is logged and dropped instead.
    try {
        static_cast<MdnsServerImpl*>(userdata)->onClientState(client, state);
    } catch (const std::exception& e) {
        QLOG_ERROR("avahi client callback failed: {}", e.what());
    } catch (...) {
        QLOG_ERROR("avahi client callback failed");
    }
}

void MdnsServerImpl::entryGroupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) noexcept {
    try {
        static_cast<MdnsServerImpl*>(userdata)->onEntryGroupState(group, state);
    } catch (const std::exception& e) {
        QLOG_ERROR("avahi entry group callback failed: {}", e.what());
    } catch (...) {
        QLOG_ERROR("avahi entry group callback failed");
    }
}

void MdnsServerImpl::announceRetryCallback(AvahiTimeout* /*timeout*/, void* userdata) noexcept {
    try {
        static_cast<MdnsServerImpl*>(userdata)->onAnnounceRetry();
    } catch (const std::exception& e) {
        QLOG_ERROR("avahi announce retry failed: {}", e.what());
    } catch (...) {
        QLOG_ERROR("avahi announce retry failed");
    }
}

// Called by Avahi on the poll thread. The handler changes only announced_, group_ and the retry
// timer, or posts a message.
void MdnsServerImpl::onClientState(AvahiClient* client, AvahiClientState state) {
    switch (state) {
        case AVAHI_CLIENT_S_REGISTERING:
            // The daemon registers its host name again: our records are
            // withdrawn and added again when it runs.
            announced_ = false;
            if (group_) {
                // Clearing keeps the group object, so createService reuses it and adds the records
                // again when the client runs.
                group_.clear();
            }
            break;
        case AVAHI_CLIENT_S_RUNNING:
            announceRetry_.disarm();  // announced here
            createService(client);
            break;
        case AVAHI_CLIENT_S_COLLISION:
            // The daemon picks another host name and registers it; the
            // service follows when it runs again.
            QLOG_ERROR(" avahiClientCallback() AVAHI_CLIENT_S_COLLISION/AVAHI_CLIENT_FAILURE");
            announced_ = false;
            break;
        case AVAHI_CLIENT_FAILURE:
            QLOG_ERROR(" avahiClientCallback() AVAHI_CLIENT_S_COLLISION/AVAHI_CLIENT_FAILURE");
            QLOG_ERROR("avahi client failed: {}", avahi::errorText(avahi_client_errno(client)));
            announced_ = false;
            // The client cannot be replaced from inside its own callback, so the failure goes to
            // the service thread together with the current generation.
            postToSelf(kMsgMdnsClientFailed, Json{{kJsonGeneration, clientGeneration_}});
            break;
        case AVAHI_CLIENT_CONNECTING:
            QLOG_INFO("avahi daemon not running: waiting for it");
            break;
        default:
            break;
    }
}

// Makes the group on first use and adds the records only while it is empty. A call that finds
// records already present just logs success. Callers other than onAnnounceRetry ignore the result.
bool MdnsServerImpl::createService(AvahiClient* client) {
    if (!group_) {
        group_ = avahi::EntryGroup::create(client, &MdnsServerImpl::entryGroupCallback, this);
        if (!group_) {
            QLOG_ERROR(" avahi_entry_group_new() FAILED");
            return false;
        }
    }
    if (group_.isEmpty()) {
        int rc = 0;
        for (int renames = 0;; ++renames) {
            avahi::StringList txt = makeTxtRecord(config_);
            rc = group_.addService(registeredName_, config_.serviceType_, config_.port, txt);
            // A name that this daemon holds already is refused at once.
            if (rc != AVAHI_ERR_COLLISION || renames == kMaxLocalRenames) {
                break;
            }
            takeAlternativeName();
        }
        if (rc < 0) {
            QLOG_ERROR(" avahi_entry_group_add_service() err_code : {}", rc);
            return false;
        }
        rc = group_.commit();
        if (rc < 0) {
            QLOG_ERROR(" avahi_entry_group_commit() err_code : {}", rc);
            return false;
        }
    }
    QLOG_DEBUG("avahi service started!");
    return true;
}

// The timer is made once and reused. Each arm uses the current delay, and the next one is doubled
// up to kAnnounceRetryMax. ESTABLISHED, a client failure and teardown each reset it to
// kAnnounceRetryFirst.
void MdnsServerImpl::scheduleAnnounceRetry() {
    if (!announceRetry_) {
        announceRetry_ = avahi::Timeout::create(poll_.api(), &MdnsServerImpl::announceRetryCallback, this);
        if (!announceRetry_) {
            QLOG_ERROR("avahi timeout_new() FAILED: the service stays unannounced");
            return;
        }
    }
    QLOG_WARN("announcing again in {} ms", announceRetryDelay_.count());
    announceRetry_.arm(announceRetryDelay_);
    announceRetryDelay_ = std::min(announceRetryDelay_ * 2, kAnnounceRetryMax);
}

void MdnsServerImpl::onAnnounceRetry() {
    // If the client is not running, its RUNNING state announces later. If it is running and
    // announcing fails, another retry is armed with the longer delay.
    if (!client_ || avahi_client_get_state(client_.get()) != AVAHI_CLIENT_S_RUNNING) {
        return;  // the client announces when it runs again
    }
    QLOG_INFO("announcing again: \"{}\"", registeredName_);
    if (!createService(client_.get())) {
        scheduleAnnounceRetry();
    }
}

void MdnsServerImpl::takeAlternativeName() {
    std::string next = avahi::alternativeServiceName(registeredName_);
    // When Avahi yields no alternative, the current name is kept and announced again under that
    // name.
    if (!next.empty()) {
        registeredName_ = std::move(next);
    }
    QLOG_WARN("service name collision: announcing as \"{}\"", registeredName_);
}

void MdnsServerImpl::onEntryGroupState(AvahiEntryGroup* group, AvahiEntryGroupState state) {
    // The group's first callbacks can arrive before EntryGroup::create has returned and group_ is
    // set, so they are ignored.
    if (group != group_.get()) {
        return;  // still inside its creation
    }
    switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            announced_ = true;
            announceRetryDelay_ = kAnnounceRetryFirst;
            QLOG_INFO("avahi service established: \"{}\"", registeredName_);
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            QLOG_ERROR(" entryGroupCallback() err_code : AVAHI_ENTRY_GROUP_COLLISION");
            announced_ = false;
            // The group is renamed, cleared and then filled again on the same client under the new
            // name.
            takeAlternativeName();
            group_.clear();
            createService(avahi_entry_group_get_client(group));
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            // The records are gone. When the daemon itself went away, the
            // client's failure makes a new client, which registers again when
            // the daemon is back; otherwise the group is made again here
            // after a pause.
            QLOG_ERROR(" entryGroupCallback() err_code : AVAHI_ENTRY_GROUP_FAILURE");
            announced_ = false;
            group_.clear();
            scheduleAnnounceRetry();
            break;
        default:
            break;
    }
}

// ---- diagnostics -------------------------------------------------------------------

std::string MdnsServerImpl::dump(const std::string& target) {
    // An empty target shows the same view as "state". Any other unknown target gets the error
    // text.
    if (target.empty() || target == "state") {
        return fmt::format("state       : {}\nannounced   : {}", state_.load(), announced_ ? 1 : 0);
    }
    if (target == "config") {
        return fmt::format(
            "useDaemon   : {}\nautoStart   : {}\nserviceName : {}\nserviceType : {}\nmodelName   : {}\n"
            "capability  : {}\nport        : {}\ndeviceId    : {}\nfriendlyName: {}",
            config_.useDaemon_ ? 1 : 0, config_.autoStart_ ? 1 : 0, config_.serviceName_, config_.serviceType_,
            config_.modelName_, config_.capability, config_.port, config_.deviceId, config_.friendlyName_);
    }
    return "no such target name. (" + target + ")";
}

}  // namespace quarn
