// Where the daemon finds its decoder module, and whether a module file may be
// loaded into the process.
//
// The module lies at one relative path from the directory of the running
// executable, fixed when the build is configured (from the bin directory to
// `<libdir>/streamd`); the build tree puts it at the same place from the built
// `streamd` as an install does.
//
// Threads: any thread; nothing is kept between calls.
#pragma once

#include <sys/types.h>

#include <string>

namespace quarn {

/// The decoder module of the running program: the configured relative path
/// taken from the directory of the running executable (/proc/self/exe).
/// Empty when the running executable cannot be found.
std::string decoderModuleBesideProgram();

/// The outcome of `checkModuleFile`.
struct ModuleFileCheck {
    /// The file's path with every link, "." and ".." resolved: the path to
    /// load. Empty when the path cannot be resolved.
    std::string resolved;
    /// Empty when the file may be loaded, else why not (naming the file or
    /// directory at fault).
    std::string refusal;

    bool ok() const noexcept { return refusal.empty(); }
};

/// Looks at the module file `path` without opening it. It may be loaded only
/// when it resolves to a regular file, and the file and every directory from
/// it up to "/", both on `path` as given (before any link is followed) and
/// on the resolved path, are owned by root or by `user` and writable by
/// neither group nor others; a directory owned by root with the sticky bit
/// set (/tmp) may be writable by all, and a directory on the way that is a
/// link is judged by its owner alone. `user` is the daemon's user: the
/// effective user id.
ModuleFileCheck checkModuleFile(const std::string& path, uid_t user);

}  // namespace quarn
