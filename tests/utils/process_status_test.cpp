#include "tavrin/utils/process_status.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/piped_process.hpp"
#include "support/process_ids.hpp"
#include "support/temp.hpp"

namespace tavrin::process_status {
namespace {

namespace fs = std::filesystem;

TEST(ProcessStatus, TheParentOfAProcessIsTheOneThatStartedIt) {
    EXPECT_EQ(parent_process(::getpid()), ::getppid());

    // A program whose name holds what the system's listing uses around and after a name: the
    // parent still comes from the field after the whole name.
    const test::TempDir folder;
    const fs::path odd = folder / "a) 9 (b";
    fs::create_symlink("/bin/cat", odd);
    const test::PipedProcess child({odd.string()}, folder.path(), {});
    EXPECT_TRUE(process_running(child.pid()));
    EXPECT_EQ(parent_process(child.pid()), ::getpid());
}

TEST(ProcessStatus, AProcessThatHasEndedHasNoParent) {
    const pid_t ended = test::ended_process_id();
    EXPECT_FALSE(process_running(ended));
    EXPECT_EQ(parent_process(ended), std::nullopt);
}

}  // namespace
}  // namespace tavrin::process_status
