// The exit signals: held back from the program's first moment, caught, handed to the main thread from
// the event loop, and ignored once the program is ending.
#include "platform/Signals.h"

#include <csignal>
#include <vector>

#include <pthread.h>

#include <gtest/gtest.h>

#include "tests/platform/TestSupport.h"

namespace {

// What the process does on the signal now.
void (*Disposition(int signal))(int) {
    struct sigaction now {};
    ::sigaction(signal, nullptr, &now);
    return now.sa_handler;
}

bool Blocked(int signal) {
    sigset_t mask;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, signal) == 1;
}

// The test program's own: the default actions, nothing held back.
void Restore() {
    for (const int signal : TExitSignals::Signals)
        ::signal(signal, SIG_DFL);
}

TEST(ExitSignals, EachIsHandedToTheMainThreadInTurnAndTheProcessGoesOn) {
    std::vector<int> taken;
    {
        const TExitSignals exitSignals([&taken](int signal) { taken.push_back(signal); });
        for (const int signal : TExitSignals::Signals)
            ASSERT_EQ(::raise(signal), 0);
        EXPECT_TRUE(taken.empty()) << "nothing runs inside the handler";
        EXPECT_TRUE(PumpUntil([&] { return taken.size() == std::size(TExitSignals::Signals); }));
        EXPECT_EQ(taken, (std::vector<int>{SIGTERM, SIGINT, SIGHUP}));
    }
    // Gone, it leaves them ignored: no default action ends a program that has done its exit's work.
    for (const int signal : TExitSignals::Signals)
        EXPECT_EQ(Disposition(signal), SIG_IGN) << SignalName(signal);
    Restore();
    EXPECT_STREQ(SignalName(SIGHUP), "SIGHUP");
}

// A signal in the program's first moments, before the handler is in place, waits for it and is taken
// at once, before the event loop runs.
TEST(ExitSignals, OneThatCameWhileTheyWereHeldBackIsTakenOnceTheHandlerIsInPlace) {
    TExitSignals::Block();
    for (const int signal : TExitSignals::Signals)
        EXPECT_TRUE(Blocked(signal)) << SignalName(signal);
    ASSERT_EQ(::raise(SIGTERM), 0); // it would end the test program were it not held back
    std::vector<int> taken;
    {
        TExitSignals exitSignals([&taken](int signal) { taken.push_back(signal); });
        for (const int signal : TExitSignals::Signals)
            EXPECT_FALSE(Blocked(signal)) << SignalName(signal);
        exitSignals.Deliver();
        EXPECT_EQ(taken, std::vector<int>{SIGTERM});
    }
    Restore();
}

} // namespace
