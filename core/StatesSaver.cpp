#include "core/StatesSaver.h"

#include <exception>
#include <utility>

#include <QScopedValueRollback>

#include "core/StateFile.h"

namespace {

const char* const WriteErrorLine = "CH: States.bin writing error - ";
const char* const KeptUnreadLine =
    "CH: States.bin is not written - it could not be read at start and is kept";
const char* const ReplacedUnreadLine =
    "CH: States.bin that could not be read at start is replaced at the operator's word";
const char* const RefusedUnreadLine =
    "CH: States.bin is not written - the operator keeps the file that could not be read at start";

bool IsExit(TSaveCause cause) {
    return cause == scExit || cause == scSignalExit;
}

// What the exit says of a failure that the writer logged itself.
const char* const NotBuiltProblem = "no file could be made of the state, the event log says why";

} // namespace

TStatesSaver::TStatesSaver() {
    MaxDelayTimer.SetEnabled(false);
    MaxDelayTimer.SetInterval(MaxSaveDelayMs);
    MaxDelayTimer.SetOnTimer([this] { Save(scMaxDelay); });
    RetryTimer.SetEnabled(false);
    RetryTimer.SetInterval(RetryIntervalMs);
    RetryTimer.SetOnTimer([this] { Save(scRetry); });
}

void TStatesSaver::Changed() {
    // The first change since the last save starts the count; later ones do not move it on.
    if (!MaxDelayTimer.Enabled())
        MaxDelayTimer.SetEnabled(true);
}

bool TStatesSaver::Save(TSaveCause cause) {
    if (saving_)
        return false; // the question or the no-memory box of a save's step pumps events
    const bool exit = IsExit(cause);
    if ((stopped_ || exiting_) && !exit && cause != scOperator)
        return false;
    // The boxes of the exit pump events: nothing of the saver's own accord starts in them.
    const QScopedValueRollback exiting(exiting_, exiting_ || exit);
    if (writing_ && exit && WaitWritten) {
        // The write under way ends first, as part of the exit: nothing is retried, nobody asked.
        queued_ = false;
        writeCause_ = cause;
        WaitWritten();
    }
    if (writing_) {
        // Its end starts this save; the operator's command keeps its box.
        queuedCause_ = queued_ && queuedCause_ == scOperator ? scOperator : cause;
        queued_ = true;
        return false;
    }
    const bool replaced = StartWrite(cause);
    ShowDueBox();
    return replaced;
}

bool TStatesSaver::StartWrite(TSaveCause cause) {
    // A write that ends before Write returns has its end wait for this step. The question about a file
    // not read may stand meanwhile: until it is answered, nothing of the saver's own accord is written.
    const QScopedValueRollback busy(saving_, true);
    if (StatesNotLoaded && !MayReplaceUnread(cause))
        return false;
    // Lines logged while saving are changes after this save.
    MaxDelayTimer.SetEnabled(false);
    writeCause_ = cause;
    writing_ = true;
    std::string problem;
    if (!Started(problem)) {
        writing_ = false;
        Failed(cause, problem);
        return false;
    }
    if (writing_ && IsExit(cause) && WaitWritten)
        WaitWritten();
    return !writing_ && Ended();
}

// A write that could not start (no memory for the snapshot) fails as a write does, and is tried again:
// the next may have it.
bool TStatesSaver::Started(std::string& problem) {
    try {
        return Write && Write();
    } catch (const std::exception& e) {
        problem = *e.what() ? e.what() : "the write could not be started";
    } catch (...) {
        problem = "the write could not be started";
    }
    return false;
}

void TStatesSaver::Written(bool ok, const std::string& problem) {
    if (!writing_)
        return; // no write of this saver's
    writing_ = false;
    writtenOk_ = ok;
    problem_ = problem;
    if (saving_)
        return; // its Save waits for it and goes on
    Ended();
    if (std::exchange(queued_, false))
        Save(queuedCause_);
    ShowDueBox();
}

bool TStatesSaver::Ended() {
    if (writtenOk_) {
        Succeeded();
        return true;
    }
    Failed(writeCause_, problem_);
    return false;
}

void TStatesSaver::Stop() {
    stopped_ = true;
    MaxDelayTimer.SetEnabled(false);
    RetryTimer.SetEnabled(false);
    queued_ = false;
}

bool TStatesSaver::MayReplaceUnread(TSaveCause cause) {
    if (replaceAgreed_)
        return true;
    if (cause == scOperator) {
        if (ConfirmReplaceUnread && ConfirmReplaceUnread()) {
            Print(ReplacedUnreadLine);
            replaceAgreed_ = true;
            return true;
        }
        Print(RefusedUnreadLine);
    } else if (!IsExit(cause) && !std::exchange(unreadLogged_, true)) {
        Print(KeptUnreadLine);
    }
    SetUnsaved(failing_, true);
    return false;
}

void TStatesSaver::Succeeded() {
    RetryTimer.SetEnabled(false);
    exitProblem_.clear();
    if (failures_ > 0)
        Print("CH: States.bin is written again after " + std::to_string(failures_) + " failed saves");
    failures_ = 0;
    boxShown_ = false;
    StatesNotLoaded = false; // the file is this run's own now
    SetUnsaved(false, false);
}

void TStatesSaver::Failed(TSaveCause cause, const std::string& problem) {
    ++failures_;
    SetUnsaved(true, keptUnread_);
    if (IsExit(cause))
        exitProblem_ = problem.empty() ? NotBuiltProblem : problem;
    if (problem.empty())
        return; // logged by the writer; the same state would fail the same way
    // The next try comes a whole interval after this one, whatever started it.
    RetryTimer.SetEnabled(false);
    if (!IsExit(cause))
        RetryTimer.SetEnabled(true);
    std::string line = WriteErrorLine + problem;
    if (failures_ > 1)
        line += " (" + std::to_string(failures_) + " failures in a row)";
    Print(line);
    // The operator who asked for the save hears of its failure; otherwise once per run of failures.
    if (cause == scOperator || (cause != scSignalExit && !boxShown_)) {
        boxShown_ = true;
        boxDue_ = true;
    }
}

// The box waits for the operator in a loop of its own, where the saves go on: it comes once the step
// that failed has ended, and while one stands, it stands for the failures that follow.
void TStatesSaver::ShowDueBox() {
    if (!std::exchange(boxDue_, false) || boxOpen_ || !ShowWriteError)
        return;
    const QScopedValueRollback open(boxOpen_, true);
    ShowWriteError();
}

void TStatesSaver::SetUnsaved(bool failing, bool keptUnread) {
    const bool before = Unsaved();
    failing_ = failing;
    keptUnread_ = keptUnread;
    if (Unsaved() != before && OnUnsavedChanged)
        OnUnsavedChanged();
}

void TStatesSaver::Print(const std::string& line) {
    if (PrintMessage)
        PrintMessage(line);
}
