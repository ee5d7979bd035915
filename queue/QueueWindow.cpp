/*
 * Implements the queue window: a loader's list is stored once, the current item is located in it,
 * and previous, next, getNext and select then move the pair before_count_ and after_count_. Before
 * an item is read through these counts, countsFit must hold: the sum of the pair plus one must
 * equal the list length. Every public operation changes state under the window mutex and returns a
 * copy. It logs its report and calls the delegate only after unlocking, so a delegate may call
 * back into the window. Navigation raises report 1 when fewer than threshold_ items remain on a
 * side the list does not close. makeSuccessor builds the next window with an incremented move
 * count.
 */
#include "queue/QueueWindow.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <utility>

#include "framework/log/Log.h"

namespace quarn {

namespace {

// Source of window ids. fetch_add returns the previous value, so with the + 1 in the constructor
// the first window gets id 1 and the second gets 2, whichever thread creates them.
std::atomic<int32_t> g_window_counter{0};

const char* boolText(bool value) noexcept {
    return value ? "true" : "false";
}

// Used only by the "info" dump; a value outside the three states prints as an empty string.
const char* stateName(QueueWindow::WindowState state) noexcept {
    switch (state) {
        case QueueWindow::UNLOADED:
            return "UNLOADED";
        case QueueWindow::ITEMS_CHANGED:
            return "ITEMS_CHANGED";
        case QueueWindow::LOADED:
            return "LOADED";
    }
    return "";
}

// Returns null for any mode other than the three constants, and the "info" dump then leaves out
// the repeatMode line.
const char* repeatName(int32_t mode) noexcept {
    switch (mode) {
        case QueueWindow::kRepeatOff:
            return "OFF";
        case QueueWindow::kRepeatAll:
            return "ALL";
        case QueueWindow::kRepeatOne:
            return "ONE";
        default:
            return nullptr;
    }
}

// Appends one numbered block for the "items" dump. Every item whose item id equals the current
// item's is marked, duplicates included. Each artist is followed by ", ", the last one too.
void appendItemBlock(std::string& out, std::size_t number, const QueueItem& item, const QueueItem& current) {
    auto line = std::back_inserter(out);
    fmt::format_to(line, "itemlist : {}{}\n", number,
                   item.getItemId() == current.getItemId() ? " <<-- Current Item -->>" : "");
    out += "------------------------------\n";
    fmt::format_to(line, "item_id          : {}\n", item.getItemId());
    fmt::format_to(line, "media_id         : {}\n", item.getMediaId());
    fmt::format_to(line, "src_url          : {}\n", item.getSrcUrl());
    out += "metadata \n";
    fmt::format_to(line, "  title          : {}\n", item.getTitle());
    out += "  artists        : ";
    for (const auto& artist : item.getArtists()) {
        out += artist;
        out += ", ";
    }
    out += '\n';
    fmt::format_to(line, "  album_title    : {}\n", item.getAlbumTitle());
    fmt::format_to(line, "  duration       : {}\n", item.getDuration());
    out += "  images\n";
    for (const auto& [size, image] : item.getImages()) {
        fmt::format_to(line, "    {}\n", size);
        fmt::format_to(line, "      url        : {}, Width : {}, Height : {}\n", image.url, image.width, image.height);
    }
    out += "  Policy\n";
    fmt::format_to(line, "    canNext      : {}\n", boolText(item.getPolicy().canNext));
    fmt::format_to(line, "    canPrevious  : {}\n", boolText(item.getPolicy().canPrevious));
    fmt::format_to(line, "custom_data      : {}\n", item.getCustomData());
    out += "properties\n";
    for (const auto& [key, value] : item.getProperties()) {
        fmt::format_to(line, "  {} : {}\n", key, value);
    }
    out += "------------------------------\n\n";
}

}  // namespace

// window_id_ comes from the shared counter. threshold_ copies threshold_default_, which is
// declared earlier in the class and so is already initialised here.
QueueWindow::QueueWindow(std::string queueId, int32_t repeatMode, bool shuffled, uint32_t maxBeforeSize,
                         uint32_t maxAfterSize, const QueueItem& currentItem)
    : window_id_(g_window_counter.fetch_add(1) + 1),
      queue_id_(std::move(queueId)),
      max_before_size_(maxBeforeSize),
      max_after_size_(maxAfterSize),
      repeat_mode_(repeatMode),
      shuffled_(shuffled),
      current_item_(currentItem),
      threshold_(static_cast<uint32_t>(threshold_default_)) {}

void QueueWindow::setDelegate(const std::weak_ptr<Delegate>& delegate) {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate_ = delegate;
}

// Takes the mutex, so callers invoke it only after their own lock scope has ended. The mutex is
// not recursive, and the delegate it returns may call back into the window.
std::shared_ptr<QueueWindow::Delegate> QueueWindow::lockDelegate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return delegate_.lock();
}

// Guards every read through the counts. The 64-bit sum keeps before + 1 + after from wrapping.
// Example: before 3 and after 4 fit a list of 8.
bool QueueWindow::countsFit() const noexcept {
    return static_cast<uint64_t>(before_count_) + 1 + after_count_ == items_.size();
}

// Runs outside the lock; a null item logs an empty string.
void QueueWindow::logReport(int32_t report, const std::shared_ptr<QueueItem>& item) const {
    QLOG_INFO("[{}] report:{}, item:{}", queue_id_, report, item ? item->toString() : std::string());
}

void QueueWindow::storeQueueItems(std::vector<QueueItem> items, bool hasBegin, bool hasEnd) {
    bool notFound = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only a LOADED window refuses a list. A window a loader marked ITEMS_CHANGED after a mode
        // change takes the fresh list into the same object.
        if (state_ == LOADED) {
            QLOG_ASSERT("storeQueueItems", "0");
            return;
        }
        QLOG_INFO("[{}] list size:{} has_begin:{} has_end:{}", queue_id_, items.size(), boolText(hasBegin),
                  boolText(hasEnd));
        items_ = std::move(items);
        has_begin_ = hasBegin;
        has_end_ = hasEnd;

        const auto byItemId = std::find_if(items_.begin(), items_.end(), [this](const QueueItem& item) {
            return item.getItemId() == current_item_.getItemId();
        });
        // Item id is tried first. A match by media id only leaves the state, counts and current
        // item as they were, so the window holds the list but is not LOADED.
        if (byItemId == items_.end()) {
            const auto byMediaId = std::find_if(items_.begin(), items_.end(), [this](const QueueItem& item) {
                return item.getMediaId() == current_item_.getMediaId();
            });
            if (byMediaId == items_.end()) {
                QLOG_CRITICAL("active item not found.");
                notFound = true;
            }
        } else {
            const auto n = static_cast<uint32_t>(items_.size());
            const auto k = static_cast<uint32_t>(byItemId - items_.begin());
            uint32_t position = k;
            // With repeat ONE the position moves half the list forward when that stays inside it,
            // and the item there becomes current. Example: n 10 and k 2 give position 7, so before
            // 7 and after 2; k 6 gives 11, which is not below 10, so the position stays 6.
            if (repeat_mode_ == kRepeatOne && static_cast<uint64_t>(k) + n / 2 < n) {
                position = k + n / 2;
            }
            before_count_ = position;
            after_count_ = n - position - 1;
            // The current item becomes the list's element, so later comparisons use the stored
            // copy rather than the item given to the constructor.
            current_item_ = items_[position];
            QLOG_INFO("[{}] item found. before/after:{}/{}", queue_id_, before_count_, after_count_);
            QLOG_INFO("[{}] current: {}", queue_id_, current_item_.toString());
            const WindowState old = state_;
            state_ = LOADED;
            QLOG_INFO("[{}] change state {}->{}", queue_id_, static_cast<int32_t>(old), static_cast<int32_t>(state_));
        }
    }
    // Called after the lock is released, so the delegate may use the window.
    if (notFound) {
        if (auto delegate = lockDelegate()) {
            delegate->onActiveItemNotFound();
        }
    }
}

// Peeks without moving. Any state but UNLOADED proceeds, ITEMS_CHANGED included. With after_count_
// 0 the report is 4 when the list reaches the queue's end and 2 when only the list ends.
std::shared_ptr<QueueItem> QueueWindow::getNext(int32_t& report) {
    std::shared_ptr<QueueItem> result;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        report = kReportWindowUnusable;
        if (state_ != UNLOADED) {
            report = kReportItem;
            if (after_count_ == 0) {
                report = has_end_ ? kReportEnd : kReportNotLoaded;
            } else if (!countsFit()) {
                report = kReportWindowUnusable;
            } else {
                result = std::make_shared<QueueItem>(items_[before_count_ + 1]);
            }
        }
    }
    logReport(report, result);
    return result;
}

// Steps back by moving one count from before to after. Report 1 asks for a successor window when
// fewer than threshold_ items remain before the new current item and the list does not start the
// queue. Example: with threshold 5, before_count_ 5 becomes 4, which is below 5, so the report is
// 1 unless has_begin_ is set.
std::shared_ptr<QueueItem> QueueWindow::previous(int32_t& report) {
    std::shared_ptr<QueueItem> result;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        report = kReportWindowUnusable;
        if (state_ != UNLOADED) {
            report = kReportItem;
            if (before_count_ == 0) {
                report = has_begin_ ? kReportBeginning : kReportNotLoaded;
            } else if (!countsFit()) {
                report = kReportWindowUnusable;
            } else {
                --before_count_;
                ++after_count_;
                current_item_ = items_[before_count_];
                if (before_count_ < threshold_ && !has_begin_) {
                    report = kReportItemMove;
                }
                result = std::make_shared<QueueItem>(current_item_);
            }
        }
    }
    logReport(report, result);
    return result;
}

std::shared_ptr<QueueItem> QueueWindow::next(int32_t& report) {
    std::shared_ptr<QueueItem> result;
    bool executed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        report = kReportWindowUnusable;
        if (state_ != UNLOADED) {
            report = kReportItem;
            // A played active item leaves the list when another item takes
            // its place, and only the element that is that item. At the end
            // of the list nothing changes, so that previous still steps back
            // to the item before it.
            const bool dropCurrent = current_item_.isActive() && repeat_mode_ != kRepeatOne && countsFit() &&
                                     items_[before_count_].getItemId() == current_item_.getItemId();
            if (after_count_ == 0) {
                report = has_end_ ? kReportEnd : kReportNotLoaded;
            } else if (dropCurrent) {
                QLOG_INFO("[{}] Active Track Execute", queue_id_);
                executed = true;
                // Erasing the current element shifts the next one into index before_count_, so
                // only after_count_ shrinks and the counts still fit. Example: before 3, after 4
                // and size 8 become before 3, after 3 and size 7. dropCurrent already required
                // countsFit, so the index is inside the list.
                items_.erase(items_.begin() + before_count_);
                --after_count_;
                current_item_ = items_[before_count_];
            } else if (!countsFit()) {
                report = kReportWindowUnusable;
            } else {
                ++before_count_;
                --after_count_;
                current_item_ = items_[before_count_];
            }
            // Only the drop and the plain step reach here with report 0. Only the after side is
            // tested, since next moves toward the end.
            if (report == kReportItem) {
                if (after_count_ < threshold_ && !has_end_) {
                    report = kReportItemMove;
                }
                result = std::make_shared<QueueItem>(current_item_);
            }
        }
    }
    // Only the drop branch sets executed; the delegate hears of it after unlocking.
    if (executed) {
        if (auto delegate = lockDelegate()) {
            delegate->onActiveTrackExecuted();
        }
    }
    logReport(report, result);
    return result;
}

std::shared_ptr<QueueItem> QueueWindow::select(const std::string& itemId, int32_t& report) {
    std::shared_ptr<QueueItem> result;
    bool executed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        report = kReportWindowUnusable;
        if (state_ != UNLOADED) {
            report = kReportItem;
            // Searches the whole list by item id rather than through the counts, so it works even
            // when they do not fit; the first match wins.
            const auto found = std::find_if(items_.begin(), items_.end(),
                                            [&itemId](const QueueItem& item) { return item.getItemId() == itemId; });
            if (found == items_.end()) {
                report = kReportNotInWindow;
                // An item outside the list becomes current, built from a JSON object holding only
                // its id. The delegate is still told through onActiveTrackExecuted, and no item is
                // returned.
                current_item_ = QueueItem(Json{{"itemId", itemId}}, true);
                executed = true;
            } else {
                const auto k = static_cast<std::size_t>(found - items_.begin());
                // The played active items before it leave the list.
                std::size_t removed = 0;
                // Counts the active items before the selection, walking from k - 1 down to 0. The
                // unsigned i-- > 0 form stops at index 0 and does nothing when k is 0.
                for (std::size_t i = k; i-- > 0;) {
                    if (items_[i].isActive()) {
                        QLOG_INFO("[SELECT]Active Track Execute");
                        ++removed;
                    }
                }
                if (removed > 0) {
                    const auto end = items_.begin() + static_cast<std::ptrdiff_t>(k);
                    // remove_if moves the inactive items of [begin, begin + k) to the front in
                    // their order. Erasing up to k closes the gap, so the selected item ends at
                    // index k - removed.
                    items_.erase(
                        std::remove_if(items_.begin(), end, [](const QueueItem& item) { return item.isActive(); }),
                        end);
                    executed = true;
                }
                // Example: 8 items with the selection at k 5 and two active items before it leave
                // a list of 6, with before 3 and after 2.
                before_count_ = static_cast<uint32_t>(k - removed);
                after_count_ = static_cast<uint32_t>(items_.size() - (k - removed) - 1);
                current_item_ = items_[before_count_];
                // Unlike previous and next, both sides are tested, since a selection can jump
                // anywhere in the list.
                if ((after_count_ < threshold_ && !has_end_) || (before_count_ < threshold_ && !has_begin_)) {
                    report = kReportItemMove;
                }
                result = std::make_shared<QueueItem>(current_item_);
            }
        }
    }
    if (executed) {
        if (auto delegate = lockDelegate()) {
            delegate->onActiveTrackExecuted();
        }
    }
    logReport(report, result);
    return result;
}

// Copies the mutable settings under this window's lock, then sets the new window's delegate and
// move count without its lock. Nothing else can reach the new window before it is returned. The
// move count is one more than this window's.
std::shared_ptr<QueueWindow> QueueWindow::makeSuccessor(const QueueItem& currentItem) const {
    int32_t repeatMode = 0;
    bool shuffled = false;
    std::weak_ptr<Delegate> delegate;
    uint32_t moveCount = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        repeatMode = repeat_mode_;
        shuffled = shuffled_;
        delegate = delegate_;
        moveCount = move_count_ + 1;
    }
    auto window =
        std::make_shared<QueueWindow>(queue_id_, repeatMode, shuffled, max_before_size_, max_after_size_, currentItem);
    window->delegate_ = delegate;
    window->move_count_ = moveCount;
    QLOG_INFO("[{}] <move> mode:{}/{}, count:{}", window->queue_id_, repeatMode, boolText(shuffled), moveCount);
    return window;
}

std::shared_ptr<QueueWindow> QueueWindow::getNewWindow() const {
    // getCurrentItem takes and releases the lock before makeSuccessor takes it again. Holding both
    // at once would block on the non-recursive mutex.
    return makeSuccessor(getCurrentItem());
}

std::shared_ptr<QueueWindow> QueueWindow::getNewWindow(const QueueItem& currentItem) const {
    return makeSuccessor(currentItem);
}

std::string QueueWindow::dump(const std::string& target) const {
    // Holds the lock for the whole dump, so all lines describe one moment; any target other than
    // "info" or "items" gives an empty string.
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    auto line = std::back_inserter(out);
    if (target == "info") {
        out += "queueInfo \n";
        fmt::format_to(line, "  queueId         : {}\n", queue_id_);
        if (const char* mode = repeatName(repeat_mode_)) {
            fmt::format_to(line, "  repeatMode      : {}\n", mode);
        }
        fmt::format_to(line, "  shuffled        : {}\n", boolText(shuffled_));
        fmt::format_to(line, "  maxBeforeSize   : {}\n", max_before_size_);
        fmt::format_to(line, "  maxAfterSize    : {}\n", max_after_size_);
        fmt::format_to(line, "  state           : {}\n", stateName(state_));
        fmt::format_to(line, "  itemlist num    : {}\n", items_.size());
        fmt::format_to(line, "  current itemId  : {}\n", current_item_.getItemId());
        fmt::format_to(line, "  current mediaId : {}\n", current_item_.getMediaId());
        fmt::format_to(line, "  BeforeSize      : {}\n", before_count_);
        fmt::format_to(line, "  AfterSize       : {}\n", after_count_);
        fmt::format_to(line, "  has_begin       : {}\n", boolText(has_begin_));
        fmt::format_to(line, "  has_end         : {}\n", boolText(has_end_));
        fmt::format_to(line, "  threshold       : {}\n", threshold_);
        fmt::format_to(line, "  move_count      : {}\n", move_count_);
    } else if (target == "items") {
        fmt::format_to(line, "itemlist num : {}\n", items_.size());
        std::size_t number = 0;
        for (const auto& item : items_) {
            appendItemBlock(out, ++number, item, current_item_);
        }
    }
    return out;
}

int32_t QueueWindow::getRepeatMode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return repeat_mode_;
}

void QueueWindow::setRepeatMode(int32_t repeatMode) {
    std::lock_guard<std::mutex> lock(mutex_);
    repeat_mode_ = repeatMode;
}

bool QueueWindow::isShuffled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return shuffled_;
}

void QueueWindow::setShuffled(bool shuffled) {
    std::lock_guard<std::mutex> lock(mutex_);
    shuffled_ = shuffled;
}

QueueWindow::WindowState QueueWindow::getState() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

void QueueWindow::setState(WindowState state) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = state;
}

QueueItem QueueWindow::getCurrentItem() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return current_item_;
}

uint32_t QueueWindow::getBeforeCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return before_count_;
}

uint32_t QueueWindow::getAfterCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return after_count_;
}

bool QueueWindow::hasBegin() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return has_begin_;
}

bool QueueWindow::hasEnd() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return has_end_;
}

uint32_t QueueWindow::getMoveCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return move_count_;
}

std::size_t QueueWindow::getItemCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
}

std::vector<QueueItem> QueueWindow::getItems() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_;
}

}  // namespace quarn
