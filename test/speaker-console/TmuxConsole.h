// Test helper: `speaker-console` in a terminal of its own. Each console runs
// in a detached session of a private tmux server (its socket in a test
// directory) at a fixed size; the test types with send-keys and reads the
// screen with capture-pane, polled against a deadline. A wrapping shell
// writes the exit status to a file (tmux itself sometimes loses it) and,
// unless the test wants it on the screen, standard error to another.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wchar.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

/// Runs `argv` (looked up in PATH) to its end with standard input from
/// /dev/null; returns the exit status (-1 when it did not run normally) and
/// what it wrote on standard output and standard error.
inline int runProgram(const std::vector<std::string>& argv, std::string* output = nullptr,
                      std::string* error = nullptr) {
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        return -1;
    }
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    std::vector<char*> args;
    std::vector<std::string> copies = argv;
    for (auto& arg : copies) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // Both pipes are read to their ends, one after the other on a helper
    // thread, so that neither fills up.
    std::string err_text;
    std::thread err_reader([&] {
        char chunk[4096];
        ssize_t n = 0;
        while ((n = ::read(err_pipe[0], chunk, sizeof(chunk))) > 0) {
            err_text.append(chunk, static_cast<std::size_t>(n));
        }
    });
    std::string out_text;
    char chunk[4096];
    ssize_t n = 0;
    while ((n = ::read(out_pipe[0], chunk, sizeof(chunk))) > 0) {
        out_text.append(chunk, static_cast<std::size_t>(n));
    }
    err_reader.join();
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    int status = -1;
    if (spawned == 0) {
        int raw = 0;
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    if (output != nullptr) {
        *output = out_text;
    }
    if (error != nullptr) {
        *error = err_text;
    }
    return status;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/// A captured screen, cell by cell. A character two cells wide fills its
/// first cell; the second is empty. Needs a UTF-8 locale for LC_CTYPE.
class Screen {
public:
    Screen() = default;
    explicit Screen(const std::string& text) : text_(text) {
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            rows_.push_back(split(line));
        }
    }

    int rows() const { return static_cast<int>(rows_.size()); }
    /// `count` cells from (row, column); cells past the end of a row read as
    /// spaces (capture-pane drops trailing blanks).
    std::string at(int row, int column, int count) const {
        std::string out;
        for (int c = column; c < column + count; ++c) {
            out += cell(row, c);
        }
        return out;
    }
    std::string cell(int row, int column) const {
        if (row < 0 || row >= rows() || column < 0) {
            return " ";
        }
        const auto& cells = rows_[static_cast<std::size_t>(row)];
        return column < static_cast<int>(cells.size()) ? cells[static_cast<std::size_t>(column)] : " ";
    }
    /// Row `row` without trailing blanks.
    std::string row(int row) const {
        std::string out = at(row, 0, row >= 0 && row < rows() ? static_cast<int>(rows_[row].size()) : 0);
        while (!out.empty() && out.back() == ' ') {
            out.pop_back();
        }
        return out;
    }
    /// Whether `text` starts at (row, column).
    bool startsAt(int row, int column, const std::string& text) const {
        return at(row, column, static_cast<int>(split(text).size())) == text;
    }
    bool contains(const std::string& text) const { return text_.find(text) != std::string::npos; }
    const std::string& text() const { return text_; }

    /// The cells of one line of text.
    static std::vector<std::string> split(const std::string& line) {
        std::vector<std::string> cells;
        mbstate_t state{};
        std::size_t at = 0;
        while (at < line.size()) {
            wchar_t c = 0;
            std::size_t length = ::mbrtowc(&c, line.data() + at, line.size() - at, &state);
            if (length == 0 || length > line.size() - at) {
                state = mbstate_t{};
                length = 1;
            }
            const int width = ::wcwidth(c);
            if (width == 0 && !cells.empty()) {
                cells.back().append(line, at, length);
            } else {
                cells.push_back(line.substr(at, length));
                if (width == 2) {
                    cells.emplace_back();
                }
            }
            at += length;
        }
        return cells;
    }

private:
    std::string text_;
    std::vector<std::vector<std::string>> rows_;
};

class TmuxConsole {
public:
    struct Options {
        std::vector<std::string> args;  ///< the console's arguments
        int cols = 80;
        int rows = 24;
        std::string alsaConfig;            ///< ALSA_CONFIG_PATH for the console
        bool stderrOnScreen = false;       ///< otherwise into a file
        bool keepPane = false;             ///< the screen stays until the server ends
        std::vector<std::string> wrapper;  ///< words that run the console, before it
    };

    /// Starts `binary` in the session "console" of a tmux server whose
    /// socket and files are `directory`/`name`.*.
    TmuxConsole(const std::string& directory, const std::string& name, const std::string& binary,
                const Options& options)
        : socket_(directory + "/" + name + ".tmux"),
          status_path_(directory + "/" + name + ".status"),
          error_path_(directory + "/" + name + ".stderr") {
        const std::string script = std::string(options.stderrOnScreen ? "" : "exec 2>\"$CONSOLE_STDERR\"; ") +
                                   "\"$@\"; echo $? >\"$CONSOLE_STATUS.new\" && mv \"$CONSOLE_STATUS.new\" "
                                   "\"$CONSOLE_STATUS\"" +
                                   // The shell stays, idle, to keep the screen.
                                   (options.keepPane ? "; exec cat >/dev/null" : "");
        std::vector<std::string> command = {"new-session",
                                            "-d",
                                            "-s",
                                            "console",
                                            "-x",
                                            std::to_string(options.cols),
                                            "-y",
                                            std::to_string(options.rows),
                                            "env",
                                            "LANG=C.UTF-8",
                                            "LC_ALL=C.UTF-8",
                                            "ALSA_CONFIG_PATH=" + options.alsaConfig,
                                            "CONSOLE_STATUS=" + status_path_,
                                            "CONSOLE_STDERR=" + error_path_,
                                            "/bin/sh",
                                            "-c",
                                            script,
                                            "sh"};
        command.insert(command.end(), options.wrapper.begin(), options.wrapper.end());
        command.push_back(binary);
        command.insert(command.end(), options.args.begin(), options.args.end());
        started_ = tmux(command) == 0;
    }
    ~TmuxConsole() { tmux({"kill-server"}); }
    TmuxConsole(const TmuxConsole&) = delete;
    TmuxConsole& operator=(const TmuxConsole&) = delete;

    bool started() const { return started_; }

    Screen screen() {
        std::string text;
        tmux({"capture-pane", "-p", "-t", "console"}, &text);
        return Screen(text);
    }
    /// Row `row` with its attributes as escape sequences.
    std::string attributedRow(int row) {
        std::string text;
        const std::string r = std::to_string(row);
        tmux({"capture-pane", "-p", "-e", "-t", "console", "-S", r, "-E", r}, &text);
        return text;
    }

    /// Polls the screen until `condition` holds; false after `timeout`, with
    /// the last screen in `last`.
    bool waitFor(const std::function<bool(const Screen&)>& condition, Screen* last = nullptr,
                 std::chrono::milliseconds timeout = kTimeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            Screen now = screen();
            const bool holds = condition(now);
            if (last != nullptr) {
                *last = now;
            }
            if (holds || std::chrono::steady_clock::now() >= deadline) {
                return holds;
            }
            std::this_thread::sleep_for(kPollInterval);
        }
    }
    /// Waits until `text` is on the screen.
    bool waitText(const std::string& text, Screen* last = nullptr, std::chrono::milliseconds timeout = kTimeout) {
        return waitFor([&](const Screen& s) { return s.contains(text); }, last, timeout);
    }
    /// Waits until row `row` reads `text` (trailing blanks ignored).
    bool waitRow(int row, const std::string& text, Screen* last = nullptr,
                 std::chrono::milliseconds timeout = kTimeout) {
        return waitFor([&](const Screen& s) { return s.row(row) == text; }, last, timeout);
    }

    /// Types `text` literally.
    void type(const std::string& text) { tmux({"send-keys", "-t", "console", "-l", "--", text}); }
    /// Presses a named key ("Enter").
    void press(const std::string& key) { tmux({"send-keys", "-t", "console", key}); }
    void resize(int cols, int rows) {
        tmux({"resize-window", "-t", "console", "-x", std::to_string(cols), "-y", std::to_string(rows)});
    }

    /// Ends the tmux server: the console's terminal goes away under it, so
    /// that its reads fail (a console that ignores the hang-up lives on).
    void closeTerminal() { tmux({"kill-server"}); }

    /// The exit status once the console has ended; nullopt after `timeout`.
    std::optional<int> waitExit(std::chrono::milliseconds timeout = kTimeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            std::ifstream in(status_path_);
            int status = -1;
            if (in >> status) {
                return status;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(kPollInterval);
        }
    }
    /// What the console wrote on standard error so far.
    std::string errorOutput() const { return readFile(error_path_); }

    static constexpr std::chrono::milliseconds kTimeout{20000};
    static constexpr std::chrono::milliseconds kPollInterval{10};

private:
    int tmux(std::vector<std::string> args, std::string* output = nullptr) {
        args.insert(args.begin(), {"tmux", "-S", socket_, "-f", "/dev/null"});
        return runProgram(args, output);
    }

    std::string socket_;
    std::string status_path_;
    std::string error_path_;
    bool started_ = false;
};

}  // namespace testsupport
