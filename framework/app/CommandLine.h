// The daemon's command-line parser: a table of options, each taking exactly
// one value (or, for the help option, none), with a setter that is called as
// soon as the option is read.
//
// Accepted forms: "--name value", "--name=value" and "--name:value" (the same
// for short names). Empty arguments are skipped. A value given as a separate
// argument must not start with "-". Each option may appear once; the help
// option ends the parse at once, leaving the rest of the line unread.
//
// Errors end the parse with one of the messages
//   "Unrecognised token: " + token        (unknown or repeated option, positional argument)
//   "Expected argument following " + name (no value, or the next argument is an option)
//   "Unable to convert '" + value + "' to destination type"
//   "Expected a boolean value but did not recognise: '" + value + "'"
// Exceptions thrown by a setter pass through `parse` unchanged.
//
// Threads: one thread builds and uses a parser; it has no shared state.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quarn {

class CommandLineParser {
public:
    /// The result of `parse`: `error` is empty on success.
    struct Result {
        std::string error;
        bool ok() const noexcept { return error.empty(); }
    };

    /// `names` as the help shows them (long name first); `hint` is the value
    /// placeholder shown in angle brackets.
    void addInt(std::vector<std::string> names, std::string hint, std::string help, std::function<void(int)> setter);
    void addUnsigned(std::vector<std::string> names, std::string hint, std::string help,
                     std::function<void(unsigned int)> setter);
    void addString(std::vector<std::string> names, std::string hint, std::string help,
                   std::function<void(const std::string&)> setter);
    /// Values y, 1, true, yes, on / n, 0, false, no, off, in any case.
    void addBool(std::vector<std::string> names, std::string hint, std::string help, std::function<void(bool)> setter);
    /// The help option: takes no value; `setter` runs and the parse ends.
    void addHelp(std::vector<std::string> names, std::string help, std::function<void()> setter);

    /// Parses `argv[1]` to `argv[argc-1]`; `argv[0]` names the program.
    Result parse(int argc, const char* const* argv);

    /// "usage:", the program's file name, "where options are:", then one row
    /// per option in table order (names joined by ", " and the hint in angle
    /// brackets, the help text in a second column), wrapped to 80 columns.
    std::string helpText() const;

    /// Conversions used for the option values; an empty result is an error.
    static std::optional<int> toInt(const std::string& value);
    static std::optional<unsigned int> toUnsigned(const std::string& value);
    static std::optional<bool> toBool(const std::string& value);

private:
    struct Option {
        std::vector<std::string> names;
        std::string hint;
        std::string help;
        bool isHelp = false;
        /// Converts and stores the value; returns an error message or "".
        std::function<std::string(const std::string&)> apply;
        std::function<void()> onHelp;
        bool seen = false;
    };

    static Option makeOption(std::vector<std::string> names, std::string hint, std::string help);
    void add(Option option);
    Option* find(const std::string& name);

    std::vector<Option> options_;
    std::string programName_;
};

}  // namespace quarn
