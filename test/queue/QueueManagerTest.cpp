// The "queue" service on the real message bus with recording probes for
// "playback", "clientcomm", "speaker" and "session", the app-supplied
// loader, and a loader that takes up additional items. What the service
// sends is read, in send order, from the bus trace.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "QueueServiceSupport.h"

namespace {

using namespace queuetest;
using quarn::Json;

using Step = std::function<void(QueueBus&)>;

// ---- states ----------------------------------------------------------------------------------------------

/// Socket 11 loads an app-fed queue around i6 (request 1); the counter is 2.
const Step kLoad = [](QueueBus& b) { b.load(11, 1, 6); };
/// ... and answers with i0..i11, both ends closed (request 2).
const Step kRespondClosed = [](QueueBus& b) { b.respond(11, 2, 0, 11, true, true); };
/// ... or with i2..i11, both ends open: i6 has 4 before and 5 after it.
const Step kRespondOpen = [](QueueBus& b) { b.respond(11, 2, 2, 11, false, false); };
/// next to i7 in an open window moves it: MOVING, counter 3.
const Step kNextToMove = [](QueueBus& b) { b.next(11, 3); };

// Each list is replayed on a fresh bus to reach a state; whatever those steps send is discarded
// before the event runs.
const std::vector<Step> kIdle = {};
const std::vector<Step> kLoading = {kLoad};
// Window i0..i11 around i6 with both ends closed.
const std::vector<Step> kLoaded = {kLoad, kRespondClosed};
// Same current item, but a window with both ends open, so stepping from i6 moves the window.
const std::vector<Step> kLoadedOpen = {kLoad, kRespondOpen};
const std::vector<Step> kMoving = {kLoad, kRespondOpen, kNextToMove};
// The current item is i11, the last of a closed window, so next is answered 0 with no setMedia.
const std::vector<Step> kAtTheEnd = {[](QueueBus& b) { b.load(11, 1, 11); }, kRespondClosed};
/// The "mix" loader takes up items after the last one: LOADING_ADDITIONAL.
const std::vector<Step> kAdditional = {[](QueueBus& b) { b.sessionState(2, "mix"); },
                                       [](QueueBus& b) { b.load(11, 1, 11); }, kRespondClosed,
                                       [](QueueBus& b) { b.next(11, 3); }};

// Payload of a queue-server error notification. The cases use action 1 with 401 (a refusal) and
// action 0 with 404.
Json serverError(int action, int status, const char* body) {
    return Json{{"recovery_action", action}, {"status_code", status}, {"response_message", body}};
}

// `before` builds the state and `event` is the message under test; `expected` is every message the
// event sends, in send order.
struct Case {
    const char* name;
    std::vector<Step> before;
    Step event;
    std::vector<Sent> expected;
};

// Each case gets its own QueueBus and LogCapture, so no state or log carries over between cases.
TEST(QueueManager, EveryStateAndMessageSendsExactlyThis) {
    // The content server info carries a secret; `contentServerTrace` is how it must appear in the
    // trace, with authInfo masked as "***".
    const Json contentServer{{"serverUrl", "https://c"}, {"authInfo", {{"headerAuth", "Bearer SECRET1"}}}};
    const Json contentServerTrace{{"serverUrl", "https://c"}, {"authInfo", "***"}};
    // Not an http(s) URL: nothing is requested and the load fails at once.
    const Json queueServer{{"serverUrl", "ftp://q"}, {"authInfo", {{"headerAuth", "Bearer SECRET2"}}}};
    // Expected after a failed server load: error code 1011 to the app.
    const Sent serverUnreachable{"clientcomm", kSend,
                                 Json{{"packet", {{"command", "notifyQueueServerError"}, {"errorCode", 1011}}}}};
    // The status answer goes to the socket that asked (12).
    const Sent status{"playback", kStatus, Json{{"socketId", 12}}};
    const Sent stop = toPlayback(kStop);
    const Sent reset = toPlayback(kReset);

    const Case cases[] = {
        // IDLE
        {"IDLE load", kIdle,
         [&](QueueBus& b) {
             // The expected messages show maxBeforeSize 25 coming back as 20 while maxAfterSize 3
             // is kept. Position 5000 is passed into setMedia, and autoplay adds a play command
             // after it.
             b.load(11, 1, 6, {{"repeatMode", "ALL"}, {"shuffled", true}, {"maxBeforeSize", 25}, {"maxAfterSize", 3}},
                    {{"position", 5000}, {"autoplay", true}, {"contentServerInfo", contentServer}});
         },
         {reset, toPlayback(kServerInfo, contentServerTrace), setMedia(true, 2, appItem(6), false, 5000),
          toPlayback(kPlay, {{"packet", {{"command", "play"}}}}), queueChanged(queueInfo("q", "ALL", true, 20, 3)),
          speakerMode("ALL", true), requestItems(11, "i6", 20, 3)}},
        {"IDLE load with window sizes -1 and 0, repeat in lower case", kIdle,
         [](QueueBus& b) { b.load(11, 1, 6, {{"repeatMode", "all"}, {"maxBeforeSize", -1}, {"maxAfterSize", 0}}); },
         {reset, setMedia(true, 2, appItem(6), false), queueChanged(queueInfo("q", "OFF", false, 20, 0)),
          speakerMode(), requestItems(11, "i6", 20, 0)}},
        {"IDLE load of a server queue at an ftp URL fails at once", kIdle,
         [&](QueueBus& b) { b.load(11, 1, 6, Json::object(), {{"queueServerInfo", queueServer}}); },
         {reset, setMedia(true, 2, appItem(6), false), queueChanged(), speakerMode(), reset, answer(11, 1, 1003),
          serverUnreachable}},
        {"IDLE loadMedia", kIdle, [](QueueBus& b) { b.command(quarn::kMsgQueueLoadMedia, "loadMedia", 11, 4); }, {}},
        {"IDLE next", kIdle, [](QueueBus& b) { b.next(11, 5); }, {answer(11, 5, 1002)}},
        {"IDLE previous from the controller", kIdle, [](QueueBus& b) { b.previous(0, 5); }, {answer(0, 5, 1002)}},
        {"IDLE select", kIdle, [](QueueBus& b) { b.select(11, 5, 3); }, {answer(11, 5, 1002)}},
        {"IDLE refresh", kIdle, [](QueueBus& b) { b.command(quarn::kMsgQueueRefreshQueue, "refreshQueue", 11, 5); },
         {answer(11, 5, 1002)}},
        {"IDLE setRepeatMode", kIdle,
         [](QueueBus& b) {
             b.command(quarn::kMsgQueueSetRepeatMode, "setRepeatMode", 0, 5, {{"repeatMode", "ALL"}});
         },
         {answer(0, 5, 1002)}},
        {"IDLE setShuffle", kIdle,
         [](QueueBus& b) { b.command(quarn::kMsgQueueSetShuffle, "setShuffle", 0, 5, {{"shuffle", true}}); },
         {answer(0, 5, 1002)}},
        {"IDLE updateServerInfo", kIdle,
         [&](QueueBus& b) {
             b.command(quarn::kMsgQueueUpdateServerInfo, "updateServerInfo", 11, 5,
                       {{"contentServerInfo", contentServer}});
         },
         {answer(11, 5, 1002)}},
        {"IDLE respondQueueItems", kIdle, [](QueueBus& b) { b.respond(11, 5, 0, 1, true, true, 1); },
         {answer(11, 5, 1002)}},
        {"IDLE status request", kIdle,
         [](QueueBus& b) { b.send(*b.session, kStatus, Json{{"socketId", 12}}); }, {status}},
        {"IDLE media ended", kIdle, [](QueueBus& b) { b.mediaEnded(0, false); }, {}},
        {"IDLE loaded notification", kIdle,
         [](QueueBus& b) { b.send(*b.session, quarn::kMsgQueueNotifyLoaded, Json{{"queueId", "q"}}); }, {}},
        {"IDLE reset", kIdle, [](QueueBus& b) { b.reset(); }, {reset}},

        // LOADING
        {"LOADING respondQueueItems", kLoading, kRespondClosed, {answer(11, 2, 0), answer(11, 1, 0)}},
        {"LOADING respondQueueItems with a stale id", kLoading,
         [](QueueBus& b) { b.respond(11, 2, 0, 11, true, true, b.lastQueueRequestId() - 1); }, {answer(11, 2, 1004)}},
        {"LOADING respondQueueItems from another app", kLoading,
         [](QueueBus& b) { b.respond(12, 2, 0, 11, true, true); }, {answer(12, 2, 1004)}},
        {"LOADING next", kLoading, [](QueueBus& b) { b.next(11, 5); }, {stop}},
        {"LOADING previous", kLoading, [](QueueBus& b) { b.previous(11, 5); }, {stop}},
        {"LOADING media ended", kLoading, [](QueueBus& b) { b.mediaEnded(2, false); }, {}},
        {"LOADING second load", kLoading, [](QueueBus& b) { b.load(12, 7, 3); },
         {reset, answer(11, 1, 1004), setMedia(true, 4, appItem(3), false), queueChanged(), speakerMode(),
          requestItems(12, "i3")}},
        {"LOADING refresh", kLoading,
         [](QueueBus& b) { b.command(quarn::kMsgQueueRefreshQueue, "refreshQueue", 12, 8); },
         {answer(11, 1, 1003), itemsChanged("REFRESH_REQUESTED", queueInfo(), 12), requestItems(12, "i6")}},
        {"LOADING setRepeatMode", kLoading,
         [](QueueBus& b) {
             b.command(quarn::kMsgQueueSetRepeatMode, "setRepeatMode", 12, 9, {{"repeatMode", "ONE"}});
         },
         {answer(11, 1, 1003), requestItems(12, "i6")}},
        {"LOADING select", kLoading, [](QueueBus& b) { b.select(12, 9, 9); },
         {setMedia(true, 3, appItem(9), false), answer(11, 1, 1003), requestItems(12, "i9")}},
        {"LOADING status request", kLoading,
         [](QueueBus& b) { b.send(*b.session, kStatus, Json{{"socketId", 12}}); }, {queueChanged(), status}},
        {"LOADING reset with held requests", {kLoad, [](QueueBus& b) { b.next(11, 5); }},
         [](QueueBus& b) { b.reset(); }, {reset, answer(11, 1, 1003), answer(11, 5, 1002)}},
        // The loader waits for the app's items: an error now is of an earlier
        // request (ServerQueue covers the errors of the load itself).
        {"LOADING queue-server refusal while the loader is busy", kLoading,
         [](QueueBus& b) { b.send(*b.session, quarn::kMsgQueueNotifyServerError, serverError(1, 401, "B")); }, {}},
        {"LOADING queue-server error while the loader is busy", kLoading,
         [](QueueBus& b) { b.send(*b.session, quarn::kMsgQueueNotifyServerError, serverError(0, 404, "gone")); },
         {}},

        // LOADED
        {"LOADED next", kLoaded, [](QueueBus& b) { b.next(11, 5); },
         {setMedia(true, 3, mediaInfo(7), false), answer(11, 5, 0)}},
        {"LOADED previous from the controller", kLoaded, [](QueueBus& b) { b.previous(0, 5); },
         {setMedia(true, 3, mediaInfo(5), false), answer(0, 5, 0)}},
        {"LOADED next at the end of the queue", kAtTheEnd, [](QueueBus& b) { b.next(11, 5); }, {answer(11, 5, 0)}},
        {"LOADED next moves an open window", kLoadedOpen, [](QueueBus& b) { b.next(11, 5); },
         {setMedia(true, 3, mediaInfo(7), false), requestItems(0, "i7"), answer(11, 5, 0)}},
        {"LOADED previous moves an open window", kLoadedOpen, [](QueueBus& b) { b.previous(11, 5); },
         {setMedia(true, 3, mediaInfo(5), false), requestItems(0, "i5"), answer(11, 5, 0)}},
        {"LOADED playback's next", kLoaded, [](QueueBus& b) { b.playbackNext(2); },
         {setMedia(true, 3, mediaInfo(7), false), answer(0, 0, 0)}},
        {"LOADED playback's stale next", kLoaded, [](QueueBus& b) { b.playbackNext(1); }, {}},
        {"LOADED media ended", kLoaded, [](QueueBus& b) { b.mediaEnded(2, false); },
         {setMedia(true, 3, mediaInfo(7), true)}},
        {"LOADED media ended, next already playing", kLoaded, [](QueueBus& b) { b.mediaEnded(2, true); }, {}},
        {"LOADED stale media ended", kLoaded, [](QueueBus& b) { b.mediaEnded(1, false); }, {}},
        {"LOADED stale and newer media ended", kLoaded, [](QueueBus& b) { b.mediaEnded(3, false); }, {}},
        {"LOADED request next media", kLoaded, [](QueueBus& b) { b.requestNext(2); },
         {setNextMedia(2, mediaInfo(7))}},
        {"LOADED select inside the window", kLoaded, [](QueueBus& b) { b.select(11, 6, 8); },
         {setMedia(true, 3, appItem(8), false), answer(11, 6, 0)}},
        {"LOADED select outside the window", kLoaded, [](QueueBus& b) { b.select(11, 6, 40); },
         {setMedia(true, 3, appItem(40), false), requestItems(11, "i40")}},
        {"LOADED refresh", kLoaded,
         [](QueueBus& b) { b.command(quarn::kMsgQueueRefreshQueue, "refreshQueue", 12, 8); },
         {itemsChanged("REFRESH_REQUESTED", queueInfo(), 12), requestItems(12, "i6")}},
        {"LOADED setRepeatMode unchanged", kLoaded,
         [](QueueBus& b) {
             b.command(quarn::kMsgQueueSetRepeatMode, "setRepeatMode", 11, 9, {{"repeatMode", "one"}});
         },
         {answer(11, 9, 0)}},
        {"LOADED setShuffle", kLoaded,
         [](QueueBus& b) { b.command(quarn::kMsgQueueSetShuffle, "setShuffle", 11, 9, {{"shuffle", true}}); },
         {requestItems(11, "i6")}},
        {"LOADED respondQueueItems", kLoaded, [](QueueBus& b) { b.respond(11, 9, 0, 1, true, true); },
         {answer(11, 9, 1002)}},
        {"LOADED updateServerInfo", kLoaded,
         [&](QueueBus& b) {
             b.command(quarn::kMsgQueueUpdateServerInfo, "updateServerInfo", 11, 9,
                       {{"contentServerInfo", contentServer}});
         },
         {toPlayback(kServerInfo, contentServerTrace), answer(11, 9, 0)}},
        {"LOADED status request", kLoaded,
         [](QueueBus& b) { b.send(*b.session, kStatus, Json{{"socketId", 12}}); }, {queueChanged(), status}},
        {"LOADED reset", kLoaded, [](QueueBus& b) { b.reset(); }, {reset}},
        {"LOADED after the session ended: next refused", {kLoad, kRespondClosed, [](QueueBus& b) {
                                                               b.sessionState(0);
                                                           }},
         [](QueueBus& b) { b.next(11, 5); }, {answer(11, 5, 1002)}},
        {"LOADED queue-server error", kLoaded,
         [](QueueBus& b) { b.send(*b.session, quarn::kMsgQueueNotifyServerError, serverError(0, 404, "gone")); },
         {reset,
          {"clientcomm", kSend,
           Json{{"packet",
                 {{"command", "notifyQueueServerError"},
                  {"errorCode", 1012},
                  {"details", {{"subCode", 404}, {"description", "gone"}}}}}}}}},
        {"LOADED unknown reason", kLoaded,
         [](QueueBus& b) { b.send(*b.session, quarn::kMsgQueueNotifyQueueItemsChanged, Json{{"reason", 9}}); }, {}},
        {"LOADED item deleted", kLoaded,
         [](QueueBus& b) { b.send(*b.session, quarn::kMsgQueueNotifyQueueItemsChanged, Json{{"reason", 2}}); },
         {itemsChanged("ITEM_DELETED")}},

        // MOVING: i7 plays, i8..i11 follow in the active window, the successor is loading.
        {"MOVING next restarts the move", kMoving, [](QueueBus& b) { b.next(11, 5); },
         {setMedia(false, 4, mediaInfo(8), false), requestItems(0, "i8"), answer(11, 5, 0)}},
        {"MOVING previous restarts the move", kMoving, [](QueueBus& b) { b.previous(0, 5); },
         {setMedia(false, 4, mediaInfo(6), false), requestItems(0, "i6"), answer(0, 5, 0)}},
        {"MOVING media ended with the successor unloaded", kMoving, [](QueueBus& b) { b.mediaEnded(3, false); }, {}},
        {"MOVING request next media with the successor unloaded", kMoving, [](QueueBus& b) { b.requestNext(3); },
         {}},
        {"MOVING respondQueueItems", kMoving, [](QueueBus& b) { b.respond(11, 7, 0, 30, true, true); },
         {answer(11, 7, 0)}},
        {"MOVING select inside the window", kMoving, [](QueueBus& b) { b.select(11, 6, 9); },
         {setMedia(true, 4, appItem(9), false), answer(11, 6, 0), requestItems(0, "i9")}},
        {"MOVING refresh", kMoving,
         [](QueueBus& b) { b.command(quarn::kMsgQueueRefreshQueue, "refreshQueue", 12, 8); },
         {itemsChanged("REFRESH_REQUESTED", queueInfo(), 12), requestItems(12, "i7")}},
        {"MOVING status request", kMoving,
         [](QueueBus& b) { b.send(*b.session, kStatus, Json{{"socketId", 12}}); }, {queueChanged(), status}},

        // LOADING_ADDITIONAL
        {"ADDITIONAL previous", kAdditional, [](QueueBus& b) { b.previous(11, 5); }, {answer(11, 5, 1002)}},
        {"ADDITIONAL next", kAdditional, [](QueueBus& b) { b.next(11, 5); }, {stop}},
        {"ADDITIONAL setRepeatMode", kAdditional,
         [](QueueBus& b) {
             b.command(quarn::kMsgQueueSetRepeatMode, "setRepeatMode", 11, 5, {{"repeatMode", "ALL"}});
         },
         {answer(11, 5, 1002)}},
        {"ADDITIONAL setShuffle", kAdditional,
         [](QueueBus& b) { b.command(quarn::kMsgQueueSetShuffle, "setShuffle", 11, 5, {{"shuffle", true}}); },
         {answer(11, 5, 1002)}},
        {"ADDITIONAL refresh", kAdditional,
         [](QueueBus& b) { b.command(quarn::kMsgQueueRefreshQueue, "refreshQueue", 11, 5); }, {answer(11, 5, 1002)}},
        {"ADDITIONAL status request", kAdditional,
         [](QueueBus& b) { b.send(*b.session, kStatus, Json{{"socketId", 12}}); }, {queueChanged(), status}},
        {"ADDITIONAL items loaded: the answered next is not answered again", kAdditional,
         [](QueueBus& b) {
             // The next that started the additional load was answered then, so the load finishing
             // sends nothing.
             b.mix->reportLoaded();
             b.settle();
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log;
        QueueBus bus(log);
        for (const auto& step : c.before) {
            step(bus);
        }
        // Drops what the `before` steps sent, so only the event's messages are compared.
        bus.takeSent();
        c.event(bus);
        EXPECT_EQ(bus.takeSent(), c.expected);
    }
}

// A load, next, previous and media ended are pending when the service is finished and started
// again. Neither case's expected output answers them (no 1003 or 1002), unlike the reset in
// "LOADING reset with held requests".
TEST(QueueManager, RequestsHeldAtAFinishAreNeverAnswered) {
    const Case cases[] = {
        {"a new load",
         {},
         [](QueueBus& b) { b.load(12, 3, 2); },
         {toPlayback(kReset), setMedia(true, 4, appItem(2), false), queueChanged(), speakerMode(),
          requestItems(12, "i2")}},
        {"a reset", {}, [](QueueBus& b) { b.reset(); }, {toPlayback(kReset)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log;
        QueueBus bus(log);
        bus.load(11, 1, 6);
        bus.next(11, 5);
        bus.previous(0, 6);
        bus.mediaEnded(2, false);
        bus.queue->finish();
        bus.queue->start();
        bus.takeSent();
        c.event(bus);
        EXPECT_EQ(bus.takeSent(), c.expected);
    }
}

class QueueFlow : public ::testing::Test {
protected:
    // First line of the "state" dump, e.g. "state             : LOADED \n", is what the flow tests
    // match.
    std::string state() { return bus.manager->dump("queue", "state"); }

    testsupport::LogCapture log;  // first: outlives every thread
    QueueBus bus{log};
};

// Each held next is answered 0 in arrival order after the load. Only one setMedia follows, for i9
// (i6 plus three) with counter 5. The kept request for the next media carried counter 2, which is
// stale by then, so no setNextMedia is sent.
TEST_F(QueueFlow, ThreeNextDuringALoadBecomeOneSetMedia) {
    bus.load(11, 1, 6);
    bus.next(11, 5);
    bus.next(0, 6);
    bus.next(11, 7);
    bus.requestNext(2);  // the counter has not moved yet: kept
    bus.requestNext(1);  // stale: dropped at once
    bus.takeSent();
    bus.respond(11, 2, 0, 11, true, true);
    EXPECT_EQ(bus.takeSent(), (std::vector<Sent>{answer(11, 2, 0), answer(11, 1, 0), answer(11, 5, 0), answer(0, 6, 0),
                                                 answer(11, 7, 0), setMedia(false, 5, mediaInfo(9), false)}));
}

// 256 waiting messages fill the queue. The 257th next and previous are only stopped and refused
// with 1002, while media ended and the request for the next media are dropped without a reply.
TEST_F(QueueFlow, AtMost256MessagesWaitForALoad) {
    bus.load(11, 1, 6);
    for (int i = 0; i < 256; ++i) {
        bus.clientcomm->sendMessage("queue", i % 2 == 0 ? quarn::kMsgQueueNext : quarn::kMsgQueuePrevious,
                                    envelope(11, {{"requestId", 100 + i}}));
    }
    bus.settle();
    bus.takeSent();
    // Past that, previous and next are refused at once, the others dropped.
    bus.next(11, 5);
    bus.previous(0, 6);
    bus.mediaEnded(2, false);
    bus.requestNext(2);
    EXPECT_EQ(bus.takeSent(),
              (std::vector<Sent>{toPlayback(kStop), answer(11, 5, 1002), toPlayback(kStop), answer(0, 6, 1002)}));
    bus.respond(11, 2, 0, 11, true, true);
    EXPECT_TRUE(log.contains("pending message start:256"));
    std::vector<Sent> expected{answer(11, 2, 0), answer(11, 1, 0)};
    for (int i = 0; i < 256; ++i) {
        expected.push_back(answer(11, 100 + i, 0));
    }
    // 128 nexts and 128 previouses cancel out, so i6 plays again, with the counter raised once per
    // replayed step: 2 + 256.
    expected.push_back(setMedia(false, 2 + 256, mediaInfo(6), false));
    EXPECT_EQ(bus.takeSent(), expected);
}

// The request for the next media made during the load is replayed once the window arrives and gets
// i7.
TEST_F(QueueFlow, ADeferredRequestForTheNextMediaIsReplayed) {
    bus.load(11, 1, 6);
    bus.requestNext(2);
    bus.takeSent();
    bus.respond(11, 2, 0, 11, true, true);
    EXPECT_EQ(bus.takeSent(), (std::vector<Sent>{answer(11, 2, 0), answer(11, 1, 0), setNextMedia(2, mediaInfo(7))}));
    // Playback goes on with it and asks again: the window has moved on too.
    bus.mediaEnded(2, true);
    bus.requestNext(2);
    // The counter stays 2 because the earlier media ended said the next was already playing; only
    // the window position moved from i6 to i7.
    EXPECT_EQ(bus.takeSent(), (std::vector<Sent>{setNextMedia(2, mediaInfo(8))}));
}

TEST_F(QueueFlow, StepsDuringAMoveAreKeptAndStaleNumbersDropped) {
    for (const auto& step : kMoving) {
        step(bus);
    }
    // Id of the move request around i7; answering with it after the move restarts must be refused.
    const int64_t firstMove = bus.lastQueueRequestId();
    bus.mediaEnded(3, false);  // the successor is not loaded: deferred
    bus.takeSent();
    bus.next(11, 5);  // i8 plays at once; the move restarts around it
    EXPECT_EQ(bus.takeSent(),
              (std::vector<Sent>{setMedia(false, 4, mediaInfo(8), false), requestItems(0, "i8"), answer(11, 5, 0)}));
    bus.respond(11, 6, 0, 30, true, true, firstMove);  // the abandoned window
    EXPECT_EQ(bus.takeSent(), (std::vector<Sent>{answer(11, 6, 1004)}));
    bus.respond(11, 7, 0, 30, true, true);
    // The deferred media ended carries the number of i7: dropped on replay.
    EXPECT_TRUE(log.contains("media_seq_no:4 seq_no:3"));
    EXPECT_EQ(bus.takeSent(), (std::vector<Sent>{answer(11, 7, 0)}));
    EXPECT_EQ(state().rfind("state             : LOADED \n", 0), 0u);
    EXPECT_NE(state().find("  current itemId  : i8\n"), std::string::npos);
    bus.mediaEnded(4, false);
    EXPECT_EQ(bus.takeSent(), (std::vector<Sent>{setMedia(true, 5, mediaInfo(9), true)}));
}

// Media ended and the request for the next media both carry counter 3. After the window arrives,
// only one setMedia for i8 is sent, and its last flag shows it came from a media end.
TEST_F(QueueFlow, MediaEndedDuringAMoveIsReplayedOnTheLoadedWindow) {
    for (const auto& step : kMoving) {
        step(bus);
    }
    bus.mediaEnded(3, false);
    bus.requestNext(3);
    bus.takeSent();
    bus.respond(11, 7, 0, 30, true, true);
    EXPECT_EQ(bus.takeSent(), (std::vector<Sent>{answer(11, 7, 0), setMedia(false, 4, mediaInfo(8), true)}));
}

TEST_F(QueueFlow, AWindowThatStillLacksTheItemIsNotMovedAgain) {
    // The app sends nothing after the current item and leaves the end open.
    bus.load(11, 1, 6, {{"maxAfterSize", 0}});
    bus.respond(11, 2, 6, 6, true, false);
    bus.takeSent();
    bus.next(11, 5);  // report 2: stop, move, answered now
    EXPECT_EQ(bus.takeSent(), (std::vector<Sent>{toPlayback(kStop), requestItems(0, "i6", 20, 0), answer(11, 5, 0)}));
    bus.respond(11, 3, 6, 6, true, false);
    EXPECT_EQ(bus.takeSent(), (std::vector<Sent>{answer(11, 3, 0)}));
    // A report repeated on a window that still lacks the item triggers one more move and is then
    // dropped instead of looping.
    bus.mediaEnded(2, false);  // report 2 again: one move, then dropped
    EXPECT_EQ(bus.takeSent(), (std::vector<Sent>{requestItems(0, "i6", 20, 0)}));
    bus.respond(11, 4, 6, 6, true, false);
    EXPECT_EQ(bus.takeSent(), (std::vector<Sent>{answer(11, 4, 0)}));
    EXPECT_EQ(state().rfind("state             : LOADED \n", 0), 0u);

    // A previous deferred during a move on a window that has nothing before
    // the current item is answered 1001 once that window is loaded.
    bus.load(11, 1, 6, {{"maxBeforeSize", 0}});
    bus.respond(11, 2, 6, 9, false, true);
    bus.next(11, 3);  // i7: 2 after, the end is closed; i7 has 1 before, the beginning open: no move
    bus.takeSent();
    bus.previous(11, 4);  // i6, 0 before and open: report 1, a move
    bus.previous(11, 5);  // report 2: deferred until the move
    EXPECT_EQ(bus.takeSent(), (std::vector<Sent>{setMedia(true, 6, mediaInfo(6), false), requestItems(0, "i6", 0, 20),
                                                 answer(11, 4, 0), toPlayback(kStop)}));
    bus.respond(11, 6, 6, 9, false, true);
    EXPECT_EQ(bus.takeSent(), (std::vector<Sent>{answer(11, 6, 0), answer(11, 5, 1001)}));
}

// i3 lies inside the window already loaded, so it plays at once and the state goes back to LOADED
// without waiting for the move.
TEST_F(QueueFlow, SelectionDuringAMoveReportingZeroEndsLoaded) {
    bus.load(11, 1, 6);
    bus.respond(11, 2, 0, 11, true, false);
    bus.next(11, 3);  // i7, 4 after and the end open: a move
    ASSERT_EQ(state().rfind("state             : MOVING \n", 0), 0u);
    bus.takeSent();
    bus.select(11, 4, 3);
    EXPECT_EQ(bus.takeSent(), (std::vector<Sent>{setMedia(true, 4, appItem(3), false), answer(11, 4, 0)}));
    EXPECT_EQ(state().rfind("state             : LOADED \n", 0), 0u);
    // Counter 4 from the select: the media end moves on to i4.
    bus.mediaEnded(4, false);
    EXPECT_EQ(bus.takeSent(), (std::vector<Sent>{setMedia(true, 5, mediaInfo(4), true)}));
}

TEST_F(QueueFlow, AdditionalItemsReplayTheStepsHeldMeanwhile) {
    for (const auto& step : kAdditional) {
        step(bus);
    }
    // One request to the mix loader for additional items.
    EXPECT_EQ(bus.mix->asked(), 1);
    bus.next(11, 5);  // held, not answered yet
    bus.takeSent();
    bus.mix->reportLoaded();
    bus.settle();
    // The first next was answered when it was held; the second one now.
    EXPECT_EQ(bus.takeSent(), (std::vector<Sent>{answer(11, 5, 1001)}));
    EXPECT_EQ(state().rfind("state             : LOADED \n", 0), 0u);
}

// The repeat and shuffle changes are confirmed only when the requested items arrive: itemsChanged,
// speakerMode and then the answer to the command, in that order.
TEST_F(QueueFlow, AnAppFedRepeatChangeIsConfirmedWhenItsItemsArrive) {
    bus.load(11, 1, 6);
    bus.respond(11, 2, 0, 11, true, true);
    bus.takeSent();
    bus.command(quarn::kMsgQueueSetRepeatMode, "setRepeatMode", 0, 9, {{"repeatMode", "ALL"}});
    EXPECT_EQ(bus.takeSent(), (std::vector<Sent>{requestItems(0, "i6")}));
    bus.respond(11, 10, 0, 11, true, true);
    EXPECT_EQ(bus.takeSent(),
              (std::vector<Sent>{answer(11, 10, 0), itemsChanged("REPEAT_MODE_CHANGED", queueInfo("q", "ALL")),
                                 speakerMode("ALL"), answer(0, 9, 0)}));
    bus.command(quarn::kMsgQueueSetShuffle, "setShuffle", 11, 11, {{"shuffle", true}});
    bus.respond(11, 12, 0, 11, true, true);
    // The item request for setShuffle and its confirmation are read together, because no takeSent
    // runs between the command and the respond.
    EXPECT_EQ(bus.takeSent(), (std::vector<Sent>{requestItems(11, "i6"), answer(11, 12, 0),
                                                 itemsChanged("SHUFFLE_CHANGED", queueInfo("q", "ALL", true)),
                                                 speakerMode("ALL", true), answer(11, 11, 0)}));
}

// The reset after a session end answers the pending load 1003 and the held next 1002.
TEST_F(QueueFlow, SessionEndThenResetThenANewLoad) {
    bus.load(11, 1, 6);
    bus.next(11, 5);
    bus.sessionState(0);
    bus.takeSent();
    bus.reset();
    EXPECT_EQ(bus.takeSent(), (std::vector<Sent>{toPlayback(kReset), answer(11, 1, 1003), answer(11, 5, 1002)}));
    // A loaded notification posted before the reset is ignored.
    bus.send(*bus.session, quarn::kMsgQueueNotifyLoaded, Json{{"queueId", "q"}});
    EXPECT_TRUE(bus.takeSent().empty());
    EXPECT_EQ(state(), "state             : IDLE \nNo queue information for IDLE state. \n");
    // No session has chosen a loader: the default loader serves the load.
    bus.load(12, 3, 2);
    EXPECT_EQ(bus.takeSent(), (std::vector<Sent>{toPlayback(kReset), setMedia(true, 4, appItem(2), false),
                                                 queueChanged(), speakerMode(), requestItems(12, "i2")}));
}

// After a token expiry, new content server info hands the current item i6 over again with counter
// 2 unchanged. For the next media it is handed over with setNextMedia i7 instead.
TEST_F(QueueFlow, ExpiredContentTokenHandsTheMediaOverAgain) {
    bus.load(11, 1, 6);
    bus.respond(11, 2, 0, 11, true, true);
    bus.send(*bus.playback, quarn::kMsgQueueNotifyTokenExpired, Json{{"isNextMedia", false}});
    bus.takeSent();
    const Json content{{"serverUrl", "https://c"}};
    bus.command(quarn::kMsgQueueUpdateServerInfo, "updateServerInfo", 11, 3, {{"contentServerInfo", content}});
    // This server info has no authInfo, so the trace shows it unmasked and equal to what was sent.
    EXPECT_EQ(bus.takeSent(), (std::vector<Sent>{toPlayback(kServerInfo, content),
                                                 setMedia(false, 2, mediaInfo(6), false), answer(11, 3, 0)}));
    bus.send(*bus.playback, quarn::kMsgQueueNotifyTokenExpired, Json{{"isNextMedia", true}});
    bus.command(quarn::kMsgQueueUpdateServerInfo, "updateServerInfo", 11, 4, {{"contentServerInfo", content}});
    EXPECT_EQ(bus.takeSent(),
              (std::vector<Sent>{toPlayback(kServerInfo, content), setNextMedia(2, mediaInfo(7)), answer(11, 4, 0)}));
}

// Checks that the dumps, debug answers and every log record mask each secret of a nested server
// info (header auth, OAuth tokens, Authorization header lines), while other header lines stay
// readable.
TEST_F(QueueFlow, DumpsAndDebugAnswersShowNoSecret) {
    EXPECT_EQ(state(), "state             : IDLE \nNo queue information for IDLE state. \n");
    EXPECT_EQ(bus.manager->dump("queue", "config"), "disableWebSecurity_: 0\n");
    EXPECT_EQ(bus.manager->debug("queue", "nothing", {"nothing"}), "Invalid target");
    EXPECT_EQ(bus.manager->debug("queue", "queueapi", {"queueapi", "getqueue"}), "Invalid State...Not load queue.");
    EXPECT_EQ(bus.manager->debug("queue", "serverdelay", {"serverdelay", "x1"}), "Invalid string. param=x1");
    EXPECT_EQ(bus.manager->debug("queue", "servererr", {"servererr"}), "too few args");
    EXPECT_EQ(
        bus.manager->debug("queue", "servererr", {"servererr", "401"}),
        R"(HttpResponse set successfully. code=401, body={"error":"expired_token","error_description":"Token is expired"})");

    bus.load(11, 1, 6, {{"repeatMode", "ONE"}});
    EXPECT_EQ(state().substr(0, 40), "state             : LOADING \nqueueInfo \n");
    // No window exists before the items arrive.
    EXPECT_EQ(bus.manager->dump("queue", "window"), "Acquisition failed. Because there is no instance \n");
    bus.respond(11, 2, 5, 7, true, true);
    EXPECT_EQ(state().substr(0, 39), "state             : LOADED \nqueueInfo \n");
    EXPECT_NE(bus.manager->dump("queue", "window").find("itemlist : 3 <<-- Current Item -->>\n"), std::string::npos);

    const Json queueServer{{"serverUrl", "https://q"},
                           {"authInfo",
                            {{"headerAuth", "Basic SECRET-A"},
                             {"oauthServerInfo",
                              {{"serverUrl", "https://o"},
                               {"authInfo",
                                {{"headerAuth", "SECRET-B"},
                                 {"oauthParameters", {{"accessToken", "SECRET-C"}, {"refreshToken", "SECRET-D"}}}}},
                               {"httpHeaderFields", {"Authorization: Bearer SECRET-E"}}}}}},
                           {"httpHeaderFields", {"Authorization: SECRET-F", "X-Client: v1"}}};
    bus.command(quarn::kMsgQueueUpdateServerInfo, "updateServerInfo", 11, 3, {{"queueServerInfo", queueServer}});
    EXPECT_EQ(bus.manager->dump("queue", "server"),
              "server_url              : https://q\n"
              "authInfo\n"
              "  header_auth           : ***\n"
              "  oauthServerInfo\n"
              "    serverUrl           : https://o\n"
              "    authInfo\n"
              "      headerAuth        : ***\n"
              "      oauthParameters\n"
              "        accessToken     : ***\n"
              "        refreshToken    : ***\n"
              "    httpHeaderFields\n"
              "      Authorization: ***\n"
              "httpHeaderFields\n"
              "  Authorization: ***\n"
              "  X-Client: v1\n");
    EXPECT_TRUE(log.contains("oauth_access_token_:***"));
    EXPECT_TRUE(log.contains("http_header_fields_:X-Client: v1"));
    // Every record captured since the fixture started is checked, including those logged during
    // the load and the server info update.
    for (const auto& record : log.records()) {
        EXPECT_EQ(record.message.find("SECRET"), std::string::npos) << record.message;
    }
}

}  // namespace
