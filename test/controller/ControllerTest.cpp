// Tables of the controller library's pure parts: enum names, configuration
// checks, the logger level and the shared creation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "controller/Controller.h"
#include "controller/ControllerLog.h"
#include "controller/ControllerTestSupport.h"

namespace quarn {
namespace {

// enumName turns a type name and a number into "Type::NAME"; for an unknown value or type name it
// returns "" and prints one line to stdout. The last case shows that type names are
// case-sensitive.
TEST(EnumNameTest, NamesKnownValuesAndReportsUnknownOnes) {
    struct Case {
        const char* type;
        int32_t value;
        const char* name;  // "" for the unknown cases
    };
    const Case cases[] = {
        {"ConnectionState", 0, "ConnectionState::DISCONNECTED"},
        {"ConnectionState", 3, "ConnectionState::DISCONNECTING"},
        {"SessionState", 4, "SessionState::CANCELING"},
        {"SessionState", 1, "SessionState::STARTING"},
        {"PlaybackState", 3, "PlaybackState::PAUSED"},
        {"PlaybackState", 1, "PlaybackState::BUFFERING"},
        {"Reason", 3, "Reason::RECEIVE_ERROR"},
        {"Reason", 0, "Reason::NO_ERROR"},
        {"ServiceState", 1, "ServiceState::STARTED"},
        {"ResultCode", 3, "ResultCode::ILLEGAL_STATE"},
        {"ResultCode", 5, "ResultCode::INTERNAL_ERROR"},
        {"Reason", 4, ""},  // SERVICE_FINISH has no name on this side
        {"RepeatMode", 1, ""},
        {"AudioCodec", 1, ""},
        {"SessionState", -1, ""},
        {"sessionstate", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.value));
        // Stdout is captured around each single call, so every case checks exactly the line that
        // call printed, or that it printed nothing.
        testing::internal::CaptureStdout();
        const std::string name = enumName(c.type, c.value);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(name, c.name);
        // An empty expected name marks the unknown cases.
        if (*c.name == '\0') {
            // Example: type "Reason" with value 4 must print "Unknown state. enum_name:Reason
            // value:4" followed by a newline.
            EXPECT_EQ(out,
                      "Unknown state. enum_name:" + std::string(c.type) + " value:" + std::to_string(c.value) + "\n");
        } else {
            EXPECT_EQ(out, "");
        }
    }
}

// isValid accepts names of at most 255 characters each and a volume within [0, 1]; NaN and both
// infinities are rejected.
TEST(ServiceConfigTest, IsValidChecksNameSizesAndVolumeRange) {
    struct Case {
        std::size_t model;
        std::size_t friendly;
        double volume;
        bool valid;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Worked cases: a length of 255 with volume 1.0 passes; 256 in either name fails; 1.01 and
    // -0.01 fall just outside the range.
    const Case cases[] = {
        {0, 0, 0.0, true},    {255, 255, 1.0, true}, {256, 1, 0.5, false}, {1, 256, 0.5, false}, {1, 1, 1.01, false},
        {1, 1, -0.01, false}, {1, 1, nan, false},    {1, 1, inf, false},   {1, 1, -inf, false},  {1, 1, 0.2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.model) + "/" + std::to_string(c.friendly) + "/" + std::to_string(c.volume));
        ServiceConfig config;
        // Only the lengths matter here, so the names are runs of one repeated character.
        config.model_name_ = std::string(c.model, 'm');
        config.friendly_name_ = std::string(c.friendly, 'f');
        config.volume = c.volume;
        EXPECT_EQ(config.isValid(), c.valid);
    }
}

TEST(ControllerLogTest, LevelNumbersMapToLoggerLevels) {
    testsupport::RecordingDelegate delegate;
    // An empty path is enough to create a controller; creating one resets the "quarn" logger's
    // level.
    auto controller = Controller::create("", &delegate, false);
    ASSERT_TRUE(controller);
    auto* logger = getControllerLogger();
    EXPECT_EQ(logger->name(), "quarn");
    EXPECT_EQ(logger->level(), spdlog::level::info);  // create sets 4

    struct Case {
        int32_t level;
        spdlog::level::level_enum expected;
    };
    // Numbers 2 to 6 map to err, warn, info, debug and trace; every other number, including 0, 1,
    // 7 and -1, turns logging off.
    const Case cases[] = {
        {2, spdlog::level::err},   {3, spdlog::level::warn},  {4, spdlog::level::info},
        {5, spdlog::level::debug}, {6, spdlog::level::trace}, {0, spdlog::level::off},
        {1, spdlog::level::off},   {7, spdlog::level::off},   {-1, spdlog::level::off},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        controller->setLogLevel(c.level);
        EXPECT_EQ(logger->level(), c.expected);
    }
    // Every creation starts the logger again at info.
    auto other = Controller::create("", &delegate, false);
    // `other` keeps working after `controller`, and creating it put the level back to info after
    // the table had left it off.
    EXPECT_EQ(logger->level(), spdlog::level::info);
}

// While a shared instance lives, each later shared creation returns that same object and ignores
// its own path and delegate.
TEST(ControllerCreateTest, SharedCreationKeepsTheLiveInstance) {
    // A path too long for a Unix address fails at once, which shows whose
    // path and delegate an instance carries.
    const std::string unreachable = "/tmp/" + std::string(200, 'x');
    const std::string failed = "onConnectionFailed(Reason::CONNECTION_ERROR)";
    testsupport::RecordingDelegate first;
    testsupport::RecordingDelegate second;

    // A null delegate yields no controller, whether shared or not.
    EXPECT_FALSE(Controller::create(unreachable, nullptr, false));
    EXPECT_FALSE(Controller::create(unreachable, nullptr, true));

    auto shared1 = Controller::create(unreachable, &first, true);
    // Returns shared1 unchanged; the other path and the `second` delegate are ignored.
    auto shared2 = Controller::create("/nonexistent/elsewhere", &second, true);
    ASSERT_TRUE(shared1);
    EXPECT_EQ(shared1, shared2);
    ASSERT_TRUE(shared2->connect());
    // The failure from connecting through shared2 reaches `first`, the delegate given with the
    // first shared creation.
    ASSERT_TRUE(first.waitFor(failed));  // the first path and delegate
    EXPECT_EQ(second.count(), 0u);

    auto own = Controller::create(unreachable, &second, false);
    ASSERT_TRUE(own);
    EXPECT_NE(own, shared1);  // non-shared is always new, even while a shared one lives
    // shared1 is still alive, so this shared creation returns it, not `own`.
    EXPECT_NE(Controller::create(unreachable, &second, true), own);

    // Once every outside handle is released, the next shared creation builds a new instance, so
    // the shared slot does not keep the old one alive.
    shared1.reset();
    shared2.reset();
    auto fresh = Controller::create(unreachable, &second, true);
    ASSERT_TRUE(fresh);
    // The fresh instance is now the live shared one and is returned again, ignoring this path and
    // delegate.
    EXPECT_EQ(Controller::create("/nonexistent/elsewhere", &first, true), fresh);
    ASSERT_TRUE(fresh->connect());
    ASSERT_TRUE(second.waitFor(failed));  // a new instance with the new delegate
    // `first` keeps only its earlier failure and receives nothing from `fresh`.
    EXPECT_EQ(first.count(), 1u);
}

// createOwning makes the controller hold the delegate, so the delegate outlives the caller's own
// handles and goes away with the last controller handle.
TEST(ControllerCreateTest, AnOwnedDelegateLivesAsLongAsItsController) {
    const std::string unreachable = "/tmp/" + std::string(200, 'x');
    for (const bool shared : {false, true}) {
        auto delegate = std::make_shared<testsupport::RecordingDelegate>();
        const std::weak_ptr<testsupport::RecordingDelegate> watch = delegate;
        auto controller = Controller::createOwning(unreachable, delegate, shared);
        ASSERT_TRUE(controller);
        auto holder = controller;  // someone else holds it too
        delegate.reset();
        // Only `holder` now keeps the controller, and through it the delegate.
        controller.reset();
        ASSERT_TRUE(holder->connect());
        {
            // The locked pointer sits in its own block so it is released before holder.reset();
            // otherwise it would keep the delegate alive and the expiry check would fail.
            const auto alive = watch.lock();
            ASSERT_TRUE(alive) << "shared " << shared;
            EXPECT_TRUE(alive->waitFor("onConnectionFailed(Reason::CONNECTION_ERROR)"));
        }
        holder.reset();
        // For the shared case, this also shows the shared slot holds no strong reference.
        EXPECT_TRUE(watch.expired()) << "shared " << shared;
    }
    // A null delegate is refused here as well.
    EXPECT_FALSE(Controller::createOwning(unreachable, nullptr, false));
}

}  // namespace
}  // namespace quarn
