/*
 * Checks the logging front end: a testsupport::LogCapture is set up with a level number, messages
 * go out through the QLOG_* macros, and the captured records' message, file, level and formatted
 * text are checked. Tests that change the shared logger through setLogLevel or setLogPattern put
 * level 4 or the default formatter back before they end, so later tests start from the default.
 */
#include <gtest/gtest.h>

#include <regex>

#include "framework/log/Log.h"
#include "support/LogCapture.h"

namespace {

using spdlog::level::level_enum;

TEST(Log, RecordLayoutCarriesTimeNameLevelAndSourceLocation) {
    testsupport::LogCapture capture(4);
    QLOG_INFO("hello {}", 42);
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    // The record keeps only the bare file name, with no directory, which is also what the default
    // layout prints before the line number.
    EXPECT_EQ(records[0].file, "LogTest.cpp");
    EXPECT_EQ(records[0].message, "hello 42");
    std::regex layout(
        R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[quarn\] \[info\] \[LogTest\.cpp:\d+\] hello 42\r?\n$)");
    EXPECT_TRUE(std::regex_match(records[0].formatted, layout)) << records[0].formatted;
}

// Number to level: 1 is critical and each step up is one level more verbose, through 6 for trace;
// 0 and anything outside 1..6, such as 7, -1 or 100, turns logging off.
TEST(Log, LevelNumbersSelectLoggerLevels) {
    struct Case {
        int number;
        level_enum expected;
    };
    const Case cases[] = {
        {0, level_enum::off},  {1, level_enum::critical}, {2, level_enum::err},   {3, level_enum::warn},
        {4, level_enum::info}, {5, level_enum::debug},    {6, level_enum::trace}, {7, level_enum::off},
        {-1, level_enum::off}, {100, level_enum::off},
    };
    for (const auto& c : cases) {
        quarn::setLogLevel(c.number);
        EXPECT_EQ(quarn::getLogger()->level(), c.expected) << "number " << c.number;
    }
    quarn::setLogLevel(4);
}

TEST(Log, DefaultLevelPassesInfoAndAboveOnly) {
    testsupport::LogCapture capture(4);
    QLOG_TRACE("t");
    QLOG_DEBUG("d");
    QLOG_INFO("i");
    QLOG_WARN("w");
    QLOG_ERROR("e");
    QLOG_CRITICAL("c");
    std::vector<std::string> seen;
    for (auto& r : capture.records()) {
        seen.push_back(r.message);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"i", "w", "e", "c"}));
}

TEST(Log, LevelZeroSilencesEvenCriticalAndSixPassesTrace) {
    {
        testsupport::LogCapture capture(0);
        QLOG_CRITICAL("c");
        EXPECT_TRUE(capture.records().empty());
    }
    {
        testsupport::LogCapture capture(6);
        QLOG_TRACE("t");
        ASSERT_EQ(capture.records().size(), 1u);
        EXPECT_EQ(capture.records()[0].level, level_enum::trace);
    }
}

TEST(Log, AssertHelperLogsFunctionAndConditionAtCritical) {
    testsupport::LogCapture capture(4);
    // QLOG_ASSERT takes a function name and a condition text and logs "[ASSERT]
    // <function>(<condition>)" at critical, so procPlay and the CHK_PARAM text become the message
    // checked below.
    QLOG_ASSERT("procPlay", "CHK_PARAM(data, kJsonMediaSeqNo, number)");
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, level_enum::critical);
    EXPECT_EQ(records[0].message, "[ASSERT] procPlay(CHK_PARAM(data, kJsonMediaSeqNo, number))");
}

TEST(Log, PatternVariantUsesCompactLayout) {
    testsupport::LogCapture capture(4);
    // Pattern number 4 selects the compact layout: a one-letter level, no spaces between the
    // bracketed fields, and the logger name followed by a source path that may include
    // directories, hence the ".*" before LogTest.cpp in the regex.
    quarn::setLogPattern(4);
    QLOG_INFO("compact");
    // auto deduces a value here, so these records are a copy taken before the formatter reset and
    // keep the compact text asserted below.
    auto records = capture.records();
    // Restore the default layout on every sink before asserting.
    quarn::getLogger()->set_formatter(std::make_unique<spdlog::pattern_formatter>());
    ASSERT_EQ(records.size(), 1u);
    std::regex layout(
        R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\]\[I\]\[quarn:.*LogTest\.cpp:\d+\] compact\r?\n$)");
    EXPECT_TRUE(std::regex_match(records[0].formatted, layout)) << records[0].formatted;
}

}  // namespace
