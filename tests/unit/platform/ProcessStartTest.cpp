/*
 * Checks that GetProcessStartTime gives the same nonzero value on repeated calls for one process.
 * It also checks that a child started later gives a value at least as large, even when the child's
 * name holds blanks and parentheses, and that the call fails with ESRCH once the child has been
 * reaped.
 */
#include "platform/ProcessStart.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(ProcessStartTest, TellsAProcessFromALaterOne) {
    uint64_t self = 0;
    ASSERT_TRUE(platform::GetProcessStartTime(static_cast<uint32_t>(getpid()), self));
    uint64_t again = 0;
    ASSERT_TRUE(platform::GetProcessStartTime(static_cast<uint32_t>(getpid()), again));
    EXPECT_EQ(self, again);
    EXPECT_GT(self, 0u);

    // A child whose name holds blanks and parentheses, which the stat line does not escape.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        prctl(PR_SET_NAME, "a) b (c 1 2", 0, 0, 0);
        char byte = 1;
        (void)!write(ready[1], &byte, 1);
        pause();
        _exit(0);
    }
    char byte = 0;
    // The read blocks until the child has set its name, so the start time is read from the renamed
    // process.
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    uint64_t childStart = 0;
    EXPECT_TRUE(platform::GetProcessStartTime(static_cast<uint32_t>(child), childStart));
    EXPECT_GE(childStart, self);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    // After waitpid, the child's pid has been reaped, so the lookup must fail.
    EXPECT_FALSE(platform::GetProcessStartTime(static_cast<uint32_t>(child), childStart));
    EXPECT_EQ(errno, ESRCH);
}

}  // namespace
