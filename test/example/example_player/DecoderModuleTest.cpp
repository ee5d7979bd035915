// The check of a decoder module file before it is loaded, on files,
// directories and links made in a temp dir under /tmp (owned by root and
// sticky, which the check lets pass).
#include "example/example_player/DecoderModule.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <ostream>
#include <string>

#include "support/TempDir.h"

namespace {

constexpr uid_t kRoot = 0;
constexpr uid_t kOther = 65534;
/// As owner: whoever runs the test (chown leaves the owner); as the
/// daemon's user: the test's effective user.
constexpr uid_t kSelf = static_cast<uid_t>(-1);

struct Row {
    const char* name;
    /// Makes the layout under `base`; returns the path to check.
    std::function<std::string(const std::string& base)> make;
    uid_t user;
    /// "" when the module may be loaded; else the refusal, "{base}" replaced.
    std::string refusal;
    /// The resolved path when the check passes, relative to `base`.
    std::string resolved = "lib/m.so";
    /// Owners other than the test's own, or root as the owner: made by root.
    bool needsRoot = false;
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

void dir(const std::string& path, mode_t mode, uid_t owner = kSelf) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    ASSERT_EQ(::chown(path.c_str(), owner, kSelf), 0) << path;
}

void file(const std::string& path, mode_t mode, uid_t owner = kSelf) {
    std::ofstream(path) << "not really a module";
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    ASSERT_EQ(::chown(path.c_str(), owner, kSelf), 0) << path;
}

/// base/lib (`dirMode`, `dirOwner`) holding m.so (`fileMode`, `fileOwner`).
std::function<std::string(const std::string&)> module(mode_t dirMode, mode_t fileMode, uid_t dirOwner = kSelf,
                                                      uid_t fileOwner = kSelf) {
    return [=](const std::string& base) {
        dir(base + "/lib", dirMode, dirOwner);
        file(base + "/lib/m.so", fileMode, fileOwner);
        return base + "/lib/m.so";
    };
}

class ModuleFiles : public ::testing::TestWithParam<Row> {};

TEST_P(ModuleFiles, AreLoadableOnlyWhenNobodyElseCanChangeThem) {
    const Row& row = GetParam();
    if (row.needsRoot && ::geteuid() != 0) {
        GTEST_SKIP() << "files of root or of another user are made by root";
    }
    testsupport::TempDir temp;
    const std::string base = temp.path();
    const std::string path = row.make(base);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    const quarn::ModuleFileCheck check = quarn::checkModuleFile(path, row.user == kSelf ? ::geteuid() : row.user);
    std::string refusal = row.refusal;
    for (auto at = refusal.find("{base}"); at != std::string::npos; at = refusal.find("{base}")) {
        refusal.replace(at, 6, base);
    }
    EXPECT_EQ(check.refusal, refusal);
    EXPECT_EQ(check.ok(), refusal.empty());
    if (check.ok()) {
        EXPECT_EQ(check.resolved, base + "/" + row.resolved);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ModuleFiles,
    ::testing::Values(
        Row{"plain", module(0755, 0644), kSelf, ""},
        Row{"linkAndDots",
            [](const std::string& base) {
                module(0755, 0644)(base);
                EXPECT_EQ(::symlink("lib/m.so", (base + "/link.so").c_str()), 0);
                return base + "/lib/../link.so";
            },
            kSelf, ""},
        Row{"missing", [](const std::string& base) { return base + "/m.so"; }, kSelf, "No such file or directory"},
        Row{"directory",
            [](const std::string& base) {
                dir(base + "/lib", 0755);
                return base + "/lib";
            },
            kSelf, "{base}/lib is not a regular file"},
        Row{"fileWritableByGroup", module(0755, 0664), kSelf, "{base}/lib/m.so is writable by group or others"},
        Row{"fileWritableByOthers", module(0755, 0646), kSelf, "{base}/lib/m.so is writable by group or others"},
        Row{"dirWritableByGroup", module(0775, 0644), kSelf, "{base}/lib is writable by group or others"},
        Row{"dirWritableByAllAndStickyOfRoot", module(01777, 0644, kRoot), kSelf, "", "lib/m.so", true},
        Row{"parentWritableByOthers",
            [](const std::string& base) {
                dir(base + "/a", 0757);
                dir(base + "/a/lib", 0755);
                file(base + "/a/lib/m.so", 0644);
                return base + "/a/lib/m.so";
            },
            kSelf, "{base}/a is writable by group or others"},
        Row{"linkIntoAWritableDir",
            [](const std::string& base) {
                dir(base + "/lib", 0755);
                dir(base + "/shared", 0777);
                file(base + "/shared/m.so", 0644);
                EXPECT_EQ(::symlink("../shared/m.so", (base + "/lib/m.so").c_str()), 0);
                return base + "/lib/m.so";
            },
            kSelf, "{base}/shared is writable by group or others"},
        Row{"linkInAWritableDirToAGoodModule",
            [](const std::string& base) {
                dir(base + "/good", 0755);
                file(base + "/good/m.so", 0644);
                dir(base + "/lib", 0777);
                EXPECT_EQ(::symlink("../good/m.so", (base + "/lib/m.so").c_str()), 0);
                return base + "/lib/m.so";
            },
            kSelf, "{base}/lib is writable by group or others"},
        Row{"underALinkInAWritableDir",
            [](const std::string& base) {
                module(0755, 0644)(base);
                dir(base + "/open", 0775);
                EXPECT_EQ(::symlink("../lib", (base + "/open/lib").c_str()), 0);
                return base + "/open/lib/m.so";
            },
            kSelf, "{base}/open is writable by group or others"},
        Row{"underALinkedDirLikeMergedUsr",
            [](const std::string& base) {
                module(0755, 0644)(base);
                EXPECT_EQ(::symlink("lib", (base + "/usrlib").c_str()), 0);
                return base + "/usrlib/m.so";
            },
            kSelf, ""},
        Row{"fileOfAnotherUser", module(0755, 0644, kRoot, kOther), kRoot,
            "{base}/lib/m.so is owned by user 65534, neither root nor the daemon's user", "", true},
        Row{"dirOfAnotherUser", module(0755, 0644, kOther, kRoot), kRoot,
            "{base}/lib is owned by user 65534, neither root nor the daemon's user", "", true},
        Row{"ofTheDaemonsUser", module(0755, 0644, kOther, kOther), kOther, "", "lib/m.so", true},
        Row{"stickyDirOfTheDaemonsUser", module(01777, 0644, kOther, kOther), kOther,
            "{base}/lib is writable by group or others", "", true}),
    [](const ::testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });

}  // namespace
