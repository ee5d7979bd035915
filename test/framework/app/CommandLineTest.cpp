/*
 * Tests VelmoConnect's command-line handling and the CommandLineParser it builds on. Argv owns its
 * strings and builds a null-terminated argv with a program path first, and joined renders argument
 * lists for failure traces. Table-driven cases check the daemon's defaults and each option's
 * effect on Settings, when the log level takes effect, range errors that throw
 * std::invalid_argument after earlier options were stored, and the return codes for help and
 * errors. Parser cases pin exact error messages, value conversion, boolean spellings and the help
 * layout. The file ends with the OpenSSL version-warning rule and the version strings.
 */
#include "framework/app/CommandLine.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/app/VelmoConnect.h"
#include "framework/log/Log.h"

namespace {

using quarn::CommandLineParser;
using quarn::VelmoConnect;

/// argv for a parse: "streamd" followed by `args`.
class Argv {
public:
    // The program path goes in at index 0 so that argc counts it. pointers_ is filled only after
    // every insertion, because inserting can reallocate strings_ and move the string buffers. The
    // trailing nullptr follows main's argv convention. The object must stay alive and unchanged
    // while argv() is in use.
    explicit Argv(std::vector<std::string> args, std::string program = "/usr/bin/streamd") : strings_(std::move(args)) {
        strings_.insert(strings_.begin(), std::move(program));
        for (auto& s : strings_) {
            pointers_.push_back(s.data());
        }
        pointers_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(strings_.size()); }
    char** argv() { return pointers_.data(); }

private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

// Brackets keep empty arguments visible: {"--clientid", ""} becomes [--clientid][].
std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& a : args) {
        text += "[" + a + "]";
    }
    return text;
}

// --- the daemon's option table -------------------------------------------

TEST(VelmoConnectCommandLine, NoArgumentsKeepEveryDefault) {
    // With only the program name, every field keeps its built-in value; these expectations pin
    // each default.
    VelmoConnect app;
    Argv argv({});
    ASSERT_EQ(app.applyCommandLine(argv.argc(), argv.argv()), 0);
    const auto& s = app.settings();
    EXPECT_FALSE(s.mdnsConfig_.useDaemon_);
    EXPECT_TRUE(s.mdnsConfig_.autoStart_);
    EXPECT_EQ(s.mdnsConfig_.serviceName_, "VelmoConnect");
    EXPECT_EQ(s.mdnsConfig_.serviceType_, "_velmoconnect._tcp");
    EXPECT_EQ(s.mdnsConfig_.modelName_, "Velmo Connect Test Platform");
    EXPECT_EQ(s.mdnsConfig_.capability, 0u);
    EXPECT_EQ(s.mdnsConfig_.port, 2019);
    // The default device id is 32 '0' characters.
    EXPECT_EQ(s.mdnsConfig_.deviceId, std::string(32, '0'));
    EXPECT_EQ(s.mdnsConfig_.friendlyName_, "VelmoConnect");
    EXPECT_EQ(s.clientCommConfig_.port, 2019);
    EXPECT_FALSE(s.clientCommConfig_.disableAppSecurity);
    EXPECT_EQ(s.clientCommConfig_.websocketLogLevel, 0);
    EXPECT_FALSE(s.playbackConfig_.disableWebSecurity_);
    EXPECT_FALSE(s.queueConfig_.disableWebSecurity_);
    EXPECT_EQ(s.speakerConfig_.ctrlUnixSocketPath, "/tmp/quarn-controller");
    EXPECT_EQ(s.webCaPath_, "");
    EXPECT_EQ(s.clientId_, "");
    EXPECT_EQ(s.netifForDeviceId_, "eth0");
    EXPECT_EQ(s.additionalSeed_, "");
    EXPECT_EQ(s.certificatePath_, "");
    EXPECT_EQ(s.clientCommConfig_.recipientKeyPath, "/etc/velmo_connect_recipient.pem");
    EXPECT_FALSE(s.enableDebugPort_);
    EXPECT_EQ(s.eventHost_, "");
}

TEST(VelmoConnectCommandLine, EachOptionWritesItsSettings) {
    using Settings = VelmoConnect::Settings;
    struct Case {
        std::vector<std::string> args;
        std::function<void(const Settings&)> check;
    };
    // Values can follow an option in three ways: after '=', after ':', or as the next token. Empty
    // tokens are skipped when looking for a value, so "--clientid" "" "abc" stores abc. An
    // attached empty value, as in --clientid=, stores the empty string.
    const Case cases[] = {
        {{"--clientid=abc"}, [](const Settings& s) { EXPECT_EQ(s.clientId_, "abc"); }},
        {{"--clientid:abc"}, [](const Settings& s) { EXPECT_EQ(s.clientId_, "abc"); }},
        {{"--clientid", "abc"}, [](const Settings& s) { EXPECT_EQ(s.clientId_, "abc"); }},
        {{"--clientid", "", "abc"}, [](const Settings& s) { EXPECT_EQ(s.clientId_, "abc"); }},
        {{"--clientid="}, [](const Settings& s) { EXPECT_EQ(s.clientId_, ""); }},
        {{"--codec-mpegh", "true", "--codec-atmos", "yes"},
         [](const Settings& s) { EXPECT_EQ(s.mdnsConfig_.capability, 5u); }},
        {{"--codec-mpegh", "false"}, [](const Settings& s) { EXPECT_EQ(s.mdnsConfig_.capability, 0u); }},
        {{"--codec-atmos", "ON", "--codec-mpegh", "No"},
         [](const Settings& s) { EXPECT_EQ(s.mdnsConfig_.capability, 4u); }},
        {{"--codec-atmos=1", "--codec-mpegh:Y"}, [](const Settings& s) { EXPECT_EQ(s.mdnsConfig_.capability, 5u); }},
        {{"--websocket-port", "8080"},
         [](const Settings& s) {
             EXPECT_EQ(s.mdnsConfig_.port, 8080);
             EXPECT_EQ(s.clientCommConfig_.port, 8080);
         }},
        {{"-p=1"}, [](const Settings& s) { EXPECT_EQ(s.clientCommConfig_.port, 1); }},
        {{"-p:65535"}, [](const Settings& s) { EXPECT_EQ(s.mdnsConfig_.port, 65535); }},
        {{"--disable-web-security", "on"},
         [](const Settings& s) {
             EXPECT_TRUE(s.playbackConfig_.disableWebSecurity_);
             EXPECT_TRUE(s.queueConfig_.disableWebSecurity_);
         }},
        {{"--disable-app-security", "TRUE"},
         [](const Settings& s) { EXPECT_TRUE(s.clientCommConfig_.disableAppSecurity); }},
        {{"--enable-websocket-log", "3"},
         [](const Settings& s) { EXPECT_EQ(s.clientCommConfig_.websocketLogLevel, 3); }},
        {{"-m", "Model X", "-f", "Kitchen"},
         [](const Settings& s) {
             EXPECT_EQ(s.mdnsConfig_.modelName_, "Model X");
             EXPECT_EQ(s.mdnsConfig_.friendlyName_, "Kitchen");
         }},
        {{"--model-name=a=b:c"}, [](const Settings& s) { EXPECT_EQ(s.mdnsConfig_.modelName_, "a=b:c"); }},
        {{"--controller-unix-socket-path:/run/a=b"},
         [](const Settings& s) { EXPECT_EQ(s.speakerConfig_.ctrlUnixSocketPath, "/run/a=b"); }},
        {{"--web-ca-path", "/etc/ca", "--vc-certificate-path", "/etc/cert.dat", "--vc-recipient-key-path",
          "/etc/recipient.pem"},
         [](const Settings& s) {
             EXPECT_EQ(s.webCaPath_, "/etc/ca");
             EXPECT_EQ(s.certificatePath_, "/etc/cert.dat");
             EXPECT_EQ(s.clientCommConfig_.recipientKeyPath, "/etc/recipient.pem");
         }},
        {{"--netif-for-deviceid", "wlan0", "--additional-seed", "seed"},
         [](const Settings& s) {
             EXPECT_EQ(s.netifForDeviceId_, "wlan0");
             EXPECT_EQ(s.additionalSeed_, "seed");
         }},
        {{"--enable-debug-port", "off"}, [](const Settings& s) { EXPECT_FALSE(s.enableDebugPort_); }},
        {{"--enable-debug-port", "1"}, [](const Settings& s) { EXPECT_TRUE(s.enableDebugPort_); }},
        {{"--event-host", "127.0.0.1:8443"}, [](const Settings& s) { EXPECT_EQ(s.eventHost_, "127.0.0.1:8443"); }},
        {{"--event-host=[::1]:443"}, [](const Settings& s) { EXPECT_EQ(s.eventHost_, "[::1]:443"); }},
        {{"--event-host:events.example.com"}, [](const Settings& s) { EXPECT_EQ(s.eventHost_, "events.example.com"); }},
        {{"--event-host="}, [](const Settings& s) { EXPECT_EQ(s.eventHost_, ""); }},
    };
    // Each case uses a fresh app, so settings cannot carry over from one case to the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        VelmoConnect app;
        Argv argv(c.args);
        ASSERT_EQ(app.applyCommandLine(argv.argc(), argv.argv()), 0);
        c.check(app.settings());
    }
}

// The level takes effect during the parse, with values 0 to 6 running from off up to trace. The
// logger is global, so the test sets it back to 4 afterwards to keep later tests unaffected.
TEST(VelmoConnectCommandLine, LogLevelTakesEffectDuringTheParse) {
    struct Case {
        std::string value;
        spdlog::level::level_enum level;
    };
    const Case cases[] = {{"0", spdlog::level::off},  {"1", spdlog::level::critical}, {"2", spdlog::level::err},
                          {"3", spdlog::level::warn}, {"4", spdlog::level::info},     {"5", spdlog::level::debug},
                          {"6", spdlog::level::trace}};
    for (const auto& c : cases) {
        VelmoConnect app;
        Argv argv({"-l", c.value});
        ASSERT_EQ(app.applyCommandLine(argv.argc(), argv.argv()), 0);
        EXPECT_EQ(quarn::getLogger()->level(), c.level) << c.value;
    }
    quarn::setLogLevel(4);
}

// Each case stores --clientid before the failing option. After the throw that value and the
// default port 2019 remain, so options are applied one at a time and a failure rolls nothing back.
// The accepted ranges are log level 0 to 6, port 1 to 65535 and websocket log 0 to 3. An event
// host is rejected if it has a scheme, an unbracketed IPv6 address, port 0 or a path.
TEST(VelmoConnectCommandLine, RangeChecksThrowAndKeepWhatCameBefore) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--clientid", "kept", "--log-level", "7"}, "Log level outside range"},
        {{"--clientid", "kept", "--log-level=-1"}, "Log level outside range"},
        {{"--clientid", "kept", "--websocket-port", "0"}, "invalid port value"},
        {{"--clientid", "kept", "--websocket-port", "70000"}, "invalid port value"},
        {{"--clientid", "kept", "-p=-5"}, "invalid port value"},
        {{"--clientid", "kept", "--enable-websocket-log", "4"}, "Websocket log level outside range"},
        {{"--clientid", "kept", "--enable-websocket-log=-1"}, "Websocket log level outside range"},
        {{"--clientid", "kept", "--event-host", "https://events.example.com"}, "invalid event host"},
        {{"--clientid", "kept", "--event-host", "::1"}, "invalid event host"},
        {{"--clientid", "kept", "--event-host=events.example.com:0"}, "invalid event host"},
        {{"--clientid", "kept", "--event-host=events.example.com/api"}, "invalid event host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        VelmoConnect app;
        Argv argv(c.args);
        try {
            app.applyCommandLine(argv.argc(), argv.argv());
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        EXPECT_EQ(app.settings().clientId_, "kept");
        EXPECT_EQ(app.settings().clientCommConfig_.port, 2019);
    }
    quarn::setLogLevel(4);
}

// The result is 1 when help is requested, even if an unknown token follows. It is -1 for an
// unknown option, a missing value or a value that will not convert. Range errors throw instead, as
// the previous test shows.
TEST(VelmoConnectCommandLine, ResultsForHelpAndErrors) {
    struct Case {
        std::vector<std::string> args;
        int result;
    };
    const Case cases[] = {
        {{"--help"}, 1},
        {{"--clientid", "x", "-h", "--bogus"}, 1},
        {{"-?"}, 1},
        {{"--bogus"}, -1},
        {{"--clientid"}, -1},
        {{"--codec-mpegh", "maybe"}, -1},
        {{"--websocket-port", "port"}, -1},
    };
    for (const auto& c : cases) {
        VelmoConnect app;
        Argv argv(c.args);
        EXPECT_EQ(app.applyCommandLine(argv.argc(), argv.argv()), c.result) << joined(c.args);
    }
}

// --- the parser itself ------------------------------------------------------

struct Seen {
    std::vector<std::string> calls;
    bool help = false;
};

// Each setter appends to seen.calls in call order, so a case can tell which options were applied
// before a failure. --count throws on 13 to stand for a setter that rejects a value.
CommandLineParser makeParser(Seen& seen) {
    CommandLineParser parser;
    parser.addString({"--name", "-n"}, "text", "A name",
                     [&seen](const std::string& v) { seen.calls.push_back("name=" + v); });
    parser.addInt({"--count"}, "number", "A count", [&seen](int v) {
        if (v == 13) {
            throw std::invalid_argument("unlucky");
        }
        seen.calls.push_back("count=" + std::to_string(v));
    });
    parser.addUnsigned({"--level"}, "number", "A level",
                       [&seen](unsigned int v) { seen.calls.push_back("level=" + std::to_string(v)); });
    parser.addBool({"--flag"}, "true|false", "A flag",
                   [&seen](bool v) { seen.calls.push_back(std::string("flag=") + (v ? "1" : "0")); });
    parser.addHelp({"-?", "-h", "--help"}, "display usage information", [&seen] { seen.help = true; });
    return parser;
}

// As the cases show, each option may appear only once, so a second --name or -n, or any bare word,
// is unrecognised. An unknown option is reported by name alone, without its =value. A value in a
// separate token may not be empty or start with '-', but an attached value may.
TEST(CommandLineParser, ParsesOrReportsTheExactMessage) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
        std::vector<std::string> calls;
        bool help;
    };
    // Integer conversion reads a leading number and ignores what follows, so 12abc gives 12. It
    // fails when there are no digits or the number overflows int. The unsigned option accepts
    // values up to 4294967295 and wraps -1 to that value.
    const Case cases[] = {
        {{}, "", {}, false},
        {{"--name", "a", "--count=3", "--level:4", "--flag", "yes"},
         "",
         {"name=a", "count=3", "level=4", "flag=1"},
         false},
        {{"--bogus"}, "Unrecognised token: --bogus", {}, false},
        {{"--bogus=1"}, "Unrecognised token: --bogus", {}, false},
        {{"positional"}, "Unrecognised token: positional", {}, false},
        {{"--name", "a", "b"}, "Unrecognised token: b", {"name=a"}, false},
        {{"-"}, "Unrecognised token: -", {}, false},
        {{"--name", "a", "--name", "b"}, "Unrecognised token: --name", {"name=a"}, false},
        {{"--name=a", "-n:b"}, "Unrecognised token: -n", {"name=a"}, false},
        {{"--name"}, "Expected argument following --name", {}, false},
        {{"-n"}, "Expected argument following -n", {}, false},
        {{"--name", "--count", "1"}, "Expected argument following --name", {}, false},
        {{"--count", "-1"}, "Expected argument following --count", {}, false},
        {{"--name", ""}, "Expected argument following --name", {}, false},
        {{"--count=-1"}, "", {"count=-1"}, false},
        {{"--name=-x"}, "", {"name=-x"}, false},
        {{"--name="}, "", {"name="}, false},
        {{"--count", "12abc"}, "", {"count=12"}, false},
        {{"--count", "abc"}, "Unable to convert 'abc' to destination type", {}, false},
        {{"--count", "99999999999"}, "Unable to convert '99999999999' to destination type", {}, false},
        {{"--count="}, "Unable to convert '' to destination type", {}, false},
        {{"--level", "4294967295"}, "", {"level=4294967295"}, false},
        {{"--level", "4294967296"}, "Unable to convert '4294967296' to destination type", {}, false},
        {{"--level=-1"}, "", {"level=4294967295"}, false},
        {{"--flag", "maybe"}, "Expected a boolean value but did not recognise: 'maybe'", {}, false},
        {{"--flag="}, "Expected a boolean value but did not recognise: ''", {}, false},
        {{"--help"}, "", {}, true},
        {{"--name", "a", "-h", "--bogus", "--count", "x"}, "", {"name=a"}, true},
        {{"-?=whatever", "--name", "a"}, "", {}, true},
        {{"--bogus", "--help"}, "Unrecognised token: --bogus", {}, false},
    };
    // Help ends the parse at once: setters before it have run, later bad tokens are ignored, and a
    // value attached to the help option is ignored too. An error that comes before help still
    // wins.
    for (const auto& c : cases) {
        SCOPED_TRACE(joined(c.args));
        Seen seen;
        auto parser = makeParser(seen);
        Argv argv(c.args);
        auto result = parser.parse(argv.argc(), argv.argv());
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(seen.calls, c.calls);
        EXPECT_EQ(seen.help, c.help);
    }
}

// toBool matches y, 1, true, yes and on, or n, 0, false, no and off, in any case. Anything else
// gives nullopt, including the empty string and text with surrounding spaces.
TEST(CommandLineParser, BooleansAreReadWithoutRegardToCase) {
    const std::pair<const char*, bool> accepted[] = {
        {"y", true},    {"1", true},    {"true", true}, {"yes", true},    {"on", true},  {"Y", true},
        {"TRUE", true}, {"Yes", true},  {"oN", true},   {"n", false},     {"0", false},  {"false", false},
        {"no", false},  {"off", false}, {"N", false},   {"FaLsE", false}, {"NO", false}, {"OFF", false}};
    for (const auto& [text, value] : accepted) {
        EXPECT_EQ(CommandLineParser::toBool(text), std::optional<bool>(value)) << text;
    }
    for (const char* text : {"", "2", "t", "f", "yess", " true", "true ", "enable"}) {
        EXPECT_EQ(CommandLineParser::toBool(text), std::nullopt) << "[" << text << "]";
    }
}

// A setter's exception leaves parse unwrapped after the earlier setters have run. The record of
// which options were seen is reset by the next parse, so using --name again succeeds.
TEST(CommandLineParser, ASetterExceptionPassesThroughAndEarlierOptionsStay) {
    Seen seen;
    auto parser = makeParser(seen);
    Argv argv({"--name", "a", "--count", "13", "--flag", "1"});
    EXPECT_THROW(parser.parse(argv.argc(), argv.argv()), std::invalid_argument);
    EXPECT_EQ(seen.calls, std::vector<std::string>{"name=a"});
    // The next parse starts afresh: no option counts as seen.
    Argv again({"--name", "b"});
    EXPECT_TRUE(parser.parse(again.argc(), again.argv()).ok());
}

TEST(CommandLineParser, HelpTextHasTheUsageAndOneRowPerOptionWithin80Columns) {
    CommandLineParser parser;
    parser.addString({"--short", "-s"}, "x", "Short help", [](const std::string&) {});
    parser.addString({"--a-very-long-option-name-that-needs-wrapping"}, "a_long_value_hint",
                     "A help text that is long enough to be wrapped over more than one line of the second column",
                     [](const std::string&) {});
    parser.addInt({"--listed"}, "n", "Levels\n      0: none\n      1: some\n", [](int) {});
    parser.addHelp({"-?", "-h", "--help"}, "display usage information", [] {});
    // Only the program's file name appears in the usage line: the path C:\tools\bin/streamd shows
    // as streamd.
    Argv argv({"--help"}, "C:\\tools\\bin/streamd");
    ASSERT_TRUE(parser.parse(argv.argc(), argv.argv()).ok());
    std::string text = parser.helpText();

    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "usage:");
    EXPECT_EQ(lines[1], "  streamd options");
    EXPECT_EQ(lines[2], "");
    EXPECT_EQ(lines[3], "where options are:");
    // Every line, including wrapped ones, must fit in 80 columns and must not end in a blank.
    for (const auto& line : lines) {
        EXPECT_LE(line.size(), 80u) << line;
        EXPECT_TRUE(line.empty() || line.back() != ' ') << "trailing blank: [" << line << "]";
    }
    // The help text starts at index 44. A name that is too long for the first column breaks after
    // a hyphen and carries on with its value hint. Help text wraps at word boundaries. Embedded
    // newlines continue at index 44 and keep their own leading spaces, so "0: none" starts at 50,
    // and the final newline adds no empty row.
    const std::string expectedRows =
        "  --short, -s <x>                           Short help\n"
        "  --a-very-long-option-name-that-needs-     A help text that is long enough\n"
        "  wrapping <a_long_value_hint>              to be wrapped over more than one\n"
        "                                            line of the second column\n"
        "  --listed <n>                              Levels\n"
        "                                                  0: none\n"
        "                                                  1: some\n"
        "  -?, -h, --help                            display usage information\n";
    // 19 is the length of "where options are:\n", so the substring begins at the first option row.
    EXPECT_EQ(text.substr(text.find("where options are:\n") + 19), expectedRows);
}

// --- OpenSSL check ----------------------------------------------------------

TEST(OpensslVersionCheck, WarnsOnlyForAnotherMajorVersionOrReleaseStatus) {
    struct Case {
        unsigned long runtime;
        bool warns;
    };
    // The message must carry both numbers in lowercase hex with no leading zeros and end in a
    // newline. The table's marks, not this check, decide which runtime values warn.
    const unsigned long built = 0x300000a0UL;
    const Case cases[] = {
        {0x300000a0UL, false},  // the same
        {0x30000020UL, false},  // 3.0.2
        {0x30100000UL, false},  // 3.1.0
        {0x30200010UL, false},  // 3.2.1
        {0x300000afUL, true},   // release status differs
        {0x300000a1UL, true},   // a pre-release
        {0x101010bfUL, true},   // 1.1.1
        {0x400000a0UL, true},   // 4.0
    };
    for (const auto& c : cases) {
        std::string warning = quarn::opensslVersionWarning(built, c.runtime);
        if (c.warns) {
            char expected[100];
            std::snprintf(expected, sizeof(expected),
                          "OpenSSL version mismatch. Built against 300000a0, you have %lx\n", c.runtime);
            EXPECT_EQ(warning, expected);
        } else {
            EXPECT_EQ(warning, "") << std::hex << c.runtime;
        }
    }
}

// The commit id must be exactly 40 lowercase hexadecimal characters.
TEST(VelmoConnectVersion, VersionAndCommitId) {
    EXPECT_STREQ(VelmoConnect::getVersion(), "1.5.2.56");
    std::string commit = VelmoConnect::getCommitId();
    EXPECT_EQ(commit.size(), 40u);
    EXPECT_EQ(commit.find_first_not_of("0123456789abcdef"), std::string::npos) << commit;
}

}  // namespace
