// A window of the play queue: the current item with a list of items around
// it, as a loader delivered them, and whether the list reaches the beginning
// and the end of the queue.
//
// The window moves its current item on request (previous, next, select) and
// answers every step with a `WindowReport`; reports 1 and 2 tell the owner to
// load a successor window (`getNewWindow`) around the new current item. A
// window takes one list: once LOADED it refuses further lists. Navigation
// never wraps and never indexes outside its list.
//
// Threads: every operation may be called from any thread. The list, the
// counts, the state, the current item and the modes are guarded by the
// window's own mutex (the queue service navigates and dumps while a loader's
// worker stores into the window); every result is a copy. The delegate is
// called after the mutex is released, on the thread of the operation.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "queue/QueueItem.h"

namespace quarn {

class QueueWindow {
public:
    enum WindowState : int32_t {
        UNLOADED = 0,       ///< no list yet
        ITEMS_CHANGED = 1,  ///< the queue server accepted a mode change; items are fetched again
        LOADED = 2,         ///< the list holds the current item
    };

    /// The report of each navigation step.
    enum WindowReport : int32_t {
        kReportItem = 0,            ///< an item is returned
        kReportItemMove = 1,        ///< an item is returned; fewer than `threshold` remain on an open side
        kReportNotLoaded = 2,       ///< the neighbour lies beyond the list, the queue goes on there
        kReportBeginning = 3,       ///< the current item is the first of the queue
        kReportEnd = 4,             ///< the current item is the last of the queue
        kReportNotInWindow = 5,     ///< the selected item is not in the list
        kReportWindowUnusable = 6,  ///< UNLOADED, or counts that do not fit the list
    };

    /// The owner of the window.
    ///
    /// Order: called synchronously from within the window operation that
    /// causes it, after the window's mutex is released: `onActiveItemNotFound`
    /// from `storeQueueItems`, `onActiveTrackExecuted` from `next` and
    /// `select`. Only while the owner lives (held weakly); never otherwise.
    class Delegate {
    public:
        /// A stored list holds the current item neither by item id nor by media id.
        virtual void onActiveItemNotFound() = 0;
        /// Played active items left the list, or a selection went outside it.
        virtual void onActiveTrackExecuted() = 0;

    protected:
        virtual ~Delegate() = default;
    };

    /// Repeat modes as the window keeps them.
    static constexpr int32_t kRepeatOff = 0;
    static constexpr int32_t kRepeatAll = 1;
    static constexpr int32_t kRepeatOne = 2;

    static constexpr int32_t kThresholdDefault = 5;

    /// A window in UNLOADED with the next window id (the first is 1).
    QueueWindow(std::string queueId, int32_t repeatMode, bool shuffled, uint32_t maxBeforeSize, uint32_t maxAfterSize,
                const QueueItem& currentItem);

    QueueWindow(const QueueWindow&) = delete;
    QueueWindow& operator=(const QueueWindow&) = delete;

    void setDelegate(const std::weak_ptr<Delegate>& delegate);

    /// Takes the list unless LOADED (then "[ASSERT] storeQueueItems(0)").
    /// Locates the current item by item id (LOADED) or else by media id
    /// (nothing changes but the list); with neither it logs "active item not
    /// found." and calls `onActiveItemNotFound`.
    void storeQueueItems(std::vector<QueueItem> items, bool hasBegin, bool hasEnd);

    /// The item after the current one, without moving (reports 0, 2, 4, 6).
    std::shared_ptr<QueueItem> getNext(int32_t& report);
    /// Steps back (reports 0, 1, 2, 3, 6).
    std::shared_ptr<QueueItem> previous(int32_t& report);
    /// Steps forward, dropping a played active current item from the list
    /// (reports 0, 1, 2, 4, 6). At the end of the list (2, 4) nothing
    /// changes, the played item included.
    std::shared_ptr<QueueItem> next(int32_t& report);
    /// Makes the item with `itemId` current (reports 0, 1, 5, 6).
    std::shared_ptr<QueueItem> select(const std::string& itemId, int32_t& report);

    /// A new UNLOADED window with this window's queue id, modes, sizes,
    /// delegate and current item, and move count + 1.
    std::shared_ptr<QueueWindow> getNewWindow() const;
    /// The same around `currentItem`.
    std::shared_ptr<QueueWindow> getNewWindow(const QueueItem& currentItem) const;

    /// "info" or "items" (see the debug console); any other target: "".
    std::string dump(const std::string& target) const;

    int32_t getWindowId() const noexcept { return window_id_; }
    const std::string& getQueueId() const noexcept { return queue_id_; }
    uint32_t getMaxBeforeSize() const noexcept { return max_before_size_; }
    uint32_t getMaxAfterSize() const noexcept { return max_after_size_; }

    int32_t getRepeatMode() const;
    void setRepeatMode(int32_t repeatMode);
    bool isShuffled() const;
    void setShuffled(bool shuffled);
    WindowState getState() const;
    /// Set by a loader after the queue server accepted a mode change.
    void setState(WindowState state);
    QueueItem getCurrentItem() const;
    uint32_t getBeforeCount() const;
    uint32_t getAfterCount() const;
    bool hasBegin() const;
    bool hasEnd() const;
    uint32_t getMoveCount() const;
    std::size_t getItemCount() const;
    std::vector<QueueItem> getItems() const;

private:
    std::shared_ptr<QueueWindow> makeSuccessor(const QueueItem& currentItem) const;
    /// Before count + 1 + after count is the list length.
    bool countsFit() const noexcept;
    std::shared_ptr<Delegate> lockDelegate() const;
    void logReport(int32_t report, const std::shared_ptr<QueueItem>& item) const;

    const int32_t threshold_default_ = kThresholdDefault;
    const int32_t window_id_;
    const std::string queue_id_;
    const uint32_t max_before_size_;
    const uint32_t max_after_size_;

    mutable std::mutex mutex_;  // guards every member below
    int32_t repeat_mode_;
    bool shuffled_;
    WindowState state_ = UNLOADED;
    std::vector<QueueItem> items_;
    QueueItem current_item_;
    uint32_t before_count_ = 0;
    uint32_t after_count_ = 0;
    bool has_begin_ = false;
    bool has_end_ = false;
    uint32_t threshold_;
    std::weak_ptr<Delegate> delegate_;
    uint32_t move_count_ = 0;
};

}  // namespace quarn
