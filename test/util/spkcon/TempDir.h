// Test helper: a private temporary directory, removed with its files.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace testsupport {

class TempDir {
public:
    // mkdtemp replaces the Xs with a unique name and creates the directory. On failure path_ stays
    // empty and the destructor does nothing.
    TempDir() {
        char pattern[] = "/tmp/streamd-test-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        path_ = made != nullptr ? made : "";
    }
    // Unlinks each direct entry except "." and "..", then removes the directory itself.
    ~TempDir() {
        if (path_.empty()) {
            return;
        }
        if (DIR* dir = ::opendir(path_.c_str())) {
            while (dirent* entry = ::readdir(dir)) {
                std::string name = entry->d_name;
                if (name != "." && name != "..") {
                    ::unlink((path_ + "/" + name).c_str());
                }
            }
            ::closedir(dir);
        }
        ::rmdir(path_.c_str());
    }
    // Copying is deleted, so no two objects ever remove the same directory.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace testsupport
