// Faults injected into the state file and the event log: saves killed at random points, and a full
// disk under the running main window.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/ObjectRegistry.h"
#include "core/StateFile.h"
#include "platform/Application.h"
#include "platform/Cp1251.h"
#include "platform/SysError.h"
#include "tests/core/DiskFull.h"
#include "tests/core/HeldFileOps.h"
#include "tests/core/MainFormFixture.h"
#include "tests/core/TempFolder.h"
#include "tests/platform/ChildProcess.h"

namespace {

// states-kill does the killing: a process of a single thread may fork children that run the saving
// code, which this one, with its application object, may not.
TEST(StatesKillTest, FileOpensOldOrNewWhereverASaveIsKilled) {
    const TTempFolder folder;
    TChildProcess statesKill({STATES_KILL, folder.Path() + "States.bin", "100",
                              std::to_string(testing::UnitTest::GetInstance()->random_seed())});
    ASSERT_TRUE(statesKill.EndsWithin(60'000));
    const std::string& report = statesKill.Output();
    EXPECT_EQ(statesKill.ExitCode(), 0) << report;
    const std::size_t summary = report.rfind("kills");
    ASSERT_NE(summary, std::string::npos) << report;
    int kills = 0, failures = -1, inside = 0, newer = 0;
    ASSERT_EQ(std::sscanf(report.c_str() + summary,
                          "kills %d, failures %d, inside the temporary file %d, newer state %d", &kills,
                          &failures, &inside, &newer),
              4)
        << report;
    std::cout << report;
    EXPECT_EQ(kills, 100);
    EXPECT_EQ(failures, 0);
    EXPECT_GT(inside, 0); // some kills did come in the middle of writing
    EXPECT_GT(newer, 0);
}

const QString CannotWrite = QStringLiteral("Невозможно записать файл с состояниями объектов");

// On a full disk the main window goes on: each save keeps the previous file, the box comes once and
// the status bar says the state is not saved. Once the disk has room the retry saves, though nothing is
// logged meanwhile; filled again, a new change gets its box again.
TEST_F(MainFormTest, FullDiskFreedAndFilledAgain) {
    Start();
    clock->Advance(5100);
    ASSERT_TRUE(FileExists(DataFile("States.bin")));
    const std::string previous = ReadFile(DataFile("States.bin"));
    const auto unsavedShown = [this] {
        return form->StatusBar1->Panels(spText).Text.startsWith(QString::fromUtf8(StatesUnsavedNote));
    };
    EXPECT_FALSE(unsavedShown());
    AddObject(7, "Насосная");
    int failures = 0;
    {
        const TDiskFull full(16);
        dialogs->Expect(mtError, CannotWrite, mrOk);
        for (int burst = 0; burst < 3; ++burst) {
            for (int line = 0; line < 10; ++line)
                form->PrintMessage("SM: line " + std::to_string(line) + " of burst " + std::to_string(burst));
            clock->Advance(5000); // the idle log timer saves
            EXPECT_EQ(ReadFile(DataFile("States.bin")), previous) << burst;
            EXPECT_FALSE(FileExists(DataFile("States.bin.tmp"))) << burst;
        }
        EXPECT_EQ(dialogs->Shown().size(), 1u);
        EXPECT_TRUE(unsavedShown());
        EXPECT_TRUE(form->SinceTimer.Enabled());
        EXPECT_GE(form->Saver.Failures(), 3);
        failures = form->Saver.Failures();
    }
    // Room again, and nothing logged: the retry saves.
    clock->Advance(RetryIntervalMs);
    const std::string saved = ReadFile(DataFile("States.bin"));
    EXPECT_NE(saved, previous);
    EXPECT_FALSE(unsavedShown());
    const QStringList lines = LogLines();
    EXPECT_EQ(lines.back(), QStringLiteral("CH: States.bin is written again after %1 failed saves")
                                .arg(form->Saver.Failures() == 0 ? failures : -1));
    EXPECT_FALSE(
        lines.filter(QStringLiteral(" log lines lost - ") + FromCp1251(SysErrorMessage(EFBIG))).isEmpty());

    // Full again: a change gets its box, and the state shows as not saved until it is.
    AddObject(8, "Котельная");
    {
        const TDiskFull full(16);
        dialogs->Expect(mtError, CannotWrite, mrOk);
        form->PrintMessage("SM: a change while the disk is full again");
        clock->Advance(5000);
        EXPECT_EQ(dialogs->Shown().size(), 2u);
        EXPECT_EQ(ReadFile(DataFile("States.bin")), saved);
        EXPECT_TRUE(unsavedShown());
    }
    clock->Advance(RetryIntervalMs);
    EXPECT_NE(ReadFile(DataFile("States.bin")), saved);
    EXPECT_FALSE(unsavedShown());
    EXPECT_EQ(dialogs->Shown().size(), 2u);
}

// An unattended router: the box of a failed save comes up and nobody closes it. The saves go on while it
// stands: the retry replaces the file once the disk has room, and the changes after it are saved by the
// idle save and, under steady traffic, within a minute, the status bar clear all the while.
TEST_F(MainFormTest, SavesGoOnWhileTheBoxOfAFailedOneStands) {
    Start();
    // As in the program, a write's end comes through the loop, a moment after the save began.
    form->WaitForSaves = false;
    const auto pass = [this](int ms) {
        for (int step = 0; step < ms; step += 100) {
            clock->Advance(100);
            form->WaitForStates();
        }
    };
    const auto savedObjects = [] {
        TSettings settings;
        TStatesRead read;
        return ReadStates(settings, read, {}) ? read.Objects.size() : 0;
    };
    const auto unsavedShown = [this] {
        return form->StatusBar1->Panels(spText).Text.startsWith(QString::fromUtf8(StatesUnsavedNote));
    };
    pass(5100);
    ASSERT_EQ(savedObjects(), 0u);
    std::optional<TDiskFull> full;
    std::vector<std::size_t> saved;
    bool unsavedWhileFull = false, unsavedAfter = true;
    dialogs->Expect(mtError, CannotWrite, mrOk, [&] {
        pass(2 * RetryIntervalMs);
        unsavedWhileFull = unsavedShown() && form->Saver.Failures() == 3;
        saved.push_back(savedObjects());
        full.reset();
        pass(RetryIntervalMs);
        saved.push_back(savedObjects());
        unsavedAfter = unsavedShown();
        AddObject(8, "Котельная");
        form->PrintMessage("SM: a change while the box stands");
        pass(5000); // the idle save
        saved.push_back(savedObjects());
        AddObject(9, "Водозабор");
        for (int second = 0; second < 60; ++second) {
            form->PrintMessage("SM: traffic at second " + std::to_string(second));
            pass(1000);
        }
        saved.push_back(savedObjects());
    });
    AddObject(7, "Насосная");
    full.emplace(16);
    form->PrintMessage("SM: a change on a full disk");
    pass(5000);
    EXPECT_EQ(dialogs->Pending(), 0u);
    EXPECT_TRUE(unsavedWhileFull);
    EXPECT_EQ(saved, (std::vector<std::size_t>{0, 1, 2, 3}));
    EXPECT_FALSE(unsavedAfter);
    EXPECT_TRUE(LogLines().contains(QStringLiteral("CH: States.bin is written again after 3 failed saves")));
    EXPECT_EQ(dialogs->Shown().size(), 1u);
}

// Counts the times a window is shown.
class TShows : public QObject {
public:
    explicit TShows(QWidget* window) { window->installEventFilter(this); }
    int Count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        Count += event->type() == QEvent::Show;
        return false;
    }
};

// An exit whose own save fails (a full disk, here for the state file only, so that standard error can be
// read) says so where whoever started the router looks: a line on standard error naming the file and
// why, and the status 1; the operator's exit shows its box as well. An exit that saved says nothing
// there and ends with 0. The window hidden in the tray stays there: neither the operator's box nor the
// failure of a save that ends in a signal's exit, whose box is only logged, brings it up.
TEST_F(MainFormTest, AnExitWhoseSaveFailsSaysSoOnStandardErrorAndEndsWithStatusOne) {
    const std::string said = "router: " + DataFile("States.bin") + " writing error at exit - " +
                             FromCp1251(SysErrorMessage(ENOSPC)).toStdString() + "\n";
    for (const bool bySignal : {false, true})
        for (const bool full : {false, true}) {
            SCOPED_TRACE(std::string(bySignal ? "a signal's exit" : "the operator's exit") +
                         (full ? " on a full disk" : ""));
            FirstShow = true;
            MutexHandle.reset();
            Start();
            clock->Advance(6000);
            AddObject(7, "Насосная");
            form->close();
            ASSERT_FALSE(form->isVisible());
            const TShows shows(form.get());
            THeldOps disk;
            disk.fail = full;
            form->Writer.UseFileOps(disk);
            if (full && !bySignal)
                dialogs->Expect(mtError, CannotWrite, mrOk, [this] { EXPECT_FALSE(form->isVisible()); });
            if (bySignal) // a save that ends in the pump of a port's close
                modem->WhileClosing = [this] { form->Saver.Save(scIdle); };
            testing::internal::CaptureStderr();
            if (bySignal)
                form->ExitOnSignal(SIGTERM);
            else
                form->ExitMenuItemClick();
            const bool exited = WaitForExit();
            const std::string errors = testing::internal::GetCapturedStderr();
            form->Writer.UseFileOps(StatesFileOps());
            ASSERT_TRUE(exited);
            EXPECT_EQ(Application->ExitCode(), full ? 1 : 0);
            EXPECT_EQ(errors.find(said) != std::string::npos, full) << errors;
            EXPECT_EQ(errors.find("States.bin") != std::string::npos, full) << errors;
            EXPECT_EQ(dialogs->Pending(), 0u);
            EXPECT_EQ(shows.Count, 0) << "brought up during the exit";
            modem->WhileClosing = {};
            form.reset();
            ObjectList.clear();
        }
}

// With modems talking the log never rests for 5 s: a change is still saved within a minute.
TEST_F(MainFormTest, UnderSteadyTrafficAChangeIsSavedWithinAMinute) {
    Start();
    clock->Advance(5100);
    const std::string previous = ReadFile(DataFile("States.bin"));
    ASSERT_FALSE(previous.empty());
    AddObject(7, "Насосная");
    for (int second = 0; second < 75; ++second) {
        form->PrintMessage("SM: traffic at second " + std::to_string(second));
        clock->Advance(1000);
        if (second == 58) {
            EXPECT_EQ(ReadFile(DataFile("States.bin")), previous) << "the log never rested for 5 s";
        }
    }
    EXPECT_NE(ReadFile(DataFile("States.bin")), previous);
    EXPECT_EQ(LogLines().filter(QStringLiteral("CH: suspending logging")).size(), 1)
        << "the log never rested";
}

} // namespace
