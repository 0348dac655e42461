// bench-exit: whether the router's exit by signal stays whole and its status tells the truth, run
// after run across a band of timings: a message box due in the same moment, a signal as it starts, a
// second signal on the exit's way, a data folder that cannot be written.
//
//     bench-exit [--trigger NAME[,NAME...]|both|all] [--runs N] [--band LO HI] [--jobs N] [--stop]
//                [--from-exec] [--limit-s S] [--verbose]
//
// Each run starts the router program (app/router of the same build, or $ROUTER_PROGRAM) offscreen on
// a fresh data folder with one object. The triggers:
// - mismatch: "States.bin" has the GSM modem on COM5, simulated here on a pty, and object 1 (modem ID
//   258, phone +71230000000); the SIM holds an SMS from that phone answering as modem 259; the router
//   reads it, deletes it, and 50 ms after the modem's OK to "AT+CMGD=1" its check queues the box of the
//   wrong ID. SIGTERM at the OK + d. Band 40..60 ms. A run takes about 5 s: the router's cycle waits a
//   second between commands.
// - nosim: the same modem without a SIM, so "AT+CPIN?" is answered ERROR and the router's GSM cycle ends
//   with its box. SIGTERM at that reply + d. Band 0..3 ms.
// - start: SIGTERM d ms after the router's main has begun (seen as its soft limit of open files raised,
//   its first statements; the routers start with 1024), or with --from-exec after its exec, the loader's
//   mapping of its libraries first. Band 0..30 ms.
// - second, int-term: once the router's server is open, SIGTERM (second) or SIGINT (int-term), and a
//   second SIGTERM d ms after it. Band 6..30 ms.
// - full, readonly: the data folder on an 8 MB tmpfs of its own (root only), filled once the router's
//   server is open (full), or made read-only once its log has been suspended and closed (readonly); then
//   SIGTERM. Band 0..0 ms.
// d is spread evenly over the band (ms; --band sets it for every trigger chosen). With --stop the router
// is stopped at that moment instead, sent SIGTERM while stopped and continued 5 ms later, so that the due
// work and the signal wait together however loaded the machine is (mismatch and nosim).
//
// A run is ok when the router ends within --limit-s (20 s) with status 0, its log ends with "CH:
// Gelvorant is closed" and it wrote "States.bin" after the signal; a start run also when the router ended
// with status 0 and touched neither "States.bin" nor its log; a full or readonly run when it ended within
// 5 s with status 1 and "States.bin" named on its standard error. Otherwise it hung (then killed), was
// killed by an exit signal's default action, crashed (ended by another signal) or is other. --runs is per
// trigger (100), --jobs the runs at once (4).
//
// Prints each run with --verbose (a run that is not ok always), then a table per trigger: the outcomes,
// "untouched" (ended with status 0, "States.bin" and the log untouched), "named" (ended with status 1,
// "States.bin" named on standard error), "box due" (the runs in which the trigger's box became due;
// nobody answers it, so it meets the exit) and "unshown" (the runs whose log holds a box the router did
// not show at its exit). The status is 1 when a run was not ok. A benchmark, not a test: build it
// without sanitizers.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/RecordFields.h"
#include "platform/Cp1251.h"
#include "tools/bench-common/BenchStates.h"
#include "tools/bench-common/BenchSupport.h"
#include "tools/gsm-sim/GsmSim.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr int ComNumber = 5;
constexpr int ObjectModemId = 258;
const char* const Phone = "+71230000000";
const char* const ClosedLine = "CH: Gelvorant is closed\r\n";
const std::string UnshownLine = "message not shown at exit - ";
constexpr std::size_t StampLength = 15; // a log line's "dd.mm hh:nn:ss "
constexpr double FailedExitMs = 5000;   // an exit whose save fails ends within this

// The modems' factory key, the marker of no password.
const std::uint8_t* FactoryKey() {
    return reinterpret_cast<const std::uint8_t*>(NoPassword.data());
}

enum TTrigger { tgMismatch, tgNoSim, tgStart, tgSecond, tgIntTerm, tgFull, tgReadOnly };
const char* const TriggerNames[] = {"mismatch", "nosim", "start", "second", "int-term", "full", "readonly"};
constexpr double Bands[][2] = {{40, 60}, {0, 3}, {0, 30}, {6, 30}, {6, 30}, {0, 0}, {0, 0}};
enum TOutcome { ocOk, ocHang, ocKilled, ocCrash, ocOther };
const char* const OutcomeNames[] = {"ok", "hang", "killed", "crash", "other"};

bool WithGsmModem(TTrigger trigger) {
    return trigger == tgMismatch || trigger == tgNoSim;
}

bool SaveFails(TTrigger trigger) {
    return trigger == tgFull || trigger == tgReadOnly;
}

struct TOptions {
    std::vector<TTrigger> Triggers{tgMismatch, tgNoSim};
    int Runs = 100;
    bool Band = false;
    double Low = 0, High = 0;
    int Jobs = 4;
    bool Stop = false;
    bool FromExec = false;
    int LimitS = 20;
    bool Verbose = false;
};

struct TRun {
    TRun(TTrigger trigger, double d) : Trigger(trigger), D(d) {}
    TTrigger Trigger;
    double D; // ms after the trigger's moment
    TOutcome Outcome = ocOther;
    std::string Detail;
    bool Due = false;       // the trigger's box became due
    bool Unshown = false;   // the program logged a box it did not show at its exit
    bool Untouched = false; // status 0, "States.bin" and the log untouched
    bool Named = false;     // status 1, "States.bin" named on standard error
};

std::atomic<bool> interrupted{false};
std::mutex statesMutex, printMutex; // the state file's writer works through globals

timespec Modified(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mtim : timespec{};
}

// The log's line that begins at `at`, in UTF-8, without its date and CR LF.
std::string LineAt(const std::string& log, std::size_t at) {
    const std::size_t end = log.find('\r', at);
    const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
    return FromCp1251(line.size() > StampLength ? line.substr(StampLength) : line).toStdString();
}

// The first line from `at` on that is not a box the router logged instead of showing it (as it may
// after its closing line, while its windows are destroyed); npos for none.
std::size_t OtherLineAfter(const std::string& log, std::size_t at) {
    for (std::size_t end; at < log.size(); at = end + 1) {
        if (log.compare(at + StampLength, UnshownLine.size(), UnshownLine) != 0)
            return at;
        if ((end = log.find('\n', at)) == std::string::npos)
            break;
    }
    return std::string::npos;
}

void FindDue(TRun& run, const std::string& log) {
    run.Unshown = log.find(UnshownLine) != std::string::npos;
    if (run.Trigger == tgMismatch) {
        run.Due = log.find("MD: ID's matching error") != std::string::npos; // logged as the box is queued
        return;
    }
    if (run.Trigger != tgNoSim)
        return;
    // A router that logs the boxes it does not show at its exit says so of this one. One that does not:
    // the fatal end closes the port before its box is queued, and its close is logged before the
    // exit's, or, when the exit ran inside that close, after the closing line. The exit's own close
    // comes between the two.
    const std::size_t closed = log.find(ClosedLine), signalled = log.find(" received - exiting");
    run.Due = log.find(UnshownLine + ToCp1251(QStringLiteral("В модеме отсутствует SIM-карта"))) !=
                  std::string::npos ||
              (signalled != std::string::npos && log.find("Modem is disconnected") < signalled) ||
              (closed != std::string::npos && log.find("Modem is disconnected", closed) != std::string::npos);
}

// A run's data folder, its GSM modem when it has one, and its fault.
class TStage {
public:
    TStage(TTrigger trigger, const std::string& folder)
        : trigger_(trigger), home_(SaveFails(trigger) ? folder + "/home" : folder) {
        if (SaveFails(trigger))
            disk_.emplace(home_, 8 << 20);
    }

    // Makes the data folder; why not, empty when it is there.
    std::string Prepare(const std::string& folder) {
        if (disk_ && !disk_->Mounted())
            return std::string("no tmpfs: ") + std::strerror(disk_->Error()) + " (run it as root)";
        std::error_code error;
        std::filesystem::create_directories(Data(), error);
        if (reserved_.Port() == 0)
            return "no port";
        const std::lock_guard lock(statesMutex);
        if (!WithGsmModem(trigger_))
            return WriteStatesOfOneObject(States(), reserved_.Port()) ? "" : "\"States.bin\" not written";
        if (!WriteStatesWithGsmModem(States(), reserved_.Port(), ComNumber, Phone, ObjectModemId))
            return "\"States.bin\" not written";
        gsmsim::GsmConfig config;
        if (trigger_ == tgNoSim)
            config.pinState = gsmsim::PinState::NoSim;
        // Published here, not by the simulator: it would take the COM folder from this process's
        // environment, which every run shares.
        sim_.emplace(config);
        const std::uint8_t version[4] = {1, 5, 0, 0};
        if (trigger_ == tgMismatch)
            sim_->AddSms(Phone, gsmsim::ModemAnswerText(ObjectModemId + 1, FactoryKey(),
                                                        gsmsim::HwInfoAnswerItem(version, 0x1)));
        std::filesystem::create_directories(folder + "/com", error);
        std::filesystem::create_symlink(sim_->SlavePath(), folder + "/com/COM" + std::to_string(ComNumber),
                                        error);
        return !sim_->Ok() ? sim_->LastError() : error ? error.message() : "";
    }
    // Makes the fault of a full or read-only folder.
    bool Fault() {
        if (trigger_ == tgFull)
            return disk_->Fill();
        readOnly_.emplace(Data());
        return readOnly_->Ok();
    }
    // Waits a moment, the GSM modem answering meanwhile.
    void Pass(int ms) {
        if (sim_)
            sim_->Poll(ms);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    void PassUntil(Clock::time_point moment) {
        while (moment - Clock::now() > std::chrono::milliseconds(2))
            Pass(1);
        std::this_thread::sleep_until(moment);
    }

    const std::string& Home() const { return home_; }
    std::string Data() const { return home_ + "/Kolvar/Vostrane"; }
    std::string States() const { return Data() + "/States.bin"; }
    std::string Log() const { return Data() + "/EventLog.txt"; }
    gsmsim::GsmSim* Sim() { return sim_ ? &*sim_ : nullptr; }

private:
    TTrigger trigger_;
    std::string home_;
    std::optional<TSmallDisk> disk_;
    std::optional<TReadOnly> readOnly_; // goes before the disk
    const TReservedPort reserved_;
    std::optional<gsmsim::GsmSim> sim_;
};

// Waits until the log holds the line or the router has ended; false on the limit or an interruption.
bool WaitForLine(TStage& stage, TStartedProgram& program, const char* line, std::string& detail) {
    const Clock::time_point limit = Clock::now() + std::chrono::seconds(60);
    while (ReadText(stage.Log()).find(line) == std::string::npos) {
        if (interrupted || Clock::now() > limit || program.Reap(WNOHANG)) {
            detail = interrupted         ? std::string("interrupted")
                     : program.Running() ? std::string("no \"") + line + "\" within 60 s"
                                         : std::string("the router ended before \"") + line + "\"";
            return false;
        }
        stage.Pass(5);
    }
    return true;
}

// Waits until the router's main has begun: its first statements raise its soft limit of open files, which
// it got lower, to the hard one. What runs before is the loader's, mapping its libraries: a signal then
// ends it as it ends any program.
bool WaitForMain(TStartedProgram& program, std::string& detail) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    const Clock::time_point limit = Clock::now() + std::chrono::seconds(60);
    while (SoftFileLimit(program.Pid()) != long(files.rlim_max)) {
        if (interrupted || Clock::now() > limit || program.Reap(WNOHANG)) {
            detail = interrupted         ? std::string("interrupted")
                     : program.Running() ? std::string("no raised file limit within 60 s")
                                         : std::string("the router ended before its main");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

// Brings the run to its trigger's moment; false, with why, when it never came.
bool ReachMoment(TRun& run, TStage& stage, TStartedProgram& program, const TOptions& options,
                 std::string& detail) {
    switch (run.Trigger) {
    case tgMismatch:
    case tgNoSim: {
        // The reply is written within the Poll that read its command, so the time after it is the reply's.
        const char* const command = run.Trigger == tgMismatch ? "AT+CMGD=1" : "AT+CPIN?";
        const auto triggered = [&] {
            const std::vector<std::string> commands = stage.Sim()->Commands();
            return std::any_of(commands.begin(), commands.end(),
                               [&](const std::string& c) { return c.rfind(command, 0) == 0; });
        };
        const Clock::time_point startLimit = Clock::now() + std::chrono::seconds(60);
        while (!triggered()) {
            if (interrupted || Clock::now() > startLimit || program.Reap(WNOHANG)) {
                detail = interrupted         ? std::string("interrupted")
                         : program.Running() ? std::string("no ") + command + " within 60 s"
                                             : std::string("the router ended before ") + command;
                return false;
            }
            stage.Pass(5);
        }
        return true;
    }
    case tgStart:
        return options.FromExec || WaitForMain(program, detail);
    case tgSecond:
    case tgIntTerm:
        return WaitForLine(stage, program, "CH: TCP port is opened", detail);
    case tgFull:
    case tgReadOnly:
        if (!WaitForLine(stage, program,
                         run.Trigger == tgFull ? "CH: TCP port is opened" : "CH: suspending logging", detail))
            return false;
        if (run.Trigger == tgReadOnly) // the log, suspended, is closed once its line is written
            stage.Pass(50);
        if (stage.Fault())
            return true;
        detail = "the fault could not be made";
        return false;
    }
    return false;
}

// Sends the trigger's signals at its moment + d.
void SendSignals(TRun& run, TStage& stage, TStartedProgram& program, const TOptions& options,
                 Clock::time_point moment) {
    const Clock::time_point at = moment + std::chrono::duration_cast<Clock::duration>(Ms(run.D));
    if (run.Trigger == tgSecond || run.Trigger == tgIntTerm) {
        program.Signal(run.Trigger == tgSecond ? SIGTERM : SIGINT);
        stage.PassUntil(at);
        program.Signal(SIGTERM);
        return;
    }
    stage.PassUntil(at);
    if (!options.Stop) {
        program.Signal(SIGTERM);
        return;
    }
    program.Signal(SIGSTOP);
    program.Reap(WUNTRACED); // until it is stopped indeed
    program.Signal(SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    program.Signal(SIGCONT);
}

// What the run came to, from how the router ended, its log, its state file and its standard error.
void Judge(TRun& run, const TStartedProgram& program, const std::string& text, bool written, double ms,
           const std::string& errors) {
    const std::size_t closed = text.rfind(ClosedLine);
    const std::size_t lastLine = text.rfind('\n', text.size() < 2 ? 0 : text.size() - 2);
    const std::string last =
        text.empty() ? "nothing" : LineAt(text, lastLine == std::string::npos ? 0 : lastLine + 1);
    const int status = program.Status();
    if (interrupted) {
        run.Detail = "interrupted";
        return;
    }
    if (program.Running()) {
        run.Outcome = ocHang;
        run.Detail = "last logged: " + last;
        return;
    }
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        run.Outcome = signal == SIGTERM || signal == SIGINT || signal == SIGHUP ? ocKilled : ocCrash;
        run.Detail = SignalText(signal) + ", last logged: " + last;
        return;
    }
    run.Untouched = WEXITSTATUS(status) == 0 && !written && text.empty();
    run.Named = WEXITSTATUS(status) == 1 && errors.find("States.bin") != std::string::npos;
    char took[32];
    std::snprintf(took, sizeof took, " after %.0f ms", ms);
    if (SaveFails(run.Trigger)) {
        run.Outcome = run.Named && ms <= FailedExitMs ? ocOk : ocOther;
        if (run.Outcome != ocOk)
            run.Detail = "status " + std::to_string(WEXITSTATUS(status)) + took +
                         (errors.find("States.bin") == std::string::npos ? ", \"States.bin\" not named" : "");
    } else if (WEXITSTATUS(status) != 0) {
        run.Detail = "status " + std::to_string(WEXITSTATUS(status));
    } else if (run.Trigger == tgStart && run.Untouched) {
        run.Outcome = ocOk;
    } else if (closed == std::string::npos) {
        run.Detail = "no closing line, last logged: " + last;
    } else if (const std::size_t stray = OtherLineAfter(text, closed + std::strlen(ClosedLine));
               stray != std::string::npos) {
        run.Detail = "logged after the closing line: " + LineAt(text, stray);
    } else if (!written) {
        run.Detail = "\"States.bin\" not written at the exit";
    } else {
        run.Outcome = ocOk;
    }
}

TRun RunOnce(TTrigger trigger, double d, const TOptions& options, const std::string& router) {
    TRun run(trigger, d);
    const TBenchFolder folder("bench-exit");
    TStage stage(trigger, folder.Path());
    if (const std::string missing = folder.Path().empty() ? "no folder" : stage.Prepare(folder.Path());
        !missing.empty()) {
        run.Detail = "cannot prepare the run: " + missing;
        return run;
    }
    TStartOptions start;
    start.Quiet = true; // its warnings of every window, and of every box it logs, would bury the results
    start.Errors = folder.Path() + "/errors";
    TStartedProgram program(StartOffscreen({router}, stage.Home(), folder.Path(), start));
    if (program.Pid() <= 0) {
        run.Detail = "cannot start the router";
        return run;
    }
    std::string detail;
    if (!ReachMoment(run, stage, program, options, detail)) {
        run.Detail = detail;
        FindDue(run, ReadText(stage.Log()));
        return run;
    }
    const Clock::time_point moment = Clock::now();
    const timespec before = Modified(stage.States());
    SendSignals(run, stage, program, options, moment);
    const Clock::time_point signalled = Clock::now();
    const Clock::time_point limit = signalled + std::chrono::seconds(options.LimitS);
    while (program.Running() && !program.Reap(WNOHANG) && Clock::now() < limit && !interrupted)
        stage.Pass(program.Running() && stage.Sim() ? 10 : 1);
    const double ms = Ms(Clock::now() - signalled).count();

    const std::string text = ReadText(stage.Log());
    FindDue(run, text);
    const timespec after = Modified(stage.States());
    Judge(run, program, text, after.tv_sec != before.tv_sec || after.tv_nsec != before.tv_nsec, ms,
          ReadText(start.Errors));
    return run;
}

void Print(const TRun& run) {
    std::printf("%-8s d=%6.2f ms  %-6s  box %s%s%s%s\n", TriggerNames[run.Trigger], run.D,
                OutcomeNames[run.Outcome], run.Due ? "due" : "not due", run.Unshown ? ", logged unshown" : "",
                run.Detail.empty() ? "" : "  ", run.Detail.c_str());
    std::fflush(stdout);
}

bool ParseTriggers(const std::string& names, std::vector<TTrigger>& triggers) {
    triggers.clear();
    if (names == "both" || names == "all") {
        for (int t = tgMismatch; t <= (names == "both" ? tgNoSim : tgReadOnly); ++t)
            triggers.push_back(TTrigger(t));
        return true;
    }
    std::istringstream list(names);
    for (std::string name; std::getline(list, name, ',');) {
        const auto found = std::find(std::begin(TriggerNames), std::end(TriggerNames), name);
        if (found == std::end(TriggerNames))
            return false;
        triggers.push_back(TTrigger(found - std::begin(TriggerNames)));
    }
    return !triggers.empty();
}

bool ParseOptions(int argc, char** argv, TOptions& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool value = i + 1 < argc;
        if (arg == "--trigger" && value) {
            if (!ParseTriggers(argv[++i], options.Triggers))
                return false;
        } else if (arg == "--runs" && value) {
            options.Runs = std::atoi(argv[++i]);
        } else if (arg == "--band" && i + 2 < argc) {
            options.Band = true;
            options.Low = std::atof(argv[++i]);
            options.High = std::atof(argv[++i]);
        } else if (arg == "--jobs" && value) {
            options.Jobs = std::atoi(argv[++i]);
        } else if (arg == "--limit-s" && value) {
            options.LimitS = std::atoi(argv[++i]);
        } else if (arg == "--stop") {
            options.Stop = true;
        } else if (arg == "--from-exec") {
            options.FromExec = true;
        } else if (arg == "--verbose") {
            options.Verbose = true;
        } else {
            return false;
        }
    }
    return options.Runs > 0 && options.Jobs > 0 && options.LimitS > 0 && options.Low <= options.High;
}

} // namespace

int main(int argc, char** argv) {
    TOptions options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: bench-exit [--trigger NAME[,NAME...]|both|all] [--runs N] [--band LO HI] "
                     "[--jobs N] [--stop] [--from-exec] [--limit-s S] [--verbose]\n"
                     "triggers: mismatch nosim start second int-term full readonly\n");
        return 2;
    }
    const char* router = std::getenv("ROUTER_PROGRAM") ? std::getenv("ROUTER_PROGRAM") : ROUTER_PROGRAM;
    // Ctrl-C ends the runs under way, each stopping its router, instead of leaving them behind.
    CatchInterrupts([](int) { interrupted = true; });
    // The routers start with the usual soft limit of open files, which each raises as its main begins.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = std::min<rlim_t>(1024, files.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &files);

    std::vector<TRun> plan;
    for (const TTrigger trigger : options.Triggers) {
        const double low = options.Band ? options.Low : Bands[trigger][0];
        const double high = options.Band ? options.High : Bands[trigger][1];
        for (int i = 0; i < options.Runs; ++i)
            plan.emplace_back(trigger, options.Runs == 1 ? low : low + (high - low) * i / (options.Runs - 1));
    }
    const Clock::time_point start = Clock::now();
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int j = 0; j < options.Jobs; ++j)
        workers.emplace_back([&] {
            for (std::size_t i; !interrupted && (i = next++) < plan.size();) {
                try {
                    plan[i] = RunOnce(plan[i].Trigger, plan[i].D, options, router);
                } catch (const std::exception& e) { // its router is stopped on the way out
                    plan[i].Detail = e.what();
                }
                const std::lock_guard lock(printMutex);
                if (options.Verbose || plan[i].Outcome != ocOk)
                    Print(plan[i]);
            }
        });
    for (std::thread& worker : workers)
        worker.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    std::printf("\n%-8s %-6s %5s %5s %5s %6s %5s %5s %9s %6s %8s %8s  %s\n", "trigger", "mode", "runs", "ok",
                "hang", "killed", "crash", "other", "untouched", "named", "box due", "unshown", "band");
    bool whole = !interrupted;
    for (const TTrigger trigger : options.Triggers) {
        int counts[5] = {}, due = 0, unshown = 0, untouched = 0, named = 0, runs = 0;
        double low = 1e9, high = -1e9;
        for (std::size_t i = 0; i < next && i < plan.size(); ++i) {
            const TRun& run = plan[i];
            if (run.Trigger != trigger)
                continue;
            ++runs;
            ++counts[run.Outcome];
            due += run.Due;
            unshown += run.Unshown;
            untouched += run.Untouched;
            named += run.Named;
            low = std::min(low, run.D);
            high = std::max(high, run.D);
        }
        whole = whole && counts[ocOk] == runs;
        if (runs == 0)
            continue;
        std::printf("%-8s %-6s %5d %5d %5d %6d %5d %5d %9d %6d %8d %8d  %.2f..%.2f ms\n",
                    TriggerNames[trigger], options.Stop ? "stop" : "signal", runs, counts[ocOk],
                    counts[ocHang], counts[ocKilled], counts[ocCrash], counts[ocOther], untouched, named, due,
                    unshown, low, high);
    }
    std::printf("%.0f s in all, %.1f s per 100 runs with %d at once\n", seconds,
                seconds * 100 / double(std::max<std::size_t>(1, std::min(next.load(), plan.size()))),
                options.Jobs);
    return whole ? 0 : 1;
}
