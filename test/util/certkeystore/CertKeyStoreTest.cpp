/*
 * Tests how CertKeyStore finds and reads its data. When the static configuredPath is set, load
 * reads only that path. Otherwise it tries the given locations in order and reads the first one
 * that opens, copying its whole contents into the output string. The fixture builds a fresh
 * temporary directory holding a text file, a binary file and an empty file. It clears
 * configuredPath before and after each test so that no case leaks into the next. Each case
 * captures standard error to check the exact messages, and checks that a failed load leaves the
 * output string as it was.
 */
#include "util/certkeystore/CertKeyStore.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using quarn::CertKeyStore;
namespace fs = std::filesystem;

// load prints this exact line when no path yields data; the cases append it after any messages
// about single locations.
constexpr char kFailureLine[] = "[CertKeyStore::load] failed to load any certificate\n";

std::string binaryContents() {
    std::string data;
    // Gives 40 × 256 = 10240 bytes that include zero bytes and newlines, so a load that stopped at
    // a zero byte or translated line endings would not match.
    for (int round = 0; round < 40; ++round) {  // larger than one read
        for (int byte = 0; byte < 256; ++byte) {
            data.push_back(static_cast<char>(byte));
        }
    }
    return data;
}

class CertKeyStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "certkeystore-XXXXXX").string();
        // mkdtemp overwrites the XXXXXX inside pattern's own buffer, so afterwards pattern holds
        // the created directory's name; a null result fails setup.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        write("text.dat", "certificate material");
        write("binary.dat", binaryContents());
        write("empty.dat", "");
        // configuredPath is static and shared by every store; clearing it makes lookup fall
        // through to the locations list.
        CertKeyStore::configuredPath.clear();
    }
    void TearDown() override {
        CertKeyStore::configuredPath.clear();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    void write(const std::string& name, const std::string& data) {
        std::ofstream(dir_ / name, std::ios::binary) << data;
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

TEST_F(CertKeyStoreTest, LoadsTheConfiguredFileOrTheFirstLocationThatOpens) {
    // A location that is there but cannot be read is named on standard error
    // with the system's reason; absent ones are passed over quietly.
    const std::string unreadableDir = "[CertKeyStore::load] cannot read " + dir_.string() + ": Is a directory\n";
    const struct {
        const char* name;
        std::string configured;
        std::vector<std::string> locations;
        bool loaded;
        std::string contents;
        std::string errors;
    } cases[] = {
        {"configured file", path("text.dat"), {path("binary.dat")}, true, "certificate material", ""},
        {"configured file missing", path("missing.dat"), {path("text.dat")}, false, "", kFailureLine},
        {"configured path is a directory", dir_.string(), {path("text.dat")}, false, "", unreadableDir + kFailureLine},
        {"first location that opens",
         "",
         {path("missing.dat"), path("binary.dat"), path("text.dat")},
         true,
         binaryContents(),
         ""},
        {"a directory before a file",
         "",
         {dir_.string(), path("text.dat")},
         true,
         "certificate material",
         unreadableDir},
        {"empty file", "", {path("missing.dat"), path("empty.dat")}, true, "", ""},
        {"nothing opens", "", {path("missing.dat"), path("missing2.dat")}, false, "", kFailureLine},
        {"nothing readable", "", {path("missing.dat"), dir_.string()}, false, "", unreadableDir + kFailureLine},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CertKeyStore::configuredPath = c.configured;
        CertKeyStore store(c.locations);
        // The sentinel shows whether load wrote to out; failed cases expect it unchanged.
        std::string out = "untouched";
        testing::internal::CaptureStderr();
        const bool loaded = store.load(out);
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(loaded, c.loaded);
        EXPECT_EQ(out, c.loaded ? c.contents : "untouched");
        EXPECT_EQ(errors, c.errors);
    }
}

TEST_F(CertKeyStoreTest, DefaultLocationsEndInTheWorkingDirectory) {
    EXPECT_EQ(CertKeyStore::defaultLocations(),
              (std::vector<std::string>{"/etc/velmo_connect_certkey.dat", "/usr/etc/velmo_connect_certkey.dat",
                                        "./velmo_connect_certkey.dat"}));
    // A real file in either system location would be found before the working-directory copy, so
    // the test skips rather than read it.
    if (fs::exists("/etc/velmo_connect_certkey.dat") || fs::exists("/usr/etc/velmo_connect_certkey.dat")) {
        GTEST_SKIP() << "a device certificate file is installed on this machine";
    }
    write("velmo_connect_certkey.dat", binaryContents());
    const fs::path previous = fs::current_path();
    fs::current_path(dir_);
    std::string out;
    const bool loaded = CertKeyStore::create()->load(out);
    // The working directory is restored before any expectation, and since nothing between the two
    // changes of directory asserts, it is always put back.
    fs::current_path(previous);
    EXPECT_TRUE(loaded);
    EXPECT_EQ(out, binaryContents());
}

}  // namespace
