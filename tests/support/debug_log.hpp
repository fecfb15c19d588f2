#pragma once
// What the log says (DEBUG and INFO included) while a block of a test runs.

#include <gtest/gtest.h>

#include <string>

#include "tavrin/utils/log.hpp"

namespace tavrin::test {

// Standard error, with verbose output switched on, while `work` runs.
template <class Work>
std::string debug_log_of(Work&& work) {
    log::set_verbose(true);
    testing::internal::CaptureStderr();
    work();
    std::string captured = testing::internal::GetCapturedStderr();
    log::set_verbose(false);
    return captured;
}

}  // namespace tavrin::test
