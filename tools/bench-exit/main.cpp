// bench-exit: whether the router's exit on SIGTERM stays whole when a message box becomes due in the
// same moment, run after run across a band of timings.
//
//     bench-exit [--trigger mismatch|nosim|both] [--runs N] [--band LO HI] [--jobs N] [--stop]
//                [--limit-s S] [--verbose]
//
// Each run starts the router program (app/router of the same build, or $ROUTER_PROGRAM) offscreen on
// a fresh data folder whose "States.bin" has the GSM modem on COM5 and object 1 (modem ID 258, phone
// +71230000000), with a GSM modem simulated here on a pty published as COM5. The trigger:
// - mismatch: the SIM holds an SMS from that phone answering as modem 259; the router reads it, deletes
//   it, and 50 ms after the modem's OK to "AT+CMGD=1" its check queues the box of the wrong ID. Band
//   40..60 ms. A run takes about 5 s: the router's cycle waits a second between commands.
// - nosim: there is no SIM, so "AT+CPIN?" is answered ERROR and the router's GSM cycle ends with its
//   box. Band 0..3 ms.
// SIGTERM goes at (the modem's reply) + d, d spread evenly over the band (ms; --band sets it for every
// trigger chosen). With --stop the router is stopped at that moment instead, sent SIGTERM while stopped
// and continued 5 ms later, so that the due work and the signal wait together however loaded the
// machine is. A run is ok when the router ends with status 0 within --limit-s (20 s), its log ends with
// "CH: Gelvorant is closed" and it wrote "States.bin" after the signal; else hang (then killed), crash
// (ended by a signal) or other. --runs is per trigger (100), --jobs the runs at once (4).
//
// Prints each run with --verbose (a run that is not ok always), then a table per trigger: the outcomes,
// "box due" (the runs in which the trigger's box became due; nobody answers it, so it meets the exit)
// and "unshown" (the runs whose log holds a box the router did not show at its exit). The status is 1
// when a run was not ok. A benchmark, not a test: build it without sanitizers.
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
#include <string>
#include <thread>
#include <vector>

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

// The modems' factory key, the marker of no password.
const std::uint8_t* FactoryKey() {
    return reinterpret_cast<const std::uint8_t*>(NoPassword.data());
}

enum TTrigger { tgMismatch, tgNoSim };
const char* const TriggerNames[] = {"mismatch", "nosim"};
enum TOutcome { ocOk, ocHang, ocCrash, ocOther };
const char* const OutcomeNames[] = {"ok", "hang", "crash", "other"};

struct TOptions {
    std::vector<TTrigger> Triggers{tgMismatch, tgNoSim};
    int Runs = 100;
    bool Band = false;
    double Low = 0, High = 0;
    int Jobs = 4;
    bool Stop = false;
    int LimitS = 20;
    bool Verbose = false;
};

struct TRun {
    TRun(TTrigger trigger, double d) : Trigger(trigger), D(d) {}
    TTrigger Trigger;
    double D; // ms after the reply
    TOutcome Outcome = ocOther;
    std::string Detail;
    bool Due = false;     // the trigger's box became due
    bool Unshown = false; // the program logged a box it did not show at its exit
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

void Finish(TRun& run, const std::string& log) {
    run.Unshown = log.find(UnshownLine) != std::string::npos;
    if (run.Trigger == tgMismatch) {
        run.Due = log.find("MD: ID's matching error") != std::string::npos; // logged as the box is queued
        return;
    }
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

TRun RunOnce(TTrigger trigger, double d, const TOptions& options, const std::string& router) {
    TRun run(trigger, d);
    const TBenchFolder folder("bench-exit");
    const std::string data = folder.Path() + "/Kolvar/Vostrane";
    const std::string states = data + "/States.bin", log = data + "/EventLog.txt";
    const TReservedPort reserved;
    std::error_code error;
    std::filesystem::create_directories(data, error);
    std::filesystem::create_directories(folder.Path() + "/com", error);
    bool written = false;
    if (!folder.Path().empty() && reserved.Port() != 0) {
        const std::lock_guard lock(statesMutex);
        written = WriteStatesWithGsmModem(states, reserved.Port(), ComNumber, Phone, ObjectModemId);
    }
    gsmsim::GsmConfig config;
    if (trigger == tgNoSim)
        config.pinState = gsmsim::PinState::NoSim;
    // Published here, not by the simulator: it would take the COM folder from this process's
    // environment, which every run shares.
    gsmsim::GsmSim sim(config);
    const std::uint8_t version[4] = {1, 5, 0, 0};
    if (trigger == tgMismatch)
        sim.AddSms(Phone, gsmsim::ModemAnswerText(ObjectModemId + 1, FactoryKey(),
                                                  gsmsim::HwInfoAnswerItem(version, 0x1)));
    std::filesystem::create_symlink(sim.SlavePath(), folder.Path() + "/com/COM" + std::to_string(ComNumber),
                                    error);
    if (!written || !sim.Ok() || error) {
        run.Detail = "cannot prepare the run: " + (!written    ? std::string("\"States.bin\" not written")
                                                   : !sim.Ok() ? sim.LastError()
                                                               : error.message());
        return run;
    }
    // Quiet: its warnings of every window, and of every box it logs, would bury the results.
    TStartedProgram program(StartOffscreen({router}, folder.Path(), folder.Path(), true));
    if (program.Pid() <= 0) {
        run.Detail = "cannot start the router";
        return run;
    }

    // The reply is written within the Poll that read its command, so the time after it is the reply's.
    const char* const command = trigger == tgMismatch ? "AT+CMGD=1" : "AT+CPIN?";
    const auto triggered = [&] {
        const std::vector<std::string> commands = sim.Commands();
        return std::any_of(commands.begin(), commands.end(),
                           [&](const std::string& c) { return c.rfind(command, 0) == 0; });
    };
    const Clock::time_point startLimit = Clock::now() + std::chrono::seconds(60);
    while (!triggered()) {
        if (interrupted || Clock::now() > startLimit || program.Reap(WNOHANG)) {
            run.Detail = interrupted         ? std::string("interrupted")
                         : program.Running() ? std::string("no ") + command + " within 60 s"
                                             : std::string("the router ended before ") + command;
            Finish(run, ReadText(log));
            return run;
        }
        sim.Poll(5);
    }
    const Clock::time_point moment = Clock::now() + std::chrono::duration_cast<Clock::duration>(Ms(d));
    while (moment - Clock::now() > std::chrono::milliseconds(2))
        sim.Poll(1);
    std::this_thread::sleep_until(moment);

    const timespec before = Modified(states);
    if (options.Stop) {
        program.Signal(SIGSTOP);
        program.Reap(WUNTRACED); // until it is stopped indeed
        program.Signal(SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        program.Signal(SIGCONT);
    } else {
        program.Signal(SIGTERM);
    }
    const Clock::time_point limit = Clock::now() + std::chrono::seconds(options.LimitS);
    while (program.Running() && !program.Reap(WNOHANG) && Clock::now() < limit && !interrupted)
        sim.Poll(10);

    const std::string text = ReadText(log);
    Finish(run, text);
    const std::size_t closed = text.rfind(ClosedLine);
    const std::size_t lastLine = text.rfind('\n', text.size() < 2 ? 0 : text.size() - 2);
    const std::string last =
        text.empty() ? "nothing" : LineAt(text, lastLine == std::string::npos ? 0 : lastLine + 1);
    const int status = program.Status();
    const timespec after = Modified(states);
    if (interrupted) {
        run.Detail = "interrupted";
    } else if (program.Running()) {
        run.Outcome = ocHang;
        run.Detail = "last logged: " + last;
    } else if (WIFSIGNALED(status)) {
        run.Outcome = ocCrash;
        run.Detail = SignalText(WTERMSIG(status)) + ", last logged: " + last;
    } else if (WEXITSTATUS(status) != 0) {
        run.Detail = "status " + std::to_string(WEXITSTATUS(status));
    } else if (closed == std::string::npos) {
        run.Detail = "no closing line, last logged: " + last;
    } else if (const std::size_t stray = OtherLineAfter(text, closed + std::strlen(ClosedLine));
               stray != std::string::npos) {
        run.Detail = "logged after the closing line: " + LineAt(text, stray);
    } else if (after.tv_sec == before.tv_sec && after.tv_nsec == before.tv_nsec) {
        run.Detail = "\"States.bin\" not written at the exit";
    } else {
        run.Outcome = ocOk;
    }
    return run;
}

void Print(const TRun& run) {
    std::printf("%-8s d=%6.2f ms  %-5s  box %s%s%s%s\n", TriggerNames[run.Trigger], run.D,
                OutcomeNames[run.Outcome], run.Due ? "due" : "not due", run.Unshown ? ", logged unshown" : "",
                run.Detail.empty() ? "" : "  ", run.Detail.c_str());
    std::fflush(stdout);
}

bool ParseOptions(int argc, char** argv, TOptions& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool value = i + 1 < argc;
        if (arg == "--trigger" && value) {
            const std::string which = argv[++i];
            if (which == "both")
                options.Triggers = {tgMismatch, tgNoSim};
            else if (which == "mismatch" || which == "nosim")
                options.Triggers = {which == "mismatch" ? tgMismatch : tgNoSim};
            else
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
        std::fprintf(stderr, "usage: bench-exit [--trigger mismatch|nosim|both] [--runs N] [--band LO HI] "
                             "[--jobs N] [--stop] [--limit-s S] [--verbose]\n");
        return 2;
    }
    const char* router = std::getenv("ROUTER_PROGRAM") ? std::getenv("ROUTER_PROGRAM") : ROUTER_PROGRAM;
    // Ctrl-C ends the runs under way, each stopping its router, instead of leaving them behind.
    CatchInterrupts([](int) { interrupted = true; });

    std::vector<TRun> plan;
    for (const TTrigger trigger : options.Triggers) {
        const double low = options.Band ? options.Low : trigger == tgMismatch ? 40 : 0;
        const double high = options.Band ? options.High : trigger == tgMismatch ? 60 : 3;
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

    std::printf("\n%-8s %-6s %5s %5s %5s %5s %5s %8s %8s  %s\n", "trigger", "mode", "runs", "ok", "hang",
                "crash", "other", "box due", "unshown", "band");
    bool whole = !interrupted;
    for (const TTrigger trigger : options.Triggers) {
        int counts[4] = {}, due = 0, unshown = 0, runs = 0;
        double low = 1e9, high = -1e9;
        for (std::size_t i = 0; i < next && i < plan.size(); ++i) {
            const TRun& run = plan[i];
            if (run.Trigger != trigger)
                continue;
            ++runs;
            ++counts[run.Outcome];
            due += run.Due;
            unshown += run.Unshown;
            low = std::min(low, run.D);
            high = std::max(high, run.D);
        }
        whole = whole && counts[ocOk] == runs;
        if (runs == 0)
            continue;
        std::printf("%-8s %-6s %5d %5d %5d %5d %5d %8d %8d  %.2f..%.2f ms\n", TriggerNames[trigger],
                    options.Stop ? "stop" : "signal", runs, counts[ocOk], counts[ocHang], counts[ocCrash],
                    counts[ocOther], due, unshown, low, high);
    }
    std::printf("%.0f s in all, %.1f s per 100 runs with %d at once\n", seconds,
                seconds * 100 / double(std::max<std::size_t>(1, std::min(next.load(), plan.size()))),
                options.Jobs);
    return whole ? 0 : 1;
}
