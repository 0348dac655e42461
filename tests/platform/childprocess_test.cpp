// The bound on every program a test starts, held against one that never ends and ignores SIGTERM: each
// wait gives up near its limit, not a multiple of it, with a message naming the program and what was
// awaited, and the program is killed and reaped.
#include <chrono>
#include <csignal>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/platform/ChildProcess.h"

namespace {

using Clock = std::chrono::steady_clock;

// What one wait came to, and the milliseconds it took.
struct TWaited {
    testing::AssertionResult Result;
    long Ms;
};

TWaited Waited(const std::function<testing::AssertionResult()>& wait) {
    const Clock::time_point start = Clock::now();
    testing::AssertionResult result = wait();
    return {result,
            long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count())};
}

// Far above what a loaded machine adds to a wait of LimitMs, below what a wait of several times the
// limit would add, or a limit given in the wrong unit.
constexpr int LimitMs = 1000;
constexpr long SlackMs = 4000;
// A stop gives a program that ignores SIGTERM 5 s before it kills it.
constexpr long StopMs = 5000 + SlackMs;

TEST(ChildProcess, AProgramThatNeverEndsIsGivenUpAtTheLimitAndKilled) {
    const struct {
        const char* Name;
        std::function<testing::AssertionResult(TChildProcess&)> Wait;
        const char* Said;
    } waits[] = {
        {"its end", [](TChildProcess& p) { return p.EndsWithin(LimitMs); },
         "did not end within 1000 ms and was killed"},
        {"its output", [](TChildProcess& p) { return p.WaitForOutput("ready", LimitMs); },
         "wrote no \"ready\" within 1000 ms"},
    };
    for (const auto& w : waits) {
        SCOPED_TRACE(w.Name);
        TChildProcess child({"/bin/sh", "-c", "trap '' TERM; exec sleep 1000"});
        ASSERT_TRUE(child.Started());
        const TWaited waited = Waited([&] { return w.Wait(child); });
        EXPECT_FALSE(waited.Result);
        EXPECT_NE(std::string(waited.Result.message()).find(child.Name()), std::string::npos)
            << waited.Result.message();
        EXPECT_NE(std::string(waited.Result.message()).find(w.Said), std::string::npos)
            << waited.Result.message();
        EXPECT_GE(waited.Ms, LimitMs - 1); // counted in whole milliseconds
        EXPECT_LT(waited.Ms, LimitMs + SlackMs);
        // SIGTERM is ignored: the stop kills it.
        const TWaited stopped = Waited([&] {
            child.Stop();
            return testing::AssertionSuccess();
        });
        EXPECT_TRUE(child.Ended());
        EXPECT_EQ(child.ExitCode(), 128 + SIGKILL);
        EXPECT_LT(stopped.Ms, StopMs);
    }
}

} // namespace
