// The console's pure parts: text functions, layout and the task queue.
#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "speaker-console/Layout.h"
#include "speaker-console/TextFunctions.h"
#include "speaker-console/UiTaskQueue.h"

namespace velmo {
namespace spkControl {
namespace {

// Largest uint64_t; the cases that use it check the bar and the time text at the very top of the
// range.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// At width 14, one space and one bracket on each side leave 10 inner cells. At 500/1000, 5 cells
// are filled with '=' and the '>' takes the next one. At or past the end, all 10 cells are '='
// with no arrow. Width 3 leaves no room for the brackets, so it gives only spaces, and a width of
// 0 or less gives an empty string.
TEST(ProgressBarTest, CellsArrowAndEnds) {
    struct Case {
        uint64_t position;
        uint64_t duration;
        int width;
        std::string bar;
    };
    const Case cases[] = {
        {0, 1000, 14, " [>         ] "},
        {500, 1000, 14, " [=====>    ] "},
        {999, 1000, 14, " [=========>] "},
        {1000, 1000, 14, " [==========] "},
        {5000, 1000, 14, " [==========] "},
        {0, 0, 14, " [==========] "},  // a duration of 0 is at its end
        {7, 0, 8, " [====] "},
        {kMax - 1, kMax, 14, " [=========>] "},  // no overflow in the product
        {kMax, kMax, 6, " [==] "},
        {1, 2, 4, " [] "},
        {1, 2, 3, "   "},
        {1, 2, 0, ""},
        {1, 2, -5, ""},
    };
    // The streamed values name the failing case in the test output.
    for (const auto& c : cases) {
        EXPECT_EQ(makeProgressBar(c.position, c.duration, c.width), c.bar)
            << c.position << "/" << c.duration << " width " << c.width;
    }
}

TEST(TextFunctionsTest, Names) {
    EXPECT_EQ(joinArtists({}), "");
    EXPECT_EQ(joinArtists({"One"}), "One");
    EXPECT_EQ(joinArtists({"One", "Two", "Three"}), "One, Two, Three");

    // Each code is the index of its expected name. Code 9 lies past the known names, so it gives
    // "UNKNOWN", as 0 and -1 do.
    const char* const codecs[] = {"UNKNOWN", "LPCM",   "MP3",    "AAC",   "FLAC",
                                  "HE_AAC",  "VORBIS", "MPEG_H", "ATMOS", "UNKNOWN"};
    for (int32_t code = 0; code <= 9; ++code) {
        EXPECT_EQ(codecName(code), codecs[code]) << code;
    }
    EXPECT_EQ(codecName(-1), "UNKNOWN");
    EXPECT_EQ(repeatModeName(0), "OFF");
    EXPECT_EQ(repeatModeName(1), "ALL");
    EXPECT_EQ(repeatModeName(2), "ONE");
    EXPECT_EQ(repeatModeName(3), "UNKNOWN");
    EXPECT_EQ(repeatModeName(-1), "UNKNOWN");
    EXPECT_EQ(onOffName(true), "ON");
    EXPECT_EQ(onOffName(false), "OFF");
    // Milliseconds are shown as whole seconds, cut rather than rounded, so 61999 shows as 61.
    EXPECT_EQ(progressTimeText(61999, 200000), "61 / 200");
    // kMax / 1000 = 18446744073709551, and a duration of 999 ms is cut to 0.
    EXPECT_EQ(progressTimeText(kMax, 999), "18446744073709551 / 0");
}

TEST(TextFunctionsTest, VolumeClamp) {
    // NaN falls to the low end. The infinities clamp to whichever end is nearer.
    EXPECT_EQ(clampVolume(std::nan("")), 0.0);
    EXPECT_EQ(clampVolume(-0.1), 0.0);
    EXPECT_EQ(clampVolume(1.05), 1.0);
    EXPECT_EQ(clampVolume(std::numeric_limits<double>::infinity()), 1.0);
    EXPECT_EQ(clampVolume(-std::numeric_limits<double>::infinity()), 0.0);
    EXPECT_EQ(clampVolume(0.25), 0.25);
}

// fitCells depends on the process locale, as the test without UTF-8 below shows, so each test in
// this fixture runs under C.UTF-8 and restores the old locale afterwards.
class FitCellsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The name that setlocale returns may be overwritten by its next call, so it is copied
        // into a std::string before the locale is changed.
        previous_ = std::setlocale(LC_ALL, nullptr);
        // Fails the test at once if the system has no C.UTF-8 locale.
        ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    }
    void TearDown() override { std::setlocale(LC_ALL, previous_.c_str()); }

private:
    std::string previous_;
};

TEST_F(FitCellsTest, ControlCharactersBecomeSpacesAndTheCutFallsBetweenCharacters) {
    struct Case {
        std::string text;
        int cells;
        std::string shown;
    };
    const Case cases[] = {
        {"plain", 10, "plain"},
        {"plain", 3, "pla"},
        {"a\nb\tc\bd\re", 20, "a b c d e"},
        {std::string("nul\0end", 7), 20, "nul end"},
        {"del\x7f!", 20, "del !"},
        {"c1\xc2\x85\xc2\x9f!", 20, "c1  !"},                                     // U+0085, U+009F
        {"\xc3\xa4\xc3\xb6\xc3\xbc", 2, "\xc3\xa4\xc3\xb6"},                      // äöü: one cell each
        {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 5, "\xe6\x97\xa5\xe6\x9c\xac"},  // 日本語: two cells each
        {"\xe6\x97\xa5", 1, ""},
        {"e\xcc\x81x", 2, "e\xcc\x81x"},  // a combining accent takes no cell
        {"bad\xff!", 20, "bad?!"},
        {"cut\xe6\x97", 20, "cut??"},       // a sequence cut short
        {"over\xc0\xaf", 20, "over??"},     // an overlong form
        {"sur\xed\xa0\x80", 20, "sur???"},  // a surrogate
        {"anything", 0, ""},
        {"anything", -3, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fitCells(c.text, c.cells), c.shown) << c.text << " in " << c.cells;
    }
}

TEST_F(FitCellsTest, ALocaleWithoutUtf8ShowsOnlyAscii) {
    // This changes the locale only for this test; TearDown puts the saved one back.
    std::setlocale(LC_ALL, "C");
    // Under "C", the two bytes of the accented letter show as a single '?', and the newline still
    // becomes a space.
    EXPECT_EQ(fitCells("caf\xc3\xa9\n", 10), "caf? ");
}

TEST(LayoutTest, ScreenSizes) {
    // At 80 columns, the track and session boxes are the two 40-wide halves, and the 40-wide
    // volume box starts at (80 - 40) / 2 = 20.
    const Layout big = layoutFor(80, 24);
    EXPECT_EQ(big.track, (Geometry{13, 40, 2, 0}));
    EXPECT_EQ(big.session, (Geometry{13, 40, 2, 40}));
    EXPECT_EQ(big.volume, (Geometry{3, 40, 16, 20}));
    EXPECT_EQ(big.help, (Geometry{22, 80, 0, 0}));
    EXPECT_EQ(big.statusRow, 0);
    EXPECT_EQ(big.serviceRow, 1);
    EXPECT_EQ(big.progressRow, 20);
    EXPECT_EQ(big.playerStateRow, 22);
    EXPECT_EQ(big.keyRow, 23);

    // A height of 20 keeps the full 13-row boxes. At 19 they shrink to 9 rows, and the odd 81st
    // column leaves the halves at 40.
    EXPECT_EQ(layoutFor(80, 20).track.height, 13);
    const Layout short19 = layoutFor(81, 19);
    EXPECT_EQ(short19.track, (Geometry{9, 40, 2, 0}));
    EXPECT_EQ(short19.session, (Geometry{9, 40, 2, 40}));
    EXPECT_EQ(short19.volume, (Geometry{3, 40, 12, 20}));
    EXPECT_EQ(short19.keyRow, 18);

    const Layout tiny = layoutFor(20, 6);
    EXPECT_EQ(tiny.track, (Geometry{3, 10, 2, 0}));
    EXPECT_EQ(tiny.volume, (Geometry{3, 10, 6, 5}));  // below the screen: stays off
    EXPECT_EQ(tiny.help, (Geometry{4, 20, 0, 0}));
    EXPECT_EQ(tiny.progressRow, 2);
}

// Task 3 is posted while runAll is running, yet it runs in that same call, after task 2.
TEST(UiTaskQueueTest, RunsInOrderIncludingTasksPostedMeanwhile) {
    UiTaskQueue queue;
    EXPECT_TRUE(queue.empty());
    std::vector<int> ran;
    queue.post(1, [&] {
        ran.push_back(1);
        EXPECT_FALSE(queue.empty());  // the lock is not held while a task runs
        queue.post(3, [&] { ran.push_back(3); });
    });
    queue.post(2, [&] { ran.push_back(2); });
    EXPECT_FALSE(queue.empty());
    queue.runAll();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(queue.empty());
}

// Task 1 holds the last reference to token. Since seen is 0 when task 2 runs, task 1 must already
// have been destroyed.
TEST(UiTaskQueueTest, EachTaskIsDestroyedAfterItRan) {
    UiTaskQueue queue;
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    queue.post(1, [token] {});
    token.reset();
    long seen = -1;
    queue.post(2, [&] { seen = watch.use_count(); });
    queue.runAll();
    EXPECT_EQ(seen, 0);
    EXPECT_TRUE(watch.expired());
}

// Queue trace: a1, b1, then a2 replaces a1 giving b1, a2; c1 gives b1, a2, c1; b2 replaces b1
// giving a2, c1, b2.
TEST(UiTaskQueueTest, ALaterTaskOfAKindReplacesTheWaitingOneAtTheBack) {
    UiTaskQueue queue;
    std::vector<std::string> ran;
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    queue.post(1, [&ran, token] { ran.push_back("a1"); });
    token.reset();
    queue.post(2, [&] { ran.push_back("b1"); });
    queue.post(1, [&] { ran.push_back("a2"); });
    EXPECT_TRUE(watch.expired());  // the replaced task went at once, unrun
    queue.post(3, [&] { ran.push_back("c1"); });
    queue.post(2, [&] { ran.push_back("b2"); });
    queue.runAll();
    EXPECT_EQ(ran, (std::vector<std::string>{"a2", "c1", "b2"}));
}

TEST(UiTaskQueueTest, AFloodOfPostsLeavesTheLatestOfEachKind) {
    UiTaskQueue queue;
    std::vector<int> ran;
    // Keys cycle 0, 1, 2. The last posts are 9997 (key 1), 9998 (key 2) and 9999 (key 0), and they
    // run in that order.
    for (int i = 0; i < 10000; ++i) {
        queue.post(i % 3, [&ran, i] { ran.push_back(i); });
    }
    queue.runAll();
    EXPECT_EQ(ran, (std::vector<int>{9997, 9998, 9999}));
}

// Keys t * 2000 + i are distinct across all threads, so no task replaces another and all 6000 must
// run. The go flag releases the posters together so that their posts overlap.
TEST(UiTaskQueueTest, PostsFromOtherThreadsAllRun) {
    UiTaskQueue queue;
    constexpr int kPerThread = 2000;
    int ran = 0;  // touched only by the tasks, on this thread
    std::atomic<bool> go{false};
    std::vector<std::thread> posters;
    for (int t = 0; t < 3; ++t) {
        posters.emplace_back([&, t] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int i = 0; i < kPerThread; ++i) {
                queue.post(t * kPerThread + i, [&ran] { ++ran; });
            }
        });
    }
    go = true;
    // Drains the queue while the posters are still adding to it.
    while (ran < 3 * kPerThread) {
        queue.runAll();
        std::this_thread::yield();
    }
    for (auto& poster : posters) {
        poster.join();
    }
    // ran has already reached 6000, so this last call must find nothing extra to run.
    queue.runAll();
    EXPECT_EQ(ran, 3 * kPerThread);
}

}  // namespace
}  // namespace spkControl
}  // namespace velmo
