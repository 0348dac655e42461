// bench-program: the router program itself, its main window shown, against N simulated modems, beside
// the figures of bench-sessions, which runs the session manager alone.
//
//     bench-program [--idle-s S] [--traffic M T] [--no-sessions] [--desktop] [modems]
//                                      (defaults: S 30 s, M the smaller of N and 1000, T 10 s, N 1000)
//
// Starts the router program (app/router of the same build, or $ROUTER_PROGRAM) offscreen on a fresh data
// folder whose "States.bin" holds objects 1 to N+1, no password (the modems authenticate with the
// factory key) and the main window at a desk's size (one of no size paints no rows), its standard output
// (the frame trace) going to a file there. The modems run in this process, from 127.0.0.2-9; the
// router's CPU is read from /proc, so this process's own is not counted. In one run:
// - start: the time until the router's port accepts;
// - storm: modems 1 to N connect at once; the time until all are authenticated and the router's CPU;
// - idle: S s with all connected and nothing sent: the router's share of one core;
// - traffic: M modems send a 64-byte block each once a second for T s: the frames exchanged, the
//   router's CPU per 1000 frames and the bytes it wrote to its standard output;
// - drop: the N connections are closed at once and modem N+1 connects: the time until it is bound;
// - the N connect again (a second storm); then SIGTERM with all connected: the time until the exit's
//   save has replaced "States.bin", until the router has ended, and its status.
// Then bench-sessions of the same build (or $BENCH_SESSIONS) plays the storm, the idle time and the
// traffic at the same counts (not with --no-sessions), the traffic twice: the program's (--modems-send)
// and its own (the router asks and sends, the modems echo); a table sets the figures side by side.
// --desktop: the router shows on the environment's display (DISPLAY) instead of offscreen. A benchmark,
// not a test: build it without sanitizers.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tools/bench-common/BenchStates.h"
#include "tools/bench-common/BenchSupport.h"
#include "tools/bench-common/BenchTraffic.h"
#include "tools/modem-sim/ModemClient.h"

namespace {

using Clock = std::chrono::steady_clock;
using TFigure = std::optional<double>;

constexpr std::uint32_t StartLimitMs = 60'000, StormLimitMs = 120'000, DropLimitMs = 30'000,
                        ExitLimitMs = 120'000;
// Before the storm and before the signal: the router's start-up, or the storm's tail, is over.
constexpr std::uint32_t SettleMs = 1000;
const char* const StatesName = "States.bin";

std::atomic<bool> interrupted{false};

struct TOptions {
    int Modems = 1000;
    int IdleS = 30;
    int TrafficModems = 0; // 0: the smaller of Modems and 1000
    int TrafficS = 10;
    bool Sessions = true;
    bool Desktop = false;
};

// What the program showed; a figure that was not measured stays empty.
struct TProgramFigures {
    TFigure StormMs, StormCpuMs, IdleShare, CpuPer1000, StdoutBytes, StdoutPerFrame, DropBindMs, ReconnectMs,
        SaveS, EndS;
    std::string Status = "not measured";
};

struct TSessionsFigures {
    TFigure StormMs, StormCpuMs, IdleShare;
    TFigure CpuPer1000;    // with the program's traffic: the modems send
    TFigure OwnCpuPer1000; // with its own: the router asks and sends, the modems echo
};

// The process's CPU seconds, user and system, its threads' included; 0 when it cannot be read.
double CpuSeconds(pid_t pid) {
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t end = stat.rfind(')'); // past the command's name, which may hold anything
    unsigned long user = 0, system = 0;
    if (end == std::string::npos ||
        std::sscanf(stat.c_str() + end + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user,
                    &system) != 2)
        return 0;
    return double(user + system) / double(::sysconf(_SC_CLK_TCK));
}

std::string LoadAverage() {
    const std::string text = ReadText("/proc/loadavg");
    std::size_t end = 0;
    for (int field = 0; field < 3 && end != std::string::npos; ++field)
        end = text.find(' ', end + (field > 0));
    return text.substr(0, end);
}

// What the modems counted: frames both ways, and their own blocks that the router took.
struct TTally {
    std::uint64_t Frames = 0, Blocks = 0;
};

TTally Tally(modemsim::ModemPool& pool) {
    TTally tally;
    for (std::size_t i = 0; i < pool.Size(); ++i) {
        const modemsim::ModemStats& stats = pool.Modem(i).Stats();
        tally.Frames += stats.framesIn + stats.framesOut;
        tally.Blocks += stats.dataBlocksAcked;
    }
    return tally;
}

// How many of the inotify events waiting on fd are of the state file: a rename over it, or a write of it
// in place.
int StatesReplaced(int fd) {
    alignas(inotify_event) char buffer[4096];
    int count = 0;
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        for (const char* at = buffer; at < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            count += event->len > 0 && std::strcmp(event->name, StatesName) == 0;
            at += sizeof(inotify_event) + event->len;
        }
    return count;
}

std::string StatusText(int status) {
    return WIFSIGNALED(status) ? SignalText(WTERMSIG(status))
                               : "status " + std::to_string(WEXITSTATUS(status));
}

// One run of the router program with its modems.
class TProgramRun {
public:
    // The router's data folder and the file of its standard output.
    TProgramRun(const TOptions& options, const std::string& data, const std::string& output,
                std::uint16_t port, pid_t router)
        : options_(options), modems_(std::size_t(options.Modems)), data_(data), output_(output), port_(port),
          router_(router), pool_("127.0.0.1", port) {
        pool_.SetSourceAddresses(FleetAddresses());
        for (std::size_t i = 0; i <= modems_; ++i) { // the last one connects after the drop
            modemsim::ModemConfig config;
            config.id = std::uint16_t(i + 1);
            config.seed = i + 1;
            pool_.Add(config);
        }
    }

    // Every phase in turn; false when the first storm did not end with all authenticated or the run
    // could not go on.
    bool Run(TProgramFigures& figures);

private:
    bool Alive() { return router_.Running() && !router_.Reap(WNOHANG); }
    bool Going() { return !interrupted && Alive(); }
    // Polls the modems until done(), the limit, the router's end or an interruption; done().
    bool RunUntil(const std::function<bool()>& done, std::uint32_t limitMs) {
        pool_.RunUntil([&] { return done() || interrupted || !Alive(); }, limitMs);
        return done();
    }
    double Cpu() const { return CpuSeconds(router_.Pid()); }
    bool LateReady() { return pool_.Modem(modems_).State() == modemsim::LinkState::Ready; }
    std::size_t FleetReady() { return pool_.CountReady() - LateReady(); }

    bool Start();
    bool Storm(const char* name, TFigure& ms, TFigure* cpuMs);
    void Idle(TProgramFigures& figures);
    std::uint64_t SendBlocks();
    void Traffic(TProgramFigures& figures);
    void Drop(TProgramFigures& figures);
    void Exit(TProgramFigures& figures);
    int AwaitExit(int watch, TProgramFigures& figures);

    const TOptions& options_;
    const std::size_t modems_;
    const std::string data_, output_;
    const std::uint16_t port_;
    TStartedProgram router_;
    modemsim::ModemPool pool_;
};

bool TProgramRun::Run(TProgramFigures& figures) {
    if (!Start())
        return false;
    const bool whole = Storm("storm", figures.StormMs, &figures.StormCpuMs);
    if (whole)
        Idle(figures);
    if (whole && Going())
        Traffic(figures);
    if (whole && Going())
        Drop(figures);
    if (whole && Going())
        Storm("the second storm", figures.ReconnectMs, nullptr);
    if (Going())
        Exit(figures);
    else if (!interrupted && !router_.Running())
        std::printf("  the router ended before the signal: %s\n", StatusText(router_.Status()).c_str());
    return whole && !interrupted;
}

bool TProgramRun::Start() {
    const Clock::time_point start = Clock::now();
    while (!Accepts(port_)) {
        if (!Alive() || interrupted || MsSince(start) > StartLimitMs) {
            std::printf("  start: %s\n", interrupted ? "interrupted"
                                         : Alive()   ? "its port did not accept within 60 s"
                                                     : "the router ended before its port accepted");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::printf("  start: its port accepted %.0f ms after the start\n", MsSince(start));
    std::fflush(stdout);
    RunUntil([] { return false; }, SettleMs);
    return Alive();
}

// Modems 1 to N connect at once; false when not all of them are authenticated within the limit.
bool TProgramRun::Storm(const char* name, TFigure& ms, TFigure* cpuMs) {
    const double cpu = Cpu();
    const std::uint32_t closed = pool_.ClosedCount();
    const Clock::time_point start = Clock::now();
    for (std::size_t i = 0; i < modems_; ++i)
        pool_.Open(i);
    const bool whole = RunUntil([&] { return FleetReady() == modems_; }, StormLimitMs);
    const double took = MsSince(start), used = Cpu() - cpu;
    if (interrupted)
        return false;
    if (!whole) {
        std::printf("  %s: NOT ALL AUTHENTICATED: %zu of %zu modems after %.0f ms; %u connections ended "
                    "before\n",
                    name, FleetReady(), modems_, took, pool_.ClosedCount() - closed);
        return false;
    }
    ms = took;
    if (cpuMs)
        *cpuMs = used * 1000 / double(modems_);
    std::printf("  %s: all %zu authenticated in %.0f ms; router CPU %.2f s, %.3f ms per modem\n", name,
                modems_, took, used, used * 1000 / double(modems_));
    std::fflush(stdout);
    return true;
}

void TProgramRun::Idle(TProgramFigures& figures) {
    const double cpu = Cpu();
    const Clock::time_point start = Clock::now();
    RunUntil([] { return false; }, std::uint32_t(options_.IdleS) * 1000);
    const double seconds = MsSince(start) / 1000, used = Cpu() - cpu;
    if (interrupted || !Alive())
        return;
    figures.IdleShare = used * 100 / seconds;
    std::printf("  idle: %.1f s with all connected and nothing sent: router CPU %.2f s, %.2f %% of one "
                "core; %zu still authenticated\n",
                seconds, used, *figures.IdleShare, FleetReady());
    std::fflush(stdout);
}

std::uintmax_t FileSize(const std::string& path) {
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
}

// The first M modems send for T s; how many blocks were queued.
std::uint64_t TProgramRun::SendBlocks() {
    const std::uint32_t start = modemsim::MonotonicMs(),
                        end = start + std::uint32_t(options_.TrafficS) * 1000;
    std::uint64_t sent = 0;
    for (std::uint32_t now; int32_t(end - (now = modemsim::MonotonicMs())) > 0 && !interrupted && Alive();) {
        QueueDueBlocks(pool_, std::size_t(options_.TrafficModems), start, now, sent);
        pool_.Poll(5);
    }
    return sent;
}

void TProgramRun::Traffic(TProgramFigures& figures) {
    const TTally before = Tally(pool_);
    const double cpu = Cpu();
    const std::uintmax_t bytes = FileSize(output_);
    const std::uint64_t sent = SendBlocks();
    if (interrupted || !Alive())
        return;
    const TTally after = Tally(pool_);
    const double frames = double(after.Frames - before.Frames), used = Cpu() - cpu;
    const double written = double(FileSize(output_) - bytes);
    figures.CpuPer1000 = frames > 0 ? used * 1000 / frames : 0;
    figures.StdoutBytes = written;
    figures.StdoutPerFrame = frames > 0 ? written / frames : 0;
    std::printf("  traffic: %d modems, a %d-byte block each once a second for %d s: %ju blocks sent, %ju "
                "taken by the router; %.0f frames exchanged\n",
                options_.TrafficModems, TrafficBlock, options_.TrafficS, std::uintmax_t(sent),
                std::uintmax_t(after.Blocks - before.Blocks), frames);
    std::printf("    router CPU %.2f s, %.4f s per 1000 frames; %.0f bytes to its standard output, %.0f per "
                "frame\n",
                used, *figures.CpuPer1000, written, *figures.StdoutPerFrame);
    std::fflush(stdout);
}

// The fleet's connections are closed at once, as at a network outage, and a modem not seen yet connects.
void TProgramRun::Drop(TProgramFigures& figures) {
    for (std::size_t i = 0; i < modems_; ++i)
        pool_.Close(i);
    const Clock::time_point start = Clock::now();
    pool_.Open(modems_);
    const bool bound = RunUntil([&] { return LateReady(); }, DropLimitMs);
    if (!Going())
        return;
    if (bound) {
        figures.DropBindMs = MsSince(start);
        std::printf("  drop: %zu connections closed at once; modem %zu bound %.0f ms later\n", modems_,
                    modems_ + 1, *figures.DropBindMs);
    } else {
        std::printf("  drop: %zu connections closed at once; modem %zu not bound within %u s\n", modems_,
                    modems_ + 1, DropLimitMs / 1000);
    }
    std::fflush(stdout);
}

// SIGTERM with the modems connected, which stay connected and answer until the router closes them.
void TProgramRun::Exit(TProgramFigures& figures) {
    RunUntil([] { return false; }, SettleMs);
    if (interrupted || !Alive())
        return;
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ::inotify_add_watch(watch, data_.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    const std::size_t connected = pool_.CountReady();
    const int saves = AwaitExit(watch, figures);
    ::close(watch);
    if (interrupted)
        return;
    figures.Status = router_.Running() ? "did not end within 120 s, killed" : StatusText(router_.Status());
    if (router_.Signal(SIGKILL))
        router_.Reap(0);
    std::printf("  SIGTERM with %zu connected: ", connected);
    if (figures.SaveS)
        std::printf("\"%s\" replaced %.2f s after the signal%s", StatesName, *figures.SaveS,
                    saves > 1 ? (" (the last of " + std::to_string(saves) + " writes)").c_str() : "");
    else
        std::printf("\"%s\" not replaced after the signal", StatesName);
    if (figures.EndS)
        std::printf(", ended %.2f s after it, %s\n", *figures.EndS, figures.Status.c_str());
    else
        std::printf(", %s\n", figures.Status.c_str());
    std::fflush(stdout);
}

// Signals the router and polls the modems until it has ended or the limit; the writes of the state file
// that the watch saw meanwhile, the time of the last one and of the end in the figures.
int TProgramRun::AwaitExit(int watch, TProgramFigures& figures) {
    const Clock::time_point start = Clock::now();
    router_.Signal(SIGTERM);
    int saves = 0;
    for (bool last = false; !last;) {
        last =
            !router_.Running() || interrupted || MsSince(start) >= ExitLimitMs; // one more look at the watch
        pool_.Poll(1);
        if (const int replaced = StatesReplaced(watch)) {
            saves += replaced;
            figures.SaveS = MsSince(start) / 1000;
        }
        if (router_.Running() && router_.Reap(WNOHANG))
            figures.EndS = MsSince(start) / 1000;
    }
    return saves;
}

// Runs a program with its standard output echoed here and returned. In a process group of its own, so
// that a Ctrl-C here lets it end by itself and take its temporary folder with it.
std::string RunEchoed(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return {};
    std::fflush(stdout); // not printed twice by the child
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(out[1], STDOUT_FILENO);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; pid > 0;) {
        if ((n = ::read(out[0], buffer, sizeof buffer)) < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        std::fwrite(buffer, 1, std::size_t(n), stdout);
        text.append(buffer, std::size_t(n));
    }
    ::close(out[0]);
    if (pid > 0)
        ::waitpid(pid, nullptr, 0);
    std::fflush(stdout);
    return text;
}

// The number that format reads after the first label in a program's output.
TFigure Figure(const std::string& output, const char* label, const char* format) {
    const std::size_t at = output.find(label);
    double value = 0;
    if (at == std::string::npos || std::sscanf(output.c_str() + at + std::strlen(label), format, &value) != 1)
        return {};
    return value;
}

TSessionsFigures RunSessions(const std::string& program, const TOptions& options) {
    const std::string modems = std::to_string(options.Modems);
    TSessionsFigures figures;
    std::printf("\n");
    std::string output = RunEchoed({program, modems, "1"});
    figures.StormMs = Figure(output, "all connected and authenticated in ", "%lf");
    figures.StormCpuMs = Figure(output, "router CPU over the storm: ", "%*f s, %lf");
    if (!interrupted) {
        output = RunEchoed({program, "--idle", modems, std::to_string(options.IdleS)});
        figures.IdleShare = Figure(output, "router CPU: ", "%*f s in %*d s, %lf");
    }
    const std::string senders = std::to_string(options.TrafficModems),
                      seconds = std::to_string(options.TrafficS);
    if (!interrupted) {
        output = RunEchoed({program, "--modems-send", senders, seconds});
        figures.CpuPer1000 = Figure(output, "router CPU: ", "%*f s, %lf");
    }
    if (!interrupted) {
        output = RunEchoed({program, senders, seconds});
        figures.OwnCpuPer1000 = Figure(output, "router CPU: ", "%*f s, %lf");
    }
    return figures;
}

std::string Shown(const TFigure& figure, const char* format) {
    if (!figure)
        return "-";
    char text[64];
    std::snprintf(text, sizeof text, format, *figure);
    return text;
}

void Row(const std::string& name, const TFigure& program, const TFigure& sessions, const char* format) {
    const TFigure ratio = program && sessions && *sessions > 0 ? TFigure(*program / *sessions) : TFigure();
    std::printf("%-34s | %-16s | %-16s | %s\n", name.c_str(), Shown(program, format).c_str(),
                Shown(sessions, format).c_str(), Shown(ratio, "%.1fx").c_str());
}

void Row(const std::string& name, const std::string& program) {
    std::printf("%-34s | %s\n", name.c_str(), program.c_str());
}

void PrintSummary(const TOptions& options, const TProgramFigures& program, const TSessionsFigures& sessions) {
    const std::string modems = std::to_string(options.Modems);
    std::printf("\n%-34s | %-16s | %-16s | %s\n", ("figure, " + modems + " modems").c_str(), "the program",
                "bench-sessions", "ratio");
    Row("storm, all authenticated", program.StormMs, sessions.StormMs, "%.0f ms");
    Row("storm, router CPU per modem", program.StormCpuMs, sessions.StormCpuMs, "%.3f ms");
    Row("idle " + std::to_string(options.IdleS) + " s, share of one core", program.IdleShare,
        sessions.IdleShare, "%.2f %%");
    const std::string senders = std::to_string(options.TrafficModems);
    Row("CPU per 1000 frames, " + senders + " modems", program.CpuPer1000, sessions.CpuPer1000, "%.4f s");
    Row("  against its own traffic", program.CpuPer1000, sessions.OwnCpuPer1000, "%.4f s");
    Row("drop, then a new modem bound", program.DropBindMs ? Shown(program.DropBindMs, "%.0f ms")
                                        : program.StormMs
                                            ? "not within " + std::to_string(DropLimitMs / 1000) + " s"
                                            : "-");
    Row("second storm, all authenticated", Shown(program.ReconnectMs, "%.0f ms"));
    Row("SIGTERM, then the save written", Shown(program.SaveS, "%.2f s"));
    Row("SIGTERM, then the end", Shown(program.EndS, "%.2f s"));
    Row("exit", program.Status);
    Row("standard output during traffic",
        program.StdoutBytes
            ? Shown(program.StdoutBytes, "%.0f bytes, ") + Shown(program.StdoutPerFrame, "%.0f a frame")
            : "-");
}

bool ParseOptions(int argc, char** argv, TOptions& options) {
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        const std::string arg = argv[i];
        if (arg == "--idle-s" && i + 1 < argc) {
            options.IdleS = std::atoi(argv[++i]);
        } else if (arg == "--traffic" && i + 2 < argc) {
            options.TrafficModems = std::atoi(argv[++i]);
            options.TrafficS = std::atoi(argv[++i]);
        } else if (arg == "--no-sessions") {
            options.Sessions = false;
        } else if (arg == "--desktop") {
            options.Desktop = true;
        } else {
            return false;
        }
    }
    if (i < argc)
        options.Modems = std::atoi(argv[i++]);
    if (options.TrafficModems == 0)
        options.TrafficModems = std::min(options.Modems, 1000);
    return i == argc && options.Modems > 0 && options.Modems < 65535 && options.IdleS > 0 &&
           options.TrafficModems > 0 && options.TrafficModems <= options.Modems && options.TrafficS > 0;
}

// The program's phases; false when they did not all run.
bool RunProgram(const TOptions& options, TProgramFigures& figures) {
    const char* router = std::getenv("ROUTER_PROGRAM") ? std::getenv("ROUTER_PROGRAM") : ROUTER_PROGRAM;
    const TBenchFolder folder("bench-program");
    const std::string data = folder.Path() + "/Kolvar/Vostrane", output = folder.Path() + "/stdout.txt";
    const TReservedPort reserved;
    std::error_code error;
    std::filesystem::create_directories(data, error);
    if (folder.Path().empty() || reserved.Port() == 0 || error ||
        !WriteStatesOfObjects(data + "/" + StatesName, reserved.Port(), options.Modems + 1, DeskWindow)) {
        std::fprintf(stderr, "bench-program: cannot prepare the data folder\n");
        return false;
    }
    std::printf("bench-program: %s, %s, %d modems (modem %d connects after the drop); load average %s\n",
                router, options.Desktop ? "on the display" : "offscreen", options.Modems, options.Modems + 1,
                LoadAverage().c_str());
    TStartOptions start;
    start.Quiet = true; // its warnings would bury the figures
    start.Output = output;
    start.Offscreen = !options.Desktop;
    const pid_t pid = StartOffscreen({router}, folder.Path(), folder.Path(), start);
    if (pid < 0)
        return false;
    TProgramRun run(options, data, output, reserved.Port(), pid);
    return run.Run(figures);
}

} // namespace

int main(int argc, char** argv) {
    TOptions options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: bench-program [--idle-s S] [--traffic M T] [--no-sessions] [--desktop] "
                             "[modems 1-65534]\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit();
    if (DescriptorLimit() < options.Modems + 64) {
        std::fprintf(stderr,
                     "bench-program: %d modems need more open files than the limit of %d (ulimit -Hn)\n",
                     options.Modems, DescriptorLimit());
        return 2;
    }
    // Ctrl-C ends the run, its router stopped and its folder removed, instead of leaving them behind.
    CatchInterrupts([](int) { interrupted = true; });

    TProgramFigures program;
    const bool whole = RunProgram(options, program);
    TSessionsFigures sessions;
    if (options.Sessions && !interrupted)
        sessions = RunSessions(std::getenv("BENCH_SESSIONS") ? std::getenv("BENCH_SESSIONS") : BENCH_SESSIONS,
                               options);
    if (interrupted) {
        std::printf("bench-program: interrupted\n");
        return 1;
    }
    std::printf("load average at the end: %s\n", LoadAverage().c_str());
    PrintSummary(options, program, sessions);
    return whole ? 0 : 1;
}
