/*
 * Drives a command inside a detached tmux session by starting one tmux client per action: typing
 * becomes send-keys, reading becomes capture-pane, and waiting is repeated reading. Each call goes
 * through tmux(), which names a socket in the object's own temporary directory and so reaches the
 * server that the constructor started. A shell wrapped around the command prints its exit status,
 * and wait_for_exit reads that status off the screen.
 */
#include "support/terminal_session.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "tavrin/utils/subprocess.hpp"

namespace tavrin::test {
namespace {

// The line the wrapper prints when the command ends; the session then stays open to be read.
constexpr std::string_view EXIT_MARK = "[terminal-session exit ";

// A shell that runs the command, reports its status and keeps the pane open. Its own Ctrl-C is
// trapped so that it survives the one meant for the command (a trap, unlike an ignored signal,
// is not inherited).
constexpr const char* WRAPPER =
    "trap : INT; \"$@\"; echo \"[terminal-session exit $?]\"; sleep 600";

}  // namespace

TerminalSession::TerminalSession(const std::vector<std::string>& argv, const Environment& env)
    : socket_(dir_ / "tmux.sock") {
    // The "sh" after WRAPPER becomes the script's $0, so argv starts at $1 and "$@" runs it with
    // each argument kept whole.
    std::vector<std::string> start{"new-session", "-d", "-x", "200",   "-y",
                                   "50",          "sh", "-c", WRAPPER, "sh"};
    start.insert(start.end(), argv.begin(), argv.end());
    subprocess::Options options;
    options.env = env;
    // Appended after the caller's entries. Programs that honour NO_COLOR would otherwise print
    // none of the colours that screen(true) is there to show.
    options.env.emplace_back("NO_COLOR", std::nullopt);
    options.env.emplace_back("TMUX", std::nullopt);
    options.timeout = std::chrono::seconds(20);
    auto result = subprocess::run(tmux(start), options);
    if (!result || !result->ok())
        throw std::runtime_error("tmux could not start: " + (result ? result->err : ""));
}

// Members are destroyed after this body, so the socket's directory still exists when kill-server
// needs it.
TerminalSession::~TerminalSession() { run({"kill-server"}); }

std::vector<std::string> TerminalSession::tmux(std::vector<std::string> args) const {
    // /dev/null as the configuration keeps the user's own tmux settings out.
    args.insert(args.begin(), {"tmux", "-S", socket_.string(), "-f", "/dev/null"});
    return args;
}

std::string TerminalSession::run(const std::vector<std::string>& args) const {
    subprocess::Options options;
    options.timeout = std::chrono::seconds(20);
    auto result = subprocess::run(tmux(args), options);
    // A failed call gives "", which a polling caller sees as a screen without its text and simply
    // reads again.
    return result && result->ok() ? result->out : "";
}

void TerminalSession::type(std::string_view text) const {
    std::string chunk;
    // "y\n" is sent as a literal "y" and then the Enter key. The -l flag stops tmux from taking
    // typed text such as "Enter" for a key name.
    for (const char c : text) {
        if (c != '\n') {
            chunk += c;
            continue;
        }
        if (!chunk.empty()) run({"send-keys", "-t", "0", "-l", chunk});
        run({"send-keys", "-t", "0", "Enter"});
        chunk.clear();
    }
    if (!chunk.empty()) run({"send-keys", "-t", "0", "-l", chunk});
}

void TerminalSession::interrupt() const { run({"send-keys", "-t", "0", "C-c"}); }

std::string TerminalSession::screen(bool styles) const {
    std::vector<std::string> args{"capture-pane", "-p", "-t", "0"};
    if (styles) args.push_back("-e");
    std::string shown = run(args);
    while (shown.ends_with("\n\n")) shown.pop_back();
    return shown;
}

std::string TerminalSession::transcript() const {
    // "-S -" starts the capture at the beginning of the scrollback.
    std::string shown = run({"capture-pane", "-p", "-S", "-", "-t", "0"});
    while (shown.ends_with("\n\n")) shown.pop_back();
    return shown;
}

std::string TerminalSession::wait_for(std::string_view text, std::chrono::seconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::string shown = screen();
        // Rows are matched as shown: text that wraps at the terminal's 200 columns has a line
        // break in it and is not found.
        if (shown.find(text) != std::string::npos) return shown;
        // Checked after the look at the screen, so the screen is read at least once even with a
        // limit of zero.
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the terminal never showed \"" << text << "\"; it shows:\n" << shown;
            return shown;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::optional<int> TerminalSession::wait_for_exit(std::chrono::seconds limit) const {
    const std::string shown = wait_for(EXIT_MARK, limit);
    const auto at = shown.find(EXIT_MARK);
    if (at == std::string::npos) return std::nullopt;
    // The mark must stay the start of what WRAPPER echoes. From "3]" stoi reads 3 and stops at the
    // bracket.
    return std::stoi(shown.substr(at + EXIT_MARK.size()));
}

}  // namespace tavrin::test
