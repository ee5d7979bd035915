/*
 * Parses command-line options and prints their help. Each `add...` method builds an `Option` whose
 * `apply` closure converts the value text and calls the setter. `parse` walks the arguments, finds
 * each option by name, splits off or reads its value and passes it to `apply`, stopping at the
 * first error or at the help option. `helpText` lays the options out in two columns, names on the
 * left and help on the right, wrapped by `columnLines` and `wrapLine` to fit 80 characters.
 */
#include "framework/app/CommandLine.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <utility>

namespace quarn {

namespace {

// Total line width of the help text, the indent before the names and the blanks between the two
// columns.
constexpr size_t kConsoleWidth = 80;
constexpr size_t kIndent = 2;
constexpr size_t kGap = 4;

std::string conversionError(const std::string& value) {
    return "Unable to convert '" + value + "' to destination type";
}

/// Breaks one line of text into pieces of at most `width` characters, at
/// blanks where possible, else after a dash or slash. Leading blanks of the
/// line are kept.
void wrapLine(const std::string& line, size_t width, std::vector<std::string>& out) {
    // Each turn cuts one piece of at most `width` characters from the front of `rest`.
    std::string rest = line;
    while (rest.size() > width) {
        // Finds a blank at index `width` or earlier; the piece stops before it. For "alpha beta
        // gamma" with width 10, the blank at index 10 gives "alpha beta" and leaves "gamma".
        size_t cut = rest.rfind(' ', width);
        size_t firstText = rest.find_first_not_of(' ');
        std::string piece;
        // Searched up to `width - 1`, so a piece that keeps the dash is still at most `width`
        // characters long.
        size_t dash = rest.find_last_of("-/", width - 1);
        // The blank must come after the first text, so leading indentation is never taken as the
        // break and never produces an empty piece.
        if (cut != std::string::npos && firstText != std::string::npos && cut > firstText) {
            piece = rest.substr(0, cut);
            rest = rest.substr(cut + 1);
        } else if (dash != std::string::npos && firstText != std::string::npos && dash >= firstText + 2) {
            // A long word is broken after a dash or slash where possible.
            piece = rest.substr(0, dash + 1);
            // The break requires at least two characters of text before the dash or slash.
            rest = rest.substr(dash + 1);
        } else {
            // Neither a blank nor a dash fits, so the word is cut hard at `width`.
            piece = rest.substr(0, width);
            rest = rest.substr(width);
        }
        // Trailing blanks are removed; for a piece of blanks only, `npos + 1` wraps to 0 and the
        // whole piece is erased.
        piece.erase(piece.find_last_not_of(' ') + 1);
        out.push_back(piece);
        // Continuation pieces start with text; `min` handles a remainder of blanks only, which is
        // erased completely.
        rest.erase(0, std::min(rest.find_first_not_of(' '), rest.size()));
    }
    // The last piece is always pushed, so an empty line still gives one empty entry.
    out.push_back(rest);
}

/// The lines of a column: the text split at line ends (a final line end
/// adds no empty line), each line wrapped to `width`.
std::vector<std::string> columnLines(const std::string& text, size_t width) {
    std::vector<std::string> lines;
    size_t begin = 0;
    // "a\n\nb" gives "a", "" and "b"; a final "\n" stops the loop without adding a line.
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        wrapLine(text.substr(begin, end - begin), width, lines);
        begin = end + 1;
    }
    if (lines.empty()) {
        // Empty text still yields one empty line, so every row prints at least one line.
        lines.emplace_back();
    }
    return lines;
}

}  // namespace

std::optional<int> CommandLineParser::toInt(const std::string& value) {
    std::istringstream in(value);
    int result = 0;
    in >> result;
    if (in.fail()) {
        return std::nullopt;
    }
    return result;
}

std::optional<unsigned int> CommandLineParser::toUnsigned(const std::string& value) {
    std::istringstream in(value);
    unsigned int result = 0;
    in >> result;
    if (in.fail()) {
        return std::nullopt;
    }
    return result;
}

std::optional<bool> CommandLineParser::toBool(const std::string& value) {
    std::string lower = value;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    // Compared after lower-casing, so "TRUE" and "Yes" are accepted; anything else, including an
    // empty value, is an error.
    if (lower == "y" || lower == "1" || lower == "true" || lower == "yes" || lower == "on") {
        return true;
    }
    if (lower == "n" || lower == "0" || lower == "false" || lower == "no" || lower == "off") {
        return false;
    }
    return std::nullopt;
}

void CommandLineParser::addInt(std::vector<std::string> names, std::string hint, std::string help,
                               std::function<void(int)> setter) {
    Option option = makeOption(std::move(names), std::move(hint), std::move(help));
    // The closure owns the setter; if conversion fails, the setter is not called and the error
    // text is returned.
    option.apply = [setter = std::move(setter)](const std::string& value) -> std::string {
        auto number = toInt(value);
        if (!number) {
            return conversionError(value);
        }
        setter(*number);
        return {};
    };
    add(std::move(option));
}

void CommandLineParser::addUnsigned(std::vector<std::string> names, std::string hint, std::string help,
                                    std::function<void(unsigned int)> setter) {
    Option option = makeOption(std::move(names), std::move(hint), std::move(help));
    option.apply = [setter = std::move(setter)](const std::string& value) -> std::string {
        auto number = toUnsigned(value);
        if (!number) {
            return conversionError(value);
        }
        setter(*number);
        return {};
    };
    add(std::move(option));
}

void CommandLineParser::addString(std::vector<std::string> names, std::string hint, std::string help,
                                  std::function<void(const std::string&)> setter) {
    Option option = makeOption(std::move(names), std::move(hint), std::move(help));
    option.apply = [setter = std::move(setter)](const std::string& value) -> std::string {
        // Any value is accepted, including an empty one from "--name=".
        setter(value);
        return {};
    };
    add(std::move(option));
}

void CommandLineParser::addBool(std::vector<std::string> names, std::string hint, std::string help,
                                std::function<void(bool)> setter) {
    Option option = makeOption(std::move(names), std::move(hint), std::move(help));
    option.apply = [setter = std::move(setter)](const std::string& value) -> std::string {
        auto flag = toBool(value);
        if (!flag) {
            return "Expected a boolean value but did not recognise: '" + value + "'";
        }
        setter(*flag);
        return {};
    };
    add(std::move(option));
}

void CommandLineParser::addHelp(std::vector<std::string> names, std::string help, std::function<void()> setter) {
    // No hint and no `apply`; `parse` calls `onHelp` for this option and never `apply`.
    Option option = makeOption(std::move(names), {}, std::move(help));
    option.isHelp = true;
    option.onHelp = std::move(setter);
    add(std::move(option));
}

CommandLineParser::Option CommandLineParser::makeOption(std::vector<std::string> names, std::string hint,
                                                        std::string help) {
    Option option;
    option.names = std::move(names);
    option.hint = std::move(hint);
    option.help = std::move(help);
    return option;
}

void CommandLineParser::add(Option option) {
    // Names are not checked for duplicates; `find` returns the first option with a name, so a
    // later option reusing it is never matched.
    options_.push_back(std::move(option));
}

CommandLineParser::Option* CommandLineParser::find(const std::string& name) {
    for (auto& option : options_) {
        if (std::find(option.names.begin(), option.names.end(), name) != option.names.end()) {
            return &option;
        }
    }
    return nullptr;
}

CommandLineParser::Result CommandLineParser::parse(int argc, const char* const* argv) {
    programName_.clear();
    if (argc > 0 && argv[0] != nullptr) {
        std::string path = argv[0];
        size_t slash = path.find_last_of("/\\");
        // Only the base name is kept: "/usr/bin/qd" gives "qd". Before any parse, the help shows
        // an empty name.
        programName_ = slash == std::string::npos ? path : path.substr(slash + 1);
    }
    for (auto& option : options_) {
        // Cleared on each call, so a second parse again allows each option once.
        option.seen = false;
    }

    auto nextArgument = [&](int from) {
        while (from < argc && (argv[from] == nullptr || argv[from][0] == '\0')) {
            ++from;
        }
        return from;
    };

    for (int i = nextArgument(1); i < argc; i = nextArgument(i + 1)) {
        std::string token = argv[i];
        // Empty and null arguments are skipped, so `token[0]` always exists.
        if (token[0] != '-') {
            return {"Unrecognised token: " + token};
        }
        std::optional<std::string> value;
        // Splits at the first '=' or ':': "--path=a:b" gives name "--path" and value "a:b".
        size_t delimiter = token.find_first_of("=:");
        if (delimiter != std::string::npos) {
            value = token.substr(delimiter + 1);
            token.resize(delimiter);
        }
        Option* option = find(token);
        // A repeated option gives the same message as an unknown one.
        if (option == nullptr || option->seen) {
            return {"Unrecognised token: " + token};
        }
        option->seen = true;
        if (option->isHelp) {
            option->onHelp();
            // Success is returned without reading the remaining arguments.
            return {};
        }
        if (!value) {
            int next = nextArgument(i + 1);
            // A separate value starting with '-' is refused, so a negative number must be given as
            // "--offset=-5".
            if (next >= argc || argv[next][0] == '-') {
                return {"Expected argument following " + token};
            }
            value = argv[next];
            // Moves past the consumed value, so the loop continues with the argument after it.
            i = next;
        }
        std::string error = option->apply(*value);
        if (!error.empty()) {
            return {error};
        }
    }
    return {};
}

std::string CommandLineParser::helpText() const {
    std::vector<std::pair<std::string, std::string>> rows;
    size_t leftWidth = 0;
    for (const auto& option : options_) {
        std::string left;
        for (const auto& name : option.names) {
            left += left.empty() ? name : ", " + name;
        }
        if (!option.hint.empty()) {
            left += " <" + option.hint + ">";
        }
        // Longest left text plus the indent, at least `kIndent`, so `leftWidth - kIndent` below
        // never underflows.
        leftWidth = std::max(leftWidth, left.size() + kIndent);
        rows.emplace_back(std::move(left), option.help);
    }
    leftWidth = std::min(leftWidth, kConsoleWidth / 2);
    // With leftWidth 20 this is 80 - 20 - 4 - 3 = 53; at the cap of 40 it is 33.
    const size_t rightWidth = kConsoleWidth - leftWidth - kGap - 3;

    std::string text = "usage:\n  " + programName_ + " options\n\nwhere options are:\n";
    for (const auto& [left, right] : rows) {
        // The left column is wrapped to the width left after the indent, so a name line never
        // reaches the help column.
        auto leftLines = columnLines(left, leftWidth - kIndent);
        auto rightLines = columnLines(right, rightWidth);
        size_t count = std::max(leftLines.size(), rightLines.size());
        for (size_t i = 0; i < count; ++i) {
            std::string line(kIndent, ' ');
            line += i < leftLines.size() ? leftLines[i] : std::string();
            if (i < rightLines.size() && !rightLines[i].empty()) {
                // Pads to the help column, at `leftWidth + kGap`; an empty help line adds nothing,
                // so a name line gets no trailing blanks.
                line.resize(leftWidth + kGap, ' ');
                line += rightLines[i];
            }
            line.erase(line.find_last_not_of(' ') + 1);
            text += line + "\n";
        }
    }
    return text;
}

}  // namespace quarn
