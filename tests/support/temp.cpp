/*
 * Gives tests throw-away surroundings (directories, environment variables, a working directory,
 * git repositories) as objects that hold them for their lifetime, with helpers that read, write
 * and snapshot files. TempHome combines a TempDir with one ScopedEnv per variable, and TempRepo
 * runs git inside a TempDir of its own. A test environment registered at the end keeps one
 * TempHome for the whole run, and a test's own TempHome is layered on top of it. Environment and
 * working directory belong to the whole process, so these objects affect every thread in it.
 */
#include "support/temp.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tavrin/utils/subprocess.hpp"

namespace tavrin::test {

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tavrin-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in the string itself, so `pattern` then holds
    // the real path.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // Resolve links (a /tmp that is a link) so paths compare equal to what git reports.
    path_ = fs::canonical(pattern);
}

TempDir::~TempDir() {
    // The overloads that take an error code report failure without throwing, which a destructor
    // must not do.
    std::error_code ignored;
    // A test may have taken rights away from the directory; without them its entries could not be
    // listed or deleted.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Copied into a string, since a later setenv may invalidate the pointer. No value means the
    // variable was unset, which is kept apart from one set to "".
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    if (value)
        ::setenv(name_.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (previous_)
        ::setenv(name_.c_str(), previous_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

// The old directory is read in the initializer, before the body changes it.
ScopedCwd::ScopedCwd(const fs::path& directory) : previous_(fs::current_path()) {
    fs::current_path(directory);
}

ScopedCwd::~ScopedCwd() {
    std::error_code ignored;
    fs::current_path(previous_, ignored);
}

namespace {
// What the surrounding shell or agent session could pass on to the code under test; GIT_DIR, for
// one, would point git at another repository than the one in its working directory. The
// constructor and env() both walk this list, so a name added here reaches the test process and its
// children.
const char* const CLEARED_VARIABLES[] = {
    "CHISEL_SESSION_DB",        "TAVRIN_API_KEY",  "TAVRIN_API_URL",
    "TAVRIN_SESSION_ID",        "TAVRIN_AGENT",    "TAVRIN_LOOP_SESSION_ID",
    "AGENT_SESSION_ID",         "TAVRIN_DEBUG",    "TAVRIN_NO_VERIFY",
    "SKIP_ATTESTATION",         "CLAUDECODE",      "CLAUDE_CODE_ENTRYPOINT",
    "CLAUDE_SESSION_ID",        "CODEX_HOME",      "CODEX_CLI_SESSION",
    "CODEX_SESSION_ID",         "CODEX_THREAD_ID", "CHISEL_SESSION_DB",
    "GEMINI_TELEMETRY_OUTFILE", "GEMINI_API_KEY",  "AIDER_MODEL",
    "AIDER_ANALYTICS_LOG",      "GEMINI_CLI",      "CURSOR_AGENT",
    "CURSOR_TRACE_ID",          "OPENCODE",        "OPENCODE_PID",
    "DEVIN_SESSION_ID",         "GIT_DIR",         "GIT_WORK_TREE",
    "GIT_INDEX_FILE",           "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL",
    "XDG_CONFIG_HOME",          "XDG_DATA_HOME",   "XDG_STATE_HOME",
    "XDG_CACHE_HOME",           "NO_COLOR"};
}  // namespace

TempHome::TempHome() {
    vars_.push_back(std::make_unique<ScopedEnv>("HOME", dir_.path().string()));
    // Makes git ignore the system-wide configuration, which a new HOME alone does not hide.
    vars_.push_back(std::make_unique<ScopedEnv>("GIT_CONFIG_NOSYSTEM", "1"));
    // No test starts the real skills installer: it would fetch a package from the network.
    vars_.push_back(std::make_unique<ScopedEnv>("TAVRIN_SKIP_PLATFORM_SKILLS", "1"));
    for (const char* name : CLEARED_VARIABLES)
        vars_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
}

// Has to list the same settings as the constructor: a variable added to only one of them would
// differ between the test process and its children. An empty optional means unset, as it does for
// ScopedEnv.
std::vector<std::pair<std::string, std::optional<std::string>>> TempHome::env() const {
    std::vector<std::pair<std::string, std::optional<std::string>>> result;
    result.emplace_back("HOME", dir_.path().string());
    result.emplace_back("GIT_CONFIG_NOSYSTEM", "1");
    result.emplace_back("TAVRIN_SKIP_PLATFORM_SKILLS", "1");
    for (const char* name : CLEARED_VARIABLES) result.emplace_back(name, std::nullopt);
    return result;
}

std::string git(const fs::path& cwd, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    subprocess::Options options;
    options.cwd = cwd;
    options.timeout = std::chrono::seconds(60);
    auto result = subprocess::run(argv, options);
    // An empty result means there is no process output to quote, so the message then ends in
    // "spawn".
    if (!result || !result->ok()) {
        std::string message = "git";
        for (const auto& arg : args) message += " " + arg;
        throw std::runtime_error(message + " failed: " + (result ? result->err : "spawn"));
    }
    return result->out;
}

TempRepo::TempRepo(bool with_initial_commit) {
    // Qualified, because the member git() hides the free function here. Naming the branch makes it
    // independent of the init.defaultBranch setting.
    tavrin::test::git(path(), {"init", "-q", "-b", "main"});
    git({"config", "user.name", "Test User"});
    git({"config", "user.email", "test@example.com"});
    // Commits must not depend on a signing key being at hand.
    git({"config", "commit.gpgsign", "false"});
    if (with_initial_commit) {
        write("README.md", "test repository\n");
        commit("initial commit");
    }
}

std::string TempRepo::git(const std::vector<std::string>& args) const {
    return tavrin::test::git(path(), args);
}

void TempRepo::write(const fs::path& relative, const std::string& content) const {
    write_file(path() / relative, content);
}

std::string TempRepo::commit(const std::string& message) const {
    git({"add", "-A"});
    // With --allow-empty a commit succeeds even when nothing has changed, so each call yields a
    // commit id.
    git({"commit", "-q", "--allow-empty", "-m", message});
    std::string head = git({"rev-parse", "HEAD"});
    while (!head.empty() && (head.back() == '\n' || head.back() == '\r')) head.pop_back();
    return head;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    // A file that cannot be opened gives "", the same as an empty one.
    buffer << in.rdbuf();
    return buffer.str();
}

std::string wait_for_lines(const fs::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string content = read_file(path);
        // A half-written last line keeps the loop going: "a\nb" is read again, "a\nb\n" is
        // returned.
        if (content.ends_with('\n')) return content;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
}

void write_file(const fs::path& path, const std::string& content) {
    // A bare file name has no parent path, and so no folder to create.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::map<fs::path, std::string> snapshot_files(const fs::path& root) {
    std::map<fs::path, std::string> files;
    // is_regular_file follows links, so a link to a file is recorded with its target's bytes.
    // Linked folders are not entered, and a missing root throws.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) files[entry.path()] = read_file(entry.path());
    return files;
}

std::map<fs::path, std::string> snapshot_entries(const fs::path& root) {
    std::map<fs::path, std::string> entries;
    // The iterator below would throw on a missing root; here that counts as having no entries.
    if (!fs::exists(fs::symlink_status(root))) return entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // The status of the entry itself, so a link to a folder is recorded as a link and not as
        // "folder".
        const fs::file_status status = entry.symlink_status();
        entries[entry.path()] = fs::is_symlink(status) ? "-> " + fs::read_symlink(entry).string()
                                : fs::is_directory(status) ? "folder"
                                                           : read_file(entry.path());
    }
    return entries;
}

namespace {
// Every test process runs with a throw-away HOME, so a test that forgets its own TempHome
// still cannot touch the real user's files; and with the signal set-up the tool makes at
// start-up.
class IsolatedHomeEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        subprocess::prepare_process_signals();
        // Made here and not in a constructor, since the object itself is created during static
        // initialization, before main runs.
        home_ = std::make_unique<TempHome>();
    }
    void TearDown() override { home_.reset(); }

  private:
    std::unique_ptr<TempHome> home_;
};
// The initializer registers the environment before main, so a test program needs no call of its
// own. GoogleTest takes ownership of the object and deletes it.
const auto* const isolated_home = ::testing::AddGlobalTestEnvironment(new IsolatedHomeEnvironment);
}  // namespace

}  // namespace tavrin::test
