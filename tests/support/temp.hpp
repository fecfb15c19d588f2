#pragma once
// Temporary directories, a temporary HOME and real git repositories for tests.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::test {

namespace fs = std::filesystem;

// A fresh directory removed with everything below it when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& child) const { return path_ / child; }

  private:
    fs::path path_;
};

// Sets (or with none, unsets) an environment variable for the lifetime of the object.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> previous_;
};

// Makes `directory` the working directory for the lifetime of the object.
class ScopedCwd {
  public:
    explicit ScopedCwd(const fs::path& directory);
    ~ScopedCwd();
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

  private:
    fs::path previous_;
};

// Points HOME and every agent's home at a fresh directory and clears the tool's own
// variables, so that nothing a test does reaches the real user's files.
class TempHome {
  public:
    TempHome();
    const fs::path& path() const { return dir_.path(); }
    // The same settings as variable assignments, for child processes.
    std::vector<std::pair<std::string, std::optional<std::string>>> env() const;

  private:
    TempDir dir_;
    std::vector<std::unique_ptr<ScopedEnv>> vars_;
};

// Runs git with the given arguments in `cwd`; throws with its output when it fails.
std::string git(const fs::path& cwd, const std::vector<std::string>& args);

// A real git repository with an identity configured and, unless asked not to, one commit.
class TempRepo {
  public:
    explicit TempRepo(bool with_initial_commit = true);
    const fs::path& path() const { return dir_.path(); }
    fs::path operator/(const fs::path& child) const { return dir_.path() / child; }
    std::string git(const std::vector<std::string>& args) const;
    void write(const fs::path& relative, const std::string& content) const;
    // Stages everything and commits; returns the new commit id.
    std::string commit(const std::string& message) const;

  private:
    TempDir dir_;
};

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& content);
// What another process appends a line at a time to `path`, read once the file ends with a whole
// line; "" when no line arrived within a few seconds.
std::string wait_for_lines(const fs::path& path);

// Every regular file below `root` (a repository's `.git` and its index included) with its bytes,
// to show that a run changed nothing.
std::map<fs::path, std::string> snapshot_files(const fs::path& root);
// Every entry below `root`, links not followed: a file with its bytes, a folder as "folder", a
// link as "-> " and what it holds; nothing when `root` is missing. Shows that nothing was made,
// not even an empty folder.
std::map<fs::path, std::string> snapshot_entries(const fs::path& root);

}  // namespace tavrin::test
