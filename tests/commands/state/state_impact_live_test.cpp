// The live impact view at a real terminal: changed files appear, 'r' forgets them, Ctrl+C stops
// the view with status 0 and the terminal settings as they were.

#include <gtest/gtest.h>

#include <string>

#include "support/cli_runner.hpp"
#include "support/temp.hpp"
#include "support/terminal_session.hpp"

namespace tavrin::test {
namespace {

// Runs the built program under bash in a terminal session, because keys, Ctrl+C and terminal
// settings are what is tested.
TEST(StateLive, ShowsChangesResetsOnRAndStopsOnCtrlC) {
    TempHome home;
    TempRepo repo;
    repo.write(".gitignore", ".tavrin/.platform/\nbuild/\n");
    repo.write("src/app.go", "package main\n");
    repo.commit("code");
    fs::create_directories(repo / ".tavrin" / ".platform");
    write_file(repo / ".tavrin" / ".platform" / "tavrinmap.yaml",
               "architecture.web: [src/app.go]\n");
    fs::create_directories(repo / "build");
    // Both recordings go under .git, where writing them does not count as a change to the
    // repository's files.
    const fs::path before = repo / ".git" / "stty-before";
    const fs::path after = repo / ".git" / "stty-after";
    // The shell saves the terminal settings before and after the view and prints its exit status.
    // The final sleep keeps the session open while the screen is still being read.
    const std::string script =
        "cd '" + repo.path().string() + "' && stty -g > '" + before.string() + "'; '" +
        tavrin_binary().string() +
        "' state impact --live --debounce 10; echo \"status=$?\"; stty -g > '" + after.string() +
        "'; sleep 30";
    TerminalSession session({"bash", "-c", script}, home.env());
    // The edits wait for this line, so they happen while the view is running.
    session.wait_for("Press Ctrl+C to stop, 'r' to reset.");
    // The ignored files are written ahead of the real edit, so a wrongly reported one would have
    // had its chance to appear before the screen is checked.
    write_file(repo / "build" / "out.go", "ignored\n");
    write_file(repo / ".git" / "scratch", "ignored\n");
    write_file(repo / "src" / "app.go", "package main // edited\n");
    session.wait_for("Web (architecture.web)");
    EXPECT_EQ(session.screen().find("build/out.go"), std::string::npos) << session.screen();
    // The reset is visible as a count of zero, although app.go still differs from its commit.
    session.type("r");
    session.wait_for("0 changed files");
    session.interrupt();
    session.wait_for("status=0");
    EXPECT_NE(session.screen().find("Stopped."), std::string::npos) << session.screen();
    EXPECT_EQ(read_file(after), read_file(before));
}

// Standard input is a pipe from echo here, so no key can be typed and the hint must not offer 'r'.
TEST(StateLive, PipedInputGetsNoKeyHintSeedsTheUncommittedFilesAndWatchesNewFolders) {
    TempHome home;
    TempRepo repo;
    fs::create_directories(repo / ".tavrin" / ".platform");
    // The api entry maps a folder that does not exist until the view is running.
    write_file(repo / ".tavrin" / ".platform" / "tavrinmap.yaml",
               "architecture.api: [src/new/]\narchitecture.web: [seed.go]\n");
    write_file(repo / "seed.go", "package seed\n");  // untracked before the view starts
    const std::string script = "cd '" + repo.path().string() + "' && echo | '" +
                               tavrin_binary().string() + "' state impact --live --diff; sleep 30";
    TerminalSession session({"sh", "-c", script}, home.env());
    session.wait_for("Press Ctrl+C to stop.");
    session.wait_for("Web (architecture.web)");  // seeded from the uncommitted files
    // The file follows its new folder at once, so the view has to notice both the folder and what
    // was put in it right after.
    fs::create_directories(repo / "src" / "new");
    write_file(repo / "src" / "new" / "f.go", "x\n");
    session.wait_for("Api (architecture.api)");
    session.interrupt();
    session.wait_for("Stopped.");
}

}  // namespace
}  // namespace tavrin::test
