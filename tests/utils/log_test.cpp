#include "tavrin/utils/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace tavrin {
namespace {

std::string said_by(void (*work)()) {
    testing::internal::CaptureStderr();
    work();
    return testing::internal::GetCapturedStderr();
}

// A probe's warnings are silenced on its own thread only, and a warning it silenced is said
// when the step that means it runs.
TEST(QuietWarnings, SilencesOnlyItsOwnThreadAndLeavesAWarningToBeSaidLater) {
    log::detail::forget_said_warnings();
    const std::string said = said_by([] {
        {
            const log::QuietWarnings quiet;
            log::warning_once("the repository's settings are ignored");
            log::warning("a plain warning");
            std::thread([] { log::warning("said on another thread"); }).join();
        }
        log::warning_once("the repository's settings are ignored");
    });
    EXPECT_EQ(said, "said on another thread\nthe repository's settings are ignored\n");
    log::detail::forget_said_warnings();
}

}  // namespace
}  // namespace tavrin
