#include "example/example_player/DecoderModule.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace quarn {

namespace {

/// Why `path`, described by `info`, may not hold code for this process, or
/// empty: it must belong to root or `user`, and only a root-owned sticky
/// directory may be writable by group or others. A link's own mode means
/// nothing (only who may write its directory can replace it).
std::string refusalOf(const std::string& path, const struct stat& info, uid_t user) {
    if (info.st_uid != 0 && info.st_uid != user) {
        return path + " is owned by user " + std::to_string(info.st_uid) + ", neither root nor the daemon's user";
    }
    if (S_ISLNK(info.st_mode)) {
        return {};
    }
    const bool rootSticky = S_ISDIR(info.st_mode) && info.st_uid == 0 && (info.st_mode & S_ISVTX) != 0;
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !rootSticky) {
        return path + " is writable by group or others";
    }
    return {};
}

/// The refusal of the first directory above `entry`, up to "/", that may
/// not hold code for this process; empty when none. Each directory is looked
/// at as it stands on the way (a directory that is a link counts as a link).
std::string refusalOfDirectoriesAbove(const std::filesystem::path& entry, uid_t user) {
    struct stat info {};
    for (std::filesystem::path dir = entry.parent_path();; dir = dir.parent_path()) {
        if (::lstat(dir.c_str(), &info) != 0) {
            return dir.string() + ": " + std::generic_category().message(errno);
        }
        std::string refusal = refusalOf(dir.string(), info, user);
        if (!refusal.empty() || !dir.has_relative_path()) {
            return refusal;
        }
    }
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
    // The directories of the path as given, before any link is followed:
    // whoever may write one of them can put a link to any file in it.
    const std::filesystem::path given = std::filesystem::absolute(path, error);
    if (error) {
        check.refusal = error.message();
        return check;
    }
    const std::filesystem::path resolved = std::filesystem::canonical(path, error);
    if (error) {
        check.refusal = error.message();
        return check;
    }
    check.refusal = refusalOfDirectoriesAbove(given, user);
    if (!check.ok()) {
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
    if (check.ok()) {
        check.refusal = refusalOfDirectoriesAbove(resolved, user);
    }
    return check;
}

}  // namespace quarn
