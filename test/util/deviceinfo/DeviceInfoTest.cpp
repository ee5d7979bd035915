/*
 * Tests generateDeviceId, which reads a network interface's hardware address and returns the MD5
 * hex digest of a fixed prefix, the MAC text, the seed and a fixed suffix, logging both the MAC
 * and the id. Each test runs in a fresh network namespace with a dummy or veth interface whose
 * address it sets, so the ids do not depend on the host's interfaces. md5sum computes the expected
 * digests independently. An interface that cannot be read gives kDeviceIdFailure and critical log
 * lines.
 */
#include "util/deviceinfo/DeviceInfo.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "support/LogCapture.h"

namespace {

using quarn::generateDeviceId;
using testsupport::LogCapture;

bool run(const std::string& command) {
    // std::system returns 0 only when the shell exits with status 0; all output is discarded.
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// MD5 of `text` by the md5sum tool, independent of the code under test.
std::string md5sum(const std::string& text) {
    // printf '%s' keeps a trailing newline out of the digest; the text is quoted with single
    // quotes.
    std::string command = "printf '%s' '" + text + "' | md5sum";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return "";
    }
    char buffer[64] = {};
    // Takes only the first 32 characters, the hex digest, which md5sum follows with its file
    // marker.
    const size_t n = std::fread(buffer, 1, 32, pipe);
    ::pclose(pipe);
    return std::string(buffer, n);
}

// Every test runs in a private network namespace of its own with one
// interface whose hardware address the test chooses.
class DeviceInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Moves the test thread into a new network namespace, so each test's interfaces are its
        // own and vanish with it.
        if (::unshare(CLONE_NEWNET) != 0) {
            GTEST_SKIP() << "unshare(CLONE_NEWNET) refused (needs root or user namespaces); device id tests skipped";
        }
        // Falls back to a veth pair when a dummy interface cannot be created.
        if (!run("ip link add " + kName + " type dummy") &&
            !run("ip link add " + kName + " type veth peer name peer0")) {
            GTEST_SKIP() << "cannot create a dummy or veth interface in the private network namespace";
        }
    }
    void setMac(const std::string& mac) { ASSERT_TRUE(run("ip link set " + kName + " address " + mac)) << mac; }

    const std::string kName = "abcdefghijklmno";  // 15 characters, the longest name an interface can bear
};

TEST_F(DeviceInfoTest, IdIsTheMd5OfSaltsMacAndSeed) {
    const struct {
        std::string mac;
        std::string seed;
    } cases[] = {
        {"a4:80:01:02:03:ff", ""},
        {"a4:80:01:02:03:ff", "extra-seed"},
        {"02:00:00:00:00:01", "extra-seed"},
    };
    std::set<std::string> ids;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mac + " / " + c.seed);
        setMac(c.mac);
        LogCapture logs;
        const std::string id = generateDeviceId(kName, c.seed);
        // The expected digest is built from the same salts, MAC and seed in the same order; any
        // change of order or salt changes the digest.
        EXPECT_EQ(id, md5sum("zorbe" + c.mac + c.seed + "plimt"));
        EXPECT_EQ(generateDeviceId(kName, c.seed), id);  // stable
        EXPECT_TRUE(logs.contains("mac addr : \"" + c.mac + "\""));
        EXPECT_TRUE(logs.contains("device id: \"" + id + "\""));
        ids.insert(id);
    }
    // Three cases give three distinct ids, so both the MAC and the seed change the result.
    EXPECT_EQ(ids.size(), std::size(cases));
}

TEST_F(DeviceInfoTest, LongNamesAreCutToFifteenCharacters) {
    setMac("a4:80:01:02:03:04");
    const std::string id = generateDeviceId(kName, "");
    EXPECT_EQ(id.size(), 32u);
    // Names longer than 15 characters are cut, so kName + "XYZ" names the same interface and
    // yields the same 32-character id.
    EXPECT_EQ(generateDeviceId(kName + "XYZ", ""), id);
}

TEST_F(DeviceInfoTest, UnknownInterfaceGivesTheFailureValue) {
    LogCapture logs;
    // The ioctl on the missing interface fails with ENODEV; exactly one critical ioctl line and
    // one assertion line are expected, and no id is logged.
    EXPECT_EQ(generateDeviceId("nosuch0", "seed"), quarn::kDeviceIdFailure);
    EXPECT_EQ(std::string(quarn::kDeviceIdFailure), "XXXXXXXXXXXXXXXX");
    auto ioctlError = logs.find("ioctl error. ret=-1, errno=\"No such device\"");
    ASSERT_EQ(ioctlError.size(), 1u);
    EXPECT_EQ(ioctlError[0].level, spdlog::level::critical);
    auto assertion = logs.find("[ASSERT] generateDeviceId(0)");
    ASSERT_EQ(assertion.size(), 1u);
    EXPECT_EQ(assertion[0].level, spdlog::level::critical);
    EXPECT_FALSE(logs.contains("device id:"));
}

}  // namespace
