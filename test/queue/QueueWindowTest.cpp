// QueueWindow: storing, every navigation step with its report, successors
// and dumps.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "queue/QueueWindow.h"
#include "support/LogCapture.h"

namespace {

using quarn::Json;
using quarn::QueueItem;
using quarn::QueueWindow;

// Counts each delegate callback so a case can assert how often the window reported a missing
// active item or an executed track. The counters start at zero and nothing resets them for the
// life of one delegate.
class CountingDelegate : public QueueWindow::Delegate {
public:
    void onActiveItemNotFound() override { ++notFound; }
    void onActiveTrackExecuted() override { ++executed; }
    int notFound = 0;
    int executed = 0;
};

/// A server-shape item "i<n>" with media id "m<n>".
QueueItem item(int n, bool active = false) {
    // Builds the item from snake_case keys with the constructor flag false. The test of a window
    // without its current item builds one from "itemId"/"mediaId" keys with the flag true. The
    // active property is the string "true" or "false", not a JSON boolean.
    return QueueItem(Json{{"id", "i" + std::to_string(n)},
                          {"media_id", "m" + std::to_string(n)},
                          {"properties", {{"active", active ? "true" : "false"}}}},
                     false);
}

/// Items 0 .. n-1; those in `actives` are active.
std::vector<QueueItem> items(int n, const std::vector<int>& actives = {}) {
    // Example: items(4, {1, 3}) gives i0..i3 with media ids m0..m3, and only i1 and i3 are active.
    // An index in actives outside 0..n-1 never matches and is ignored.
    std::vector<QueueItem> out;
    for (int i = 0; i < n; ++i) {
        out.push_back(item(i, std::find(actives.begin(), actives.end(), i) != actives.end()));
    }
    return out;
}

// The delegate member is initialised before the constructor body runs, and setDelegate comes
// before storeQueueItems. So a current item missing from the list is already counted in
// delegate->notFound. The current item built here is always inactive, so a case that needs it
// active must rebuild the window.
struct Fixture {
    std::shared_ptr<CountingDelegate> delegate = std::make_shared<CountingDelegate>();
    std::shared_ptr<QueueWindow> window;

    /// A window around item `current` of `n` items, stored.
    Fixture(int n, int current, bool hasBegin, bool hasEnd, int32_t repeat = 0, std::vector<int> actives = {}) {
        // Constructor arguments in order: queue id, repeat mode, shuffled flag, largest before
        // count, largest after count, current item. The getters in NewWindowsAndSuccessors confirm
        // this order. Both limits are 20 here.
        window = std::make_shared<QueueWindow>("q", repeat, false, 20, 20, item(current));
        window->setDelegate(delegate);
        window->storeQueueItems(items(n, actives), hasBegin, hasEnd);
    }
};

// A successor copies the queue id, repeat mode, shuffle flag, limits and current item. It draws
// its own window id, starts UNLOADED and has a move count one higher than its source.
TEST(QueueWindow, NewWindowsAndSuccessors) {
    QueueItem current = item(3);
    auto first = std::make_shared<QueueWindow>("q1", 1, true, 7, 9, current);
    auto second = std::make_shared<QueueWindow>("q1", 1, true, 7, 9, current);
    // Window ids come from a counter shared by all windows, so consecutive constructions differ by
    // one. This holds only while nothing else builds a window between them.
    EXPECT_EQ(second->getWindowId(), first->getWindowId() + 1);
    EXPECT_EQ(first->getState(), QueueWindow::UNLOADED);
    EXPECT_EQ(first->getBeforeCount(), 0u);
    EXPECT_EQ(first->getAfterCount(), 0u);
    EXPECT_EQ(first->getMoveCount(), 0u);
    // The dumped threshold is 5 although the limits here are 7 and 9.
    EXPECT_NE(first->dump("info").find("  threshold       : 5\n"), std::string::npos);

    auto successor = first->getNewWindow();
    // The successor is the third window built, hence second's id plus one.
    EXPECT_EQ(successor->getWindowId(), second->getWindowId() + 1);
    EXPECT_EQ(successor->getMoveCount(), 1u);
    EXPECT_EQ(successor->getNewWindow()->getMoveCount(), 2u);
    EXPECT_EQ(successor->getQueueId(), "q1");
    EXPECT_EQ(successor->getRepeatMode(), 1);
    EXPECT_TRUE(successor->isShuffled());
    EXPECT_EQ(successor->getMaxBeforeSize(), 7u);
    EXPECT_EQ(successor->getMaxAfterSize(), 9u);
    EXPECT_EQ(successor->getCurrentItem().getItemId(), "i3");
    EXPECT_EQ(successor->getState(), QueueWindow::UNLOADED);
    // Passing an item to getNewWindow replaces the copied current item.
    EXPECT_EQ(first->getNewWindow(item(8))->getCurrentItem().getItemId(), "i8");
}

// Before any list is stored, every step returns null with report 6. This includes select, even for
// the current item's own id.
TEST(QueueWindow, UnloadedAnswersSixToEveryStep) {
    QueueWindow window("q", 0, false, 20, 20, item(0));
    // Starts at -1 so that a call which never writes the report fails the check.
    int32_t report = -1;
    EXPECT_EQ(window.getNext(report), nullptr);
    EXPECT_EQ(report, 6);
    EXPECT_EQ(window.previous(report), nullptr);
    EXPECT_EQ(report, 6);
    EXPECT_EQ(window.next(report), nullptr);
    EXPECT_EQ(report, 6);
    EXPECT_EQ(window.select("i0", report), nullptr);
    EXPECT_EQ(report, 6);
}

// Where storing puts the current item, traced from the table. With 41 items around index 20 and
// limits of 20, there are 20 before and 20 after. Repeat mode 2 starts the search at k + n/2: 10
// items with current at 2 land on index 7 (7 before, 2 after). Current at 6 gives 6 + 5 = 11,
// which is past the end, so it stays at 6.
TEST(QueueWindow, StoringLocatesTheCurrentItem) {
    struct Case {
        const char* name;
        int n;
        int current;
        int32_t repeat;
        bool sameIds;  // every item carries the current item's id
        uint32_t before;
        uint32_t after;
    };
    const Case cases[] = {
        {"middle of 41", 41, 20, 0, false, 20, 20},
        {"first", 3, 0, 1, false, 0, 2},
        {"repeat one, 41 copies", 41, 0, 2, true, 20, 20},
        {"repeat one, k + n/2 inside", 10, 2, 2, false, 7, 2},
        {"repeat one, k + n/2 past the list uses k", 10, 6, 2, false, 6, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QueueWindow window("q", c.repeat, false, 20, 20, item(c.current));
        // With sameIds every element matches, so only the placement rule decides the index: 0 +
        // 41/2 = 20.
        std::vector<QueueItem> list = c.sameIds ? std::vector<QueueItem>(c.n, item(c.current)) : items(c.n);
        window.storeQueueItems(list, false, false);
        EXPECT_EQ(window.getState(), QueueWindow::LOADED);
        EXPECT_EQ(window.getBeforeCount(), c.before);
        EXPECT_EQ(window.getAfterCount(), c.after);
        // The window's current item becomes the stored element at the located index, not the item
        // the window was built with.
        EXPECT_EQ(window.getCurrentItem().getItemId(), list[c.before].getItemId());
    }
}

// byMedia matches item 1 only by media id. That window stays UNLOADED yet keeps all 3 items, and
// it neither calls the delegate nor logs. An id absent from the list also leaves the window
// UNLOADED, but it calls onActiveItemNotFound once and logs the message.
TEST(QueueWindow, StoringWithoutTheCurrentItem) {
    // Created before the windows so that their log lines are captured for the contains checks.
    testsupport::LogCapture log;
    auto delegate = std::make_shared<CountingDelegate>();
    QueueWindow byMedia("q", 0, false, 20, 20, QueueItem(Json{{"itemId", "x"}, {"mediaId", "m1"}}, true));
    byMedia.setDelegate(delegate);
    byMedia.storeQueueItems(items(3), true, true);
    EXPECT_EQ(byMedia.getState(), QueueWindow::UNLOADED);
    EXPECT_EQ(byMedia.getItemCount(), 3u);
    EXPECT_EQ(delegate->notFound, 0);
    EXPECT_FALSE(log.contains("active item not found."));

    QueueWindow missing("q", 0, false, 20, 20, item(9));
    missing.setDelegate(delegate);
    missing.storeQueueItems(items(3), true, true);
    EXPECT_EQ(missing.getState(), QueueWindow::UNLOADED);
    EXPECT_EQ(delegate->notFound, 1);
    EXPECT_TRUE(log.contains("active item not found."));

    // A loaded window takes no second list.
    Fixture loaded(3, 1, true, true);
    // A second store on a LOADED window is refused: the count stays 3 and an assert line is
    // logged.
    loaded.window->storeQueueItems(items(5), true, true);
    EXPECT_EQ(loaded.window->getItemCount(), 3u);
    EXPECT_TRUE(log.contains("[ASSERT] storeQueueItems(0)"));
}

// Which of the four navigation calls a StepCase drives.
enum class Op { kGetNext, kPrevious, kNext, kSelect };

// One navigation step. It holds the window setup (n, current, hasBegin, hasEnd, repeat, actives)
// and the call, with selectId used only by select. It also holds what must hold afterwards:
// report, returned id, before and after counts, list size and the delegate's executed count.
struct StepCase {
    const char* name;
    int n;
    int current;
    bool hasBegin;
    bool hasEnd;
    int32_t repeat;
    std::vector<int> actives;
    Op op;
    int selectId;
    int32_t report;
    const char* itemId;  // nullptr: no item
    uint32_t before;
    uint32_t after;
    std::size_t size;
    int executed;
};

// A successful step reports 0. It reports 1 when the count left on an open side falls below 5: 5
// left gives 0, 4 gives 1, and a closed side gives 0. At index 0, previous reports 3 with
// has_begin and 2 otherwise. At the last index, next and getNext report 4 with has_end and 2
// otherwise. Select of an unknown id reports 5.
TEST(QueueWindow, EveryStepReportsAndMoves) {
    // From an active i1 of 5 items, next returns i2 and removes i1 (size 4, before still 1) with
    // one execution, in repeat modes 0 and 1 alike. In mode 2 with actives {1, 3}, storing starts
    // at 1 + 5/2 = 3, so next reaches i4 and removes nothing. Selecting i6 from i0 with actives
    // {1, 3, 9} removes i1 and i3 (4 before, 5 after, 10 items); i9 lies after the target and
    // stays.
    const StepCase cases[] = {
        {"getNext", 5, 2, false, false, 0, {}, Op::kGetNext, 0, 0, "i3", 2, 2, 5, 0},
        {"getNext at the end with has_end", 3, 2, false, true, 0, {}, Op::kGetNext, 0, 4, nullptr, 2, 0, 3, 0},
        {"getNext at the end, open", 3, 2, false, false, 0, {}, Op::kGetNext, 0, 2, nullptr, 2, 0, 3, 0},
        {"previous, 6 before", 12, 6, false, true, 0, {}, Op::kPrevious, 0, 0, "i5", 5, 6, 12, 0},
        {"previous, 5 before", 12, 5, false, true, 0, {}, Op::kPrevious, 0, 1, "i4", 4, 7, 12, 0},
        {"previous near a closed beginning", 12, 2, true, true, 0, {}, Op::kPrevious, 0, 0, "i1", 1, 10, 12, 0},
        {"previous at index 0 with has_begin", 3, 0, true, true, 0, {}, Op::kPrevious, 0, 3, nullptr, 0, 2, 3, 0},
        {"previous at index 0, open", 3, 0, false, true, 0, {}, Op::kPrevious, 0, 2, nullptr, 0, 2, 3, 0},
        {"next leaving 5 after", 12, 5, true, false, 0, {}, Op::kNext, 0, 0, "i6", 6, 5, 12, 0},
        {"next leaving 4 after", 12, 6, true, false, 0, {}, Op::kNext, 0, 1, "i7", 7, 4, 12, 0},
        {"next leaving 4 after a closed end", 12, 6, true, true, 0, {}, Op::kNext, 0, 0, "i7", 7, 4, 12, 0},
        {"next at the end with has_end", 3, 2, true, true, 0, {}, Op::kNext, 0, 4, nullptr, 2, 0, 3, 0},
        {"next at the end, open", 3, 2, true, false, 0, {}, Op::kNext, 0, 2, nullptr, 2, 0, 3, 0},
        {"next drops an active current item", 5, 1, true, true, 0, {1}, Op::kNext, 0, 0, "i2", 1, 2, 4, 1},
        {"next drops it in repeat all", 5, 1, true, true, 1, {1}, Op::kNext, 0, 0, "i2", 1, 2, 4, 1},
        {"next keeps it in repeat one (stored at 1 + 5/2)",
         5,
         1,
         true,
         true,
         2,
         {1, 3},
         Op::kNext,
         0,
         0,
         "i4",
         4,
         0,
         5,
         0},
        {"next keeps an active last item", 3, 2, true, true, 0, {2}, Op::kNext, 0, 4, nullptr, 2, 0, 3, 0},
        {"next keeps an active last item, open", 3, 2, true, false, 0, {2}, Op::kNext, 0, 2, nullptr, 2, 0, 3, 0},
        {"select inside", 12, 6, true, true, 0, {}, Op::kSelect, 8, 0, "i8", 8, 3, 12, 0},
        {"select near an open end", 12, 6, true, false, 0, {}, Op::kSelect, 8, 1, "i8", 8, 3, 12, 0},
        {"select near an open beginning", 12, 6, false, true, 0, {}, Op::kSelect, 4, 1, "i4", 4, 7, 12, 0},
        {"select drops active predecessors", 12, 0, true, true, 0, {1, 3, 9}, Op::kSelect, 6, 0, "i6", 4, 5, 10, 1},
        {"select outside", 5, 2, true, true, 0, {}, Op::kSelect, 77, 5, nullptr, 2, 2, 5, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.n, c.current, c.hasBegin, c.hasEnd, c.repeat, c.actives);
        // The current item of the fixture is active only when listed.
        if (std::find(c.actives.begin(), c.actives.end(), c.current) != c.actives.end()) {
            f.window = std::make_shared<QueueWindow>("q", c.repeat, false, 20, 20, item(c.current, true));
            f.window->setDelegate(f.delegate);
            f.window->storeQueueItems(items(c.n, c.actives), c.hasBegin, c.hasEnd);
        }
        // Starts at -1 so that an unwritten report cannot pass.
        int32_t report = -1;
        std::shared_ptr<QueueItem> result;
        switch (c.op) {
            case Op::kGetNext:
                result = f.window->getNext(report);
                break;
            case Op::kPrevious:
                result = f.window->previous(report);
                break;
            case Op::kNext:
                result = f.window->next(report);
                break;
            case Op::kSelect:
                result = f.window->select("i" + std::to_string(c.selectId), report);
                break;
        }
        EXPECT_EQ(report, c.report);
        if (c.itemId == nullptr) {
            EXPECT_EQ(result, nullptr);
        } else {
            ASSERT_NE(result, nullptr);
            EXPECT_EQ(result->getItemId(), c.itemId);
            // getNext returns the following item without moving the window. Only the three moving
            // steps are checked against the new current item.
            if (c.op != Op::kGetNext) {
                EXPECT_EQ(f.window->getCurrentItem().getItemId(), c.itemId);
            }
        }
        EXPECT_EQ(f.window->getBeforeCount(), c.before);
        EXPECT_EQ(f.window->getAfterCount(), c.after);
        EXPECT_EQ(f.window->getItemCount(), c.size);
        EXPECT_EQ(f.delegate->executed, c.executed);
    }
}

// An unknown id leaves the current item as a bare item that has only that id and an empty media
// id. A successor window starts from that item.
TEST(QueueWindow, SelectOutsideKeepsOnlyTheSelectedId) {
    Fixture f(5, 2, true, true);
    int32_t report = -1;
    EXPECT_EQ(f.window->select("far", report), nullptr);
    EXPECT_EQ(report, 5);
    const QueueItem current = f.window->getCurrentItem();
    EXPECT_EQ(current.getItemId(), "far");
    EXPECT_EQ(current.getMediaId(), "");
    EXPECT_EQ(f.window->getNewWindow()->getCurrentItem().getItemId(), "far");
}

// The active last item is neither removed nor reported as executed, however often next is called.
// After that, previous still steps back to i1.
TEST(QueueWindow, NextAtTheEndKeepsTheWindowWhereItIs) {
    auto delegate = std::make_shared<CountingDelegate>();
    QueueWindow window("q", 0, false, 20, 20, item(2, true));
    window.setDelegate(delegate);
    window.storeQueueItems(items(3, {1, 2}), true, true);
    int32_t report = -1;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(window.next(report), nullptr);
        EXPECT_EQ(report, 4);
    }
    EXPECT_EQ(window.getItemCount(), 3u);
    EXPECT_EQ(window.getCurrentItem().getItemId(), "i2");
    EXPECT_EQ(delegate->executed, 0);
    auto previous = window.previous(report);
    ASSERT_NE(previous, nullptr);
    EXPECT_EQ(previous->getItemId(), "i1");

    // The only item of the list stays, with the queue open after it.
    QueueWindow single("q", 0, false, 20, 20, item(0, true));
    // With both sides open, next and previous report 2 and return null, and getNext also returns
    // null. The lone active item is never removed.
    single.storeQueueItems(items(1, {0}), false, false);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(single.next(report), nullptr);
        EXPECT_EQ(report, 2);
        EXPECT_EQ(single.previous(report), nullptr);
        EXPECT_EQ(report, 2);
        EXPECT_EQ(single.getNext(report), nullptr);
    }
    EXPECT_EQ(single.getItemCount(), 1u);
    EXPECT_EQ(single.getCurrentItem().getItemId(), "i0");
}

TEST(QueueWindow, CountsThatDoNotFitTheListReportSix) {
    // A loaded window marked for a mode change takes a shorter list that
    // holds the current item only by media id: the counts stay.
    QueueWindow window("q", 0, false, 20, 20, item(2));
    window.storeQueueItems(items(5), false, false);
    window.setState(QueueWindow::ITEMS_CHANGED);
    window.storeQueueItems({QueueItem(Json{{"id", "other"}, {"media_id", "m2"}}, false)}, false, false);
    // The before count of 2 from the five-item list survives the one-item store. Each step then
    // finds counts that do not fit the list and reports 6.
    ASSERT_EQ(window.getBeforeCount(), 2u);
    ASSERT_EQ(window.getItemCount(), 1u);
    int32_t report = -1;
    EXPECT_EQ(window.previous(report), nullptr);
    EXPECT_EQ(report, 6);
    EXPECT_EQ(window.next(report), nullptr);
    EXPECT_EQ(report, 6);
    EXPECT_EQ(window.getNext(report), nullptr);
    EXPECT_EQ(report, 6);

    // A fresh successor marked ITEMS_CHANGED with its empty list answers from it.
    auto successor = window.getNewWindow();
    // getNewWindow starts with no items. Setting ITEMS_CHANGED without a store gives report 2 here
    // instead of the 6 of an UNLOADED window.
    successor->setState(QueueWindow::ITEMS_CHANGED);
    EXPECT_EQ(successor->next(report), nullptr);
    EXPECT_EQ(report, 2);
    EXPECT_EQ(successor->previous(report), nullptr);
    EXPECT_EQ(report, 2);
}

// Dump kinds: "info" lists settings and position, "items" lists every item with the current one
// marked, and any other kind gives an empty string. Repeat mode 1 prints ALL and 2 prints ONE; for
// 7 the repeatMode line is left out.
TEST(QueueWindow, Dumps) {
    QueueItem current(Json::parse(R"({"id":"i1","media_id":"m1","src_url":"s","type":"video",
        "display_info":{"title":"T","artists":["a","b"],"album_title":"A","duration_ms":9,
                        "images":{"low":{"url":"L","width":1,"height":2}}},
        "properties":{"active":"false","original_order":"3"}})"),
                      false);
    QueueWindow window("q9", 1, true, 3, 4, current);
    // The current item i1 is at index 1, so BeforeSize is 1 and AfterSize is 0. has_begin is true
    // and has_end is false.
    window.storeQueueItems({item(0), current}, true, false);
    EXPECT_EQ(window.dump("info"),
              "queueInfo \n"
              "  queueId         : q9\n"
              "  repeatMode      : ALL\n"
              "  shuffled        : true\n"
              "  maxBeforeSize   : 3\n"
              "  maxAfterSize    : 4\n"
              "  state           : LOADED\n"
              "  itemlist num    : 2\n"
              "  current itemId  : i1\n"
              "  current mediaId : m1\n"
              "  BeforeSize      : 1\n"
              "  AfterSize       : 0\n"
              "  has_begin       : true\n"
              "  has_end         : false\n"
              "  threshold       : 5\n"
              "  move_count      : 0\n");
    // Split at the second item's header, whose line gets the current-item marker appended. A
    // default item shows empty strings, duration 0 and both Policy flags true. Each artist is
    // followed by ", ", the last one included.
    const std::string items = window.dump("items");
    EXPECT_EQ(items.substr(0, items.find("itemlist : 2")),
              "itemlist num : 2\n"
              "itemlist : 1\n"
              "------------------------------\n"
              "item_id          : i0\n"
              "media_id         : m0\n"
              "src_url          : \n"
              "metadata \n"
              "  title          : \n"
              "  artists        : \n"
              "  album_title    : \n"
              "  duration       : 0\n"
              "  images\n"
              "  Policy\n"
              "    canNext      : true\n"
              "    canPrevious  : true\n"
              "custom_data      : \n"
              "properties\n"
              "  active : false\n"
              "------------------------------\n"
              "\n");
    EXPECT_EQ(items.substr(items.find("itemlist : 2")),
              "itemlist : 2 <<-- Current Item -->>\n"
              "------------------------------\n"
              "item_id          : i1\n"
              "media_id         : m1\n"
              "src_url          : s\n"
              "metadata \n"
              "  title          : T\n"
              "  artists        : a, b, \n"
              "  album_title    : A\n"
              "  duration       : 9\n"
              "  images\n"
              "    low\n"
              "      url        : L, Width : 1, Height : 2\n"
              "  Policy\n"
              "    canNext      : true\n"
              "    canPrevious  : true\n"
              "custom_data      : \n"
              "properties\n"
              "  active : false\n"
              "  original_order : 3\n"
              "------------------------------\n"
              "\n");
    EXPECT_EQ(window.dump("other"), "");
    // The state is set directly without any store, so the info dump shows ITEMS_CHANGED with no
    // list. The limits of 0 play no part.
    QueueWindow one("q", 2, false, 0, 0, item(0));
    one.setState(QueueWindow::ITEMS_CHANGED);
    EXPECT_NE(one.dump("info").find("  repeatMode      : ONE\n  shuffled        : false\n"), std::string::npos);
    EXPECT_NE(one.dump("info").find("  state           : ITEMS_CHANGED\n"), std::string::npos);
    QueueWindow odd("q", 7, false, 0, 0, item(0));
    EXPECT_EQ(odd.dump("info").find("repeatMode"), std::string::npos);
}

}  // namespace
