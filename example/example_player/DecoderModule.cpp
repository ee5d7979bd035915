#include "example/example_player/DecoderModule.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace quarn {

namespace {

/// Why `path`, described by `info`, may not hold code for this process, or
/// empty: it must belong to root or `user`, and only a root-owned sticky
/// directory may be writable by group or others.
std::string refusalOf(const std::string& path, const struct stat& info, uid_t user) {
    if (info.st_uid != 0 && info.st_uid != user) {
        return path + " is owned by user " + std::to_string(info.st_uid) + ", neither root nor the daemon's user";
    }
    const bool rootSticky = S_ISDIR(info.st_mode) && info.st_uid == 0 && (info.st_mode & S_ISVTX) != 0;
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !rootSticky) {
        return path + " is writable by group or others";
    }
    return {};
}

}  // namespace

std::string decoderModuleBesideProgram() {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !program.is_absolute()) {
        return {};
    }
    return (program.parent_path() / STREAMD_DECODER_MODULE_FROM_BIN).lexically_normal().string();
}

ModuleFileCheck checkModuleFile(const std::string& path, uid_t user) {
    ModuleFileCheck check;
    if (path.empty()) {
        check.refusal = "no path";
        return check;
    }
    std::error_code error;
    const std::filesystem::path resolved = std::filesystem::canonical(path, error);
    if (error) {
        check.refusal = error.message();
        return check;
    }
    check.resolved = resolved.string();
    struct stat info {};
    if (::lstat(check.resolved.c_str(), &info) != 0) {
        check.refusal = check.resolved + ": " + std::generic_category().message(errno);
        return check;
    }
    if (!S_ISREG(info.st_mode)) {
        check.refusal = check.resolved + " is not a regular file";
        return check;
    }
    check.refusal = refusalOf(check.resolved, info, user);
    for (std::filesystem::path dir = resolved.parent_path(); check.ok(); dir = dir.parent_path()) {
        if (::lstat(dir.c_str(), &info) != 0) {
            check.refusal = dir.string() + ": " + std::generic_category().message(errno);
            break;
        }
        check.refusal = refusalOf(dir.string(), info, user);
        if (dir == dir.root_path()) {
            break;
        }
    }
    return check;
}

}  // namespace quarn
