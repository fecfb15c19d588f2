#include "tavrin/utils/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <utility>

namespace tavrin::unique_fd {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, TheLastHolderClosesTheDescriptorOnce) {
    int raw = -1;
    {
        UniqueFd first(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(first);
        raw = first.get();
        UniqueFd second = std::move(first);
        EXPECT_FALSE(first);
        EXPECT_EQ(second.get(), raw);
        UniqueFd third;
        third = std::move(second);
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));
}

TEST(UniqueFd, ReplacingOrReleasingHandsTheDescriptorOnWithoutLosingErrno) {
    UniqueFd held(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int raw = held.get();
    errno = ENOSPC;
    held.reset();
    EXPECT_EQ(errno, ENOSPC);  // the error being reported survives the clean-up
    EXPECT_FALSE(is_open(raw));

    UniqueFd other(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int kept = other.release();
    EXPECT_FALSE(other);
    EXPECT_TRUE(is_open(kept));
    UniqueFd closing(kept);
    EXPECT_TRUE(closing.close());
    EXPECT_FALSE(is_open(kept));
    EXPECT_FALSE(UniqueFd(-1));
}

}  // namespace
}  // namespace tavrin::unique_fd
