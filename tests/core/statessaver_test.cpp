// When the state file is saved and what follows a failed save, on the fake clock with a writer that
// fails on request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/StateFile.h"
#include "core/StatesSaver.h"
#include "platform/Clock.h"

namespace {

class StatesSaverTest : public testing::Test {
protected:
    StatesSaverTest() {
        StatesNotLoaded = false;
        // The writer reports at once unless the test holds its ends back.
        saver.Write = [this] {
            writes.push_back(clock.Ms() - start);
            if (!holdEnds)
                saver.Written(failWith.empty(), failWith);
            return true;
        };
        saver.PrintMessage = [this](const std::string& line) { log.push_back(line); };
        saver.ShowWriteError = [this] { ++boxes; };
        saver.ConfirmReplaceUnread = [this] {
            ++questions;
            return agree;
        };
        saver.OnUnsavedChanged = [this] { unsavedShown.push_back(saver.Unsaved()); };
    }
    ~StatesSaverTest() override { StatesNotLoaded = true; }

    // Ms since the test began.
    std::int64_t Elapsed() const { return clock.Ms() - start; }

    TFakeClock clock;
    const std::int64_t start = clock.Ms();
    TStatesSaver saver;
    std::string failWith;
    bool holdEnds = false;
    bool agree = false;
    std::vector<std::int64_t> writes;
    std::vector<std::string> log;
    std::vector<bool> unsavedShown;
    int boxes = 0, questions = 0;
};

const std::string Full = "No space left on device";
const std::string WriteError = "CH: States.bin writing error - " + Full;

// The log never rests for 5 s: a change is saved MaxSaveDelayMs after it, however many follow it,
// and the next change counts from itself.
TEST_F(StatesSaverTest, UnderSteadyTrafficAChangeIsSavedWithinTheMaximumDelay) {
    for (int second = 0; second < 150; ++second) {
        saver.Changed();
        clock.Advance(1000);
    }
    EXPECT_EQ(writes, (std::vector<std::int64_t>{60'000, 120'000}));
    // An idle save in between starts the count again at the next change.
    saver.Save(scIdle);
    clock.Advance(59'000);
    EXPECT_EQ(writes.size(), 3u);
    saver.Changed();
    clock.Advance(MaxSaveDelayMs - 1);
    EXPECT_EQ(writes.size(), 3u);
    clock.Advance(1);
    EXPECT_EQ(writes.back(), Elapsed());
    clock.Advance(10 * MaxSaveDelayMs);
    EXPECT_EQ(writes.size(), 4u) << "nothing changed, nothing saved";
}

// After the exit's save nothing starts a save of its own accord: neither a change, nor the idle
// save, nor a retry of a failed one.
TEST_F(StatesSaverTest, AfterTheStopNothingSavesOfItsOwnAccord) {
    failWith = Full;
    EXPECT_FALSE(saver.Save(scExit));
    saver.Stop();
    saver.Changed();
    EXPECT_FALSE(saver.Save(scIdle));
    clock.Advance(2 * MaxSaveDelayMs);
    EXPECT_EQ(writes, (std::vector<std::int64_t>{0})) << "the exit's own save alone";
}

// A failed save is tried again every RetryIntervalMs until one succeeds; each failure is logged with
// its count, the box comes once for the run of failures, and the state shows as unsaved meanwhile.
TEST_F(StatesSaverTest, AFailedSaveIsTriedAgainUntilOneSucceeds) {
    failWith = Full;
    EXPECT_FALSE(saver.Save(scIdle));
    EXPECT_TRUE(saver.Unsaved());
    clock.Advance(3 * RetryIntervalMs);
    EXPECT_EQ(writes, (std::vector<std::int64_t>{0, 5000, 10'000, 15'000}));
    EXPECT_EQ(log, (std::vector<std::string>{WriteError, WriteError + " (2 failures in a row)",
                                             WriteError + " (3 failures in a row)",
                                             WriteError + " (4 failures in a row)"}));
    EXPECT_EQ(boxes, 1);
    failWith.clear(); // room again
    clock.Advance(RetryIntervalMs);
    EXPECT_EQ(writes.size(), 5u);
    EXPECT_EQ(log.back(), "CH: States.bin is written again after 4 failed saves");
    EXPECT_FALSE(saver.Unsaved());
    EXPECT_EQ(unsavedShown, (std::vector<bool>{true, false}));
    clock.Advance(10 * RetryIntervalMs);
    EXPECT_EQ(writes.size(), 5u) << "no retry after a good save";

    // Full again: a new run of failures, with its own box.
    failWith = Full;
    saver.Changed();
    EXPECT_FALSE(saver.Save(scIdle));
    EXPECT_EQ(boxes, 2);
    EXPECT_EQ(log.back(), WriteError);
}

// Who asked for the save decides about the box: the operator hears of every failure of his own
// commands, an exit a signal started shows none, and an exit is not retried.
TEST_F(StatesSaverTest, TheBoxComesOncePerRunOfFailuresAndForEveryCommandOfTheOperator) {
    const struct {
        const char* name;
        std::vector<TSaveCause> saves;
        int boxes;
        bool retried; // a retry is armed after the last
    } cases[] = {
        {"background saves", {scIdle, scMaxDelay, scRetry, scIdle}, 1, true},
        {"operator after the box", {scIdle, scOperator, scOperator}, 3, true},
        {"exit", {scExit}, 1, false},
        {"exit after the box", {scIdle, scExit}, 1, false},
        {"exit on a signal", {scSignalExit}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        failWith = Full;
        boxes = 0;
        for (const TSaveCause cause : c.saves)
            EXPECT_FALSE(saver.Save(cause));
        EXPECT_EQ(boxes, c.boxes);
        EXPECT_EQ(saver.RetryTimer.Enabled(), c.retried);
        failWith.clear();
        EXPECT_TRUE(saver.Save(scIdle)); // the run of failures ends
    }
}

// A writer that could not even build the file (no usable key, a state too large) has said why itself:
// the same state would fail again, so it is neither retried nor shown, but it is unsaved.
TEST_F(StatesSaverTest, AFailureTheWriterToldItselfIsNotRetried) {
    saver.Write = [this] {
        writes.push_back(Elapsed());
        return false;
    };
    EXPECT_FALSE(saver.Save(scIdle));
    clock.Advance(10 * RetryIntervalMs);
    EXPECT_EQ(writes.size(), 1u);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(boxes, 0);
    EXPECT_TRUE(saver.Unsaved());
}

// A write that cannot even start (no memory for the snapshot) is a failed save: logged,
// shown once and tried again, and the saver is not left waiting for a write that never ends: the next
// saves, the exit's too, are written.
TEST_F(StatesSaverTest, AWriteThatThrowsFailsAndIsTriedAgain) {
    const auto write = saver.Write;
    int throws = 2;
    saver.Write = [&] {
        if (throws-- > 0)
            throw std::bad_alloc();
        return write();
    };
    const std::string error = "CH: States.bin writing error - std::bad_alloc";
    EXPECT_FALSE(saver.Save(scIdle));
    EXPECT_FALSE(saver.Writing());
    EXPECT_TRUE(saver.Unsaved());
    EXPECT_EQ(boxes, 1);
    EXPECT_EQ(log, std::vector<std::string>{error});
    clock.Advance(RetryIntervalMs);
    EXPECT_EQ(log.back(), error + " (2 failures in a row)");
    EXPECT_EQ(boxes, 1) << "once for the run of failures";
    clock.Advance(RetryIntervalMs);
    EXPECT_EQ(writes, std::vector<std::int64_t>{2 * RetryIntervalMs});
    EXPECT_FALSE(saver.Unsaved());
    EXPECT_EQ(log.back(), "CH: States.bin is written again after 2 failed saves");
    throws = 1;
    EXPECT_FALSE(saver.Save(scIdle));
    EXPECT_TRUE(saver.Save(scSignalExit)) << "the exit's save is written";
}

// Whatever a write throws as it starts, its failure is logged with a problem, and so is retried: an
// empty one is a failure the writer logged itself, which nothing would say.
TEST_F(StatesSaverTest, WhateverAWriteThrowsItsFailureNamesAProblem) {
    const struct {
        const char* name;
        std::function<void()> thrower;
        std::string problem;
    } cases[] = {
        {"no memory", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
        {"a standard exception without a text", [] { throw std::runtime_error(""); },
         "the write could not be started"},
        {"no standard exception", [] { throw 42; }, "the write could not be started"},
    };
    const auto write = saver.Write;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        saver.Write = [&c]() -> bool {
            c.thrower();
            return true;
        };
        EXPECT_FALSE(saver.Save(scIdle));
        EXPECT_EQ(log, std::vector<std::string>{"CH: States.bin writing error - " + c.problem});
        EXPECT_TRUE(saver.RetryTimer.Enabled());
        saver.Write = write;
        EXPECT_TRUE(saver.Save(scIdle));
    }
}

// The save that waited behind a failed write starts before that failure's box comes: the box waits
// for someone, the save does not.
TEST_F(StatesSaverTest, TheSaveQueuedBehindAFailedWriteStartsBeforeItsBox) {
    holdEnds = true;
    EXPECT_FALSE(saver.Save(scIdle));
    EXPECT_FALSE(saver.Save(scMaxDelay));
    std::vector<std::size_t> writesAtBox;
    saver.ShowWriteError = [&] { writesAtBox.push_back(writes.size()); };
    saver.Written(false, Full);
    EXPECT_EQ(writesAtBox, std::vector<std::size_t>{2});
}

// A file that could not be read at start is kept: saves of the saver's own accord and the exit skip it
// (the log says why, once); a command of the operator asks first and writes only on Yes.
TEST_F(StatesSaverTest, AFileNotReadIsReplacedOnlyWithTheOperatorsWord) {
    StatesNotLoaded = true;
    for (const TSaveCause cause : {scIdle, scMaxDelay, scIdle, scExit, scSignalExit})
        EXPECT_FALSE(saver.Save(cause));
    EXPECT_TRUE(writes.empty());
    EXPECT_EQ(log, std::vector<std::string>{
                       "CH: States.bin is not written - it could not be read at start and is kept"});
    EXPECT_TRUE(saver.Unsaved());
    EXPECT_EQ(questions, 0);

    log.clear();
    EXPECT_FALSE(saver.Save(scOperator)); // No
    EXPECT_EQ(questions, 1);
    EXPECT_TRUE(writes.empty());
    EXPECT_EQ(log, std::vector<std::string>{"CH: States.bin is not written - the operator keeps the file "
                                            "that could not be read at start"});

    agree = true;
    failWith = Full; // agreed, then the disk is full: the retries need no second question
    EXPECT_FALSE(saver.Save(scOperator));
    clock.Advance(RetryIntervalMs);
    EXPECT_EQ(writes.size(), 2u);
    EXPECT_EQ(questions, 2);
    EXPECT_EQ(log[1], "CH: States.bin that could not be read at start is replaced at the operator's word");
    failWith.clear();
    clock.Advance(RetryIntervalMs);
    EXPECT_FALSE(StatesNotLoaded) << "the file is this run's own now";
    EXPECT_FALSE(saver.Unsaved());
}

// A write goes on after its save returned: saves asked for meanwhile wait for its end and the first of
// them follows it, keeping the box of the operator's command; its failure is the saver's as ever.
TEST_F(StatesSaverTest, ASaveWhileAWriteIsUnderWayFollowsItsEnd) {
    holdEnds = true;
    EXPECT_FALSE(saver.Save(scIdle));
    EXPECT_TRUE(saver.Writing());
    saver.Changed();
    clock.Advance(MaxSaveDelayMs); // the change's save falls due
    EXPECT_FALSE(saver.Save(scOperator));
    EXPECT_FALSE(saver.Save(scIdle));
    EXPECT_EQ(writes.size(), 1u) << "one write at a time";
    saver.Written(false, Full);
    EXPECT_EQ(writes.size(), 2u) << "the waiting save follows at once";
    EXPECT_EQ(log, std::vector<std::string>{WriteError});
    EXPECT_EQ(boxes, 1);
    EXPECT_TRUE(saver.Unsaved());
    EXPECT_TRUE(saver.RetryTimer.Enabled());
    saver.Written(false, Full); // the operator's save: his own box
    EXPECT_EQ(boxes, 2);
    EXPECT_EQ(log.back(), WriteError + " (2 failures in a row)");
    EXPECT_EQ(writes.size(), 2u) << "nothing waits any more";
    clock.Advance(RetryIntervalMs);
    EXPECT_EQ(writes.size(), 3u);
    saver.Written(true, {});
    EXPECT_FALSE(saver.Writing());
    EXPECT_FALSE(saver.Unsaved());
    EXPECT_EQ(log.back(), "CH: States.bin is written again after 2 failed saves");
    saver.Written(false, Full); // no write of its own: ignored
    EXPECT_FALSE(saver.Unsaved());
}

// An exit waits for the write under way, then writes its own and waits for it, so that the program
// ends with the file replaced; a failure of either shows no box on a signal's exit and is not retried.
TEST_F(StatesSaverTest, AnExitWaitsForTheWriteUnderWayAndForItsOwn) {
    const struct {
        TSaveCause exit;
        bool fail;
        int boxes;
    } cases[] = {{scExit, false, 0}, {scSignalExit, false, 0}, {scExit, true, 1}, {scSignalExit, true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.exit) + (c.fail ? " failing" : ""));
        writes.clear();
        log.clear();
        boxes = 0;
        holdEnds = true;
        std::vector<std::size_t> waits; // the writes started when a wait came
        saver.WaitWritten = [&] {
            waits.push_back(writes.size());
            saver.Written(!c.fail, c.fail ? Full : std::string());
        };
        EXPECT_FALSE(saver.Save(scIdle));
        EXPECT_EQ(saver.Save(c.exit), !c.fail);
        EXPECT_EQ(waits, (std::vector<std::size_t>{1, 2}));
        EXPECT_EQ(writes.size(), 2u);
        EXPECT_FALSE(saver.Writing());
        EXPECT_EQ(boxes, c.boxes);
        EXPECT_FALSE(saver.RetryTimer.Enabled());
        EXPECT_EQ(log.size(), c.fail ? 2u : 0u);
        failWith.clear();
        holdEnds = false;
        EXPECT_TRUE(saver.Save(scIdle));
    }
}

// What the exit tells of its save is how its own write ended: a write under way that failed before it,
// or a save that failed before the exit, is no failure of the exit's; a failure the writer logged
// itself is one, told without the writer's words.
TEST_F(StatesSaverTest, TheExitsProblemIsThatOfItsOwnWrite) {
    const std::string readOnly = "Read-only file system";
    const struct {
        const char* name;
        std::optional<std::string> underWay; // how a write under way ends
        std::string own;                     // how the exit's own ends
        bool built;                          // the writer could make a file of the state
        std::string problem;                 // what the exit tells
    } cases[] = {
        {"written", std::nullopt, "", true, ""},
        {"failed", std::nullopt, Full, true, Full},
        {"the write under way failed", readOnly, "", true, ""},
        {"both failed", readOnly, Full, true, Full},
        {"no file could be made", std::nullopt, "", false,
         "no file could be made of the state, the event log says why"},
    };
    failWith = Full;
    EXPECT_FALSE(saver.Save(scIdle));
    EXPECT_EQ(saver.ExitProblem(), "") << "no exit's";
    const auto write = saver.Write;
    for (const TSaveCause exit : {scExit, scSignalExit})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (exit == scExit ? ", the operator's exit" : ", a signal's"));
            failWith.clear();
            EXPECT_TRUE(saver.Save(scIdle));
            holdEnds = c.underWay.has_value();
            if (c.underWay) {
                EXPECT_FALSE(saver.Save(scIdle));
            }
            holdEnds = false;
            saver.WaitWritten = [&] { saver.Written(c.underWay->empty(), *c.underWay); };
            failWith = c.own;
            if (!c.built)
                saver.Write = [] { return false; };
            saver.Save(exit);
            saver.Write = write;
            EXPECT_EQ(saver.ExitProblem(), c.problem);
        }
}

// The box waits for someone in a loop of its own, where the saves go on: the retry, the idle save and
// the save of a change that waited a minute each replace the file while it stands, and the first that
// succeeds ends the run of failures with the box still up.
TEST_F(StatesSaverTest, TheSavesGoOnWhileTheBoxStands) {
    const struct {
        const char* name;
        std::function<void()> whileOpen;  // the disk gets room again meanwhile
        std::vector<std::int64_t> writes; // since the failed save, the last one replacing the file
        int failures;                     // when the file was written again
    } cases[] = {
        {"the retry",
         [this] {
             clock.Advance(2 * RetryIntervalMs);
             failWith.clear();
             clock.Advance(RetryIntervalMs);
         },
         {0, 5000, 10'000, 15'000},
         3},
        {"the idle save",
         [this] {
             clock.Advance(1000);
             failWith.clear();
             saver.Save(scIdle);
         },
         {0, 1000},
         1},
        {"the save of a change that waited", // once the retry has saved, the retries stop
         [this] {
             failWith.clear();
             clock.Advance(RetryIntervalMs);
             saver.Changed();
             clock.Advance(MaxSaveDelayMs);
         },
         {0, 5000, 65'000},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writes.clear();
        log.clear();
        boxes = 0;
        failWith = Full;
        const std::int64_t began = Elapsed();
        std::vector<std::int64_t> writtenWhileOpen;
        bool savedWhileOpen = false;
        saver.ShowWriteError = [&] {
            ++boxes;
            c.whileOpen();
            for (const std::int64_t at : writes)
                writtenWhileOpen.push_back(at - began);
            savedWhileOpen = !saver.Unsaved();
        };
        EXPECT_FALSE(saver.Save(scIdle));
        EXPECT_EQ(writtenWhileOpen, c.writes);
        EXPECT_TRUE(savedWhileOpen);
        EXPECT_THAT(log, testing::Contains("CH: States.bin is written again after " +
                                           std::to_string(c.failures) + " failed saves"));
        EXPECT_EQ(boxes, 1);
        EXPECT_FALSE(saver.RetryTimer.Enabled());
    }
}

// The exit's boxes pump events as well: nothing of the saver's own accord starts in them, neither in the
// box of the write the exit waits for (with a write under way) nor in the exit's own, and the exit's own
// save is written.
class StatesSaverExitTest : public StatesSaverTest, public testing::WithParamInterface<bool> {};

TEST_P(StatesSaverExitTest, NothingOfItsOwnAccordStartsInTheBoxesOfAnExit) {
    const bool underWay = GetParam();
    failWith = Full;
    std::vector<std::size_t> waits; // the writes started when a wait came
    saver.WaitWritten = [&] {
        waits.push_back(writes.size());
        saver.Written(false, Full);
    };
    saver.ShowWriteError = [this] {
        ++boxes;
        saver.Changed();
        EXPECT_FALSE(saver.Save(scIdle));
        clock.Advance(MaxSaveDelayMs);
    };
    holdEnds = underWay;
    if (underWay) {
        EXPECT_FALSE(saver.Save(scIdle));
    }
    holdEnds = false;
    EXPECT_FALSE(saver.Save(scExit));
    EXPECT_EQ(boxes, 1);
    EXPECT_EQ(writes.size(), underWay ? 2u : 1u) << "the one waited for and the exit's own";
    EXPECT_EQ(waits, underWay ? std::vector<std::size_t>{1} : std::vector<std::size_t>{});
    EXPECT_FALSE(saver.Writing());
}

INSTANTIATE_TEST_SUITE_P(UnderWayOrNot, StatesSaverExitTest, testing::Bool());

// A run of failures that begins while the box of an earlier one still stands has that box: no second
// box comes over it. Once it is closed, the next run gets its own.
TEST_F(StatesSaverTest, OneBoxStandsAtATime) {
    failWith = Full;
    saver.ShowWriteError = [this] {
        if (++boxes > 1)
            return; // one over the other
        failWith.clear();
        clock.Advance(RetryIntervalMs); // saved
        failWith = Full;
        EXPECT_FALSE(saver.Save(scIdle)); // a new run
        clock.Advance(RetryIntervalMs);
        EXPECT_EQ(saver.Failures(), 2);
    };
    EXPECT_FALSE(saver.Save(scIdle));
    EXPECT_EQ(boxes, 1);
    saver.ShowWriteError = [this] { ++boxes; };
    failWith.clear();
    clock.Advance(RetryIntervalMs);
    failWith = Full;
    EXPECT_FALSE(saver.Save(scIdle));
    EXPECT_EQ(boxes, 2);
}

} // namespace
