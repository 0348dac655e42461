// The router program itself, started as a user starts it.
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/StateFile.h"
#include "core/StatesSaver.h"
#include "platform/Files.h"
#include "tests/core/TempFolder.h"
#include "tests/platform/ChildProcess.h"
#include "tools/bench-common/BenchStates.h"
#include "tools/bench-common/BenchSupport.h"

namespace {

// Waits for what holds to become true, polling every 10 ms for at most the given time.
template <class F> bool WaitFor(F&& holds, std::chrono::milliseconds atMost) {
    for (const auto end = std::chrono::steady_clock::now() + atMost;
         std::chrono::steady_clock::now() < end;) {
        if (holds())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return holds();
}

// The program with its runtime folder in the given one, and its data folder too unless one is given.
TChildProcess::TOptions InFolder(const std::filesystem::path& folder,
                                 const std::filesystem::path& home = {}) {
    TChildProcess::TOptions options;
    options.Environment = {"XDG_DATA_HOME=" + (home.empty() ? folder : home).string(),
                           "XDG_RUNTIME_DIR=" + folder.string(), "QT_QPA_PLATFORM=offscreen"};
    options.OutputFile = "/dev/null"; // its traces are of no interest here
    return options;
}

// A signal that ends a session or a terminal ends the router as its exit does: what a modem reported
// is in the state file, its telephony registration is gone, the log is closed, and the status is 0,
// however many signals follow the first.
TEST(Program, ATerminationSignalEndsItAsItsExitDoes) {
    const struct {
        int signal;
        const char* name;
    } cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
    for (const auto& [signal, name] : cases) {
        SCOPED_TRACE(name);
        const TTempFolder temp; // gone after the programs, which are stopped first
        const std::filesystem::path folder = temp.Path();
        const std::filesystem::path data = folder / "Kolvar" / "Vostrane";
        std::filesystem::create_directories(data);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        const std::filesystem::path log = data / "EventLog.txt";
        const auto logged = [&log](const std::string& line) {
            return ReadFile(log).find(line) != std::string::npos;
        };
        const TReservedPort reserved; // no other program's bind takes it before the router's
        const int port = reserved.Port();
        ASSERT_GT(port, 0);
        ASSERT_TRUE(WriteStatesOfOneObject(data / "States.bin", port));
        std::filesystem::remove(log);
        TChildProcess router({ROUTER_PROGRAM}, InFolder(folder));
        ASSERT_TRUE(router.Started());
        ASSERT_TRUE(
            WaitFor([&] { return logged("CH: TCP port is opened") || logged("CH: error opening TCP port"); },
                    std::chrono::seconds(60)))
            << "the router's server did not open within 60 s: " << ReadFile(log);
        ASSERT_TRUE(logged("CH: TCP port is opened")) << ReadFile(log);
        char valueName[16];
        std::snprintf(valueName, sizeof valueName, "$%08X", unsigned(router.Pid()));
        const std::filesystem::path registry = folder / "registry" / "HKEY_CURRENT_USER";
        EXPECT_NE(ReadFile(registry).find(valueName), std::string::npos) << "the router registered";
        TChildProcess modem({MODEM_SIM, "--port", std::to_string(port), "--id", "1", "--version", "2.3.4.5",
                             "--report-inputs-every", "100", "--duration", "30", "--quiet"},
                            InFolder(folder));
        ASSERT_TRUE(modem.Started());
        EXPECT_TRUE(
            WaitFor([&] { return logged("CH: new object connected (object ") /* the log is Windows-1251 */; },
                    std::chrono::seconds(20)))
            << "the modem did not connect within 20 s";
        router.Signal(signal); // well within the 5 s the log rests before a save
        const std::string received = std::string("CH: ") + name + " received - exiting";
        EXPECT_TRUE(WaitFor([&] { return logged(received) || router.Ended(); }, std::chrono::seconds(20)));
        // Those that follow, up to its last moment, change nothing.
        std::size_t next = 0;
        ASSERT_TRUE(router.EndsWithin(TChildProcess::LimitMs, [&] {
            router.Signal(cases[next++ % std::size(cases)].signal);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }));
        EXPECT_EQ(router.ExitCode(), 0);

        const TObjectList saved = SavedObjects(data / "States.bin");
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(saved[0]->HwVersion, (std::array<std::uint8_t, 4>{2, 3, 4, 5}));
        EXPECT_EQ(ReadFile(registry).find(valueName), std::string::npos) << "the registration is removed";
        const std::string text = ReadFile(log);
        EXPECT_NE(text.find(received), std::string::npos) << text;
        EXPECT_GE(text.size(), 25u);
        EXPECT_EQ(text.substr(text.size() - 25), "CH: Gelvorant is closed\r\n") << text;
    }
}

// Whether the program's main thread holds the exit signals back now, and others not: a thread's start
// holds all back for a moment.
bool HoldsExitSignalsBack(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const auto bit = [](int signal) { return 1ULL << (signal - 1); };
    const unsigned long long exitSignals = bit(SIGTERM) | bit(SIGINT) | bit(SIGHUP);
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigBlk:", 0) == 0)
            return (std::strtoull(line.c_str() + 7, nullptr, 16) & (exitSignals | bit(SIGQUIT))) ==
                   exitSignals;
    return false;
}

bool Stopped(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("State:\t", 0) == 0)
            return line.size() > 7 && line[7] == 'T';
    return false;
}

// What is started as the router holds the exit signals back from its first statement and runs the
// program proper beside it ("router-program", here grep, which shows its own mask) in its place, with
// its arguments: the program proper starts with them held back.
TEST(Program, TheProgramProperStartsWithTheExitSignalsHeldBack) {
    const TTempFolder temp;
    const std::filesystem::path launcher = std::filesystem::path(temp.Path()) / "router";
    std::filesystem::copy_file(ROUTER_PROGRAM, launcher);
    std::filesystem::create_symlink("/usr/bin/grep", launcher.string() + "-program");
    TChildProcess started({launcher.string(), "^SigBlk:", "/proc/self/status"});
    ASSERT_TRUE(started.EndsWithin());
    EXPECT_EQ(started.ExitCode(), 0);
    const std::string& said = started.Output();
    ASSERT_EQ(said.rfind("SigBlk:", 0), 0u) << said;
    const auto bit = [](int signal) { return 1ULL << (signal - 1); };
    const unsigned long long exitSignals = bit(SIGTERM) | bit(SIGINT) | bit(SIGHUP);
    EXPECT_EQ(std::strtoull(said.c_str() + 7, nullptr, 16) & exitSignals, exitSignals) << said;
}

// A signal that comes as the router starts, before its windows exist, waits until its handler is in
// place and ends it at once with status 0: nothing was read, so nothing is written, not even the log.
// The router is stopped while it holds the signals back and is sent one then; a start that went past
// that moment before it stopped is tried again.
TEST(Program, ASignalBeforeItsWindowsExistEndsItWithStatusZeroTouchingNothing) {
    bool signalled = false;
    for (int start = 0; start < 20 && !signalled; ++start) {
        const TTempFolder temp;
        const std::filesystem::path folder = temp.Path();
        const std::filesystem::path data = folder / "Kolvar" / "Vostrane";
        std::filesystem::create_directories(data);
        const TReservedPort reserved;
        ASSERT_TRUE(WriteStatesOfOneObject(data / "States.bin", reserved.Port()));
        const std::string states = ReadFile(data / "States.bin");
        TChildProcess router({ROUTER_PROGRAM}, InFolder(folder));
        ASSERT_TRUE(router.Started());
        // Its log is written once its windows exist.
        const auto seen = [&] {
            return router.Ended() || HoldsExitSignalsBack(router.Pid()) ||
                   std::filesystem::exists(data / "EventLog.txt");
        };
        for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             !seen() && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_FALSE(router.Ended()) << "exit code " << router.ExitCode();
        router.Signal(SIGSTOP);
        ASSERT_TRUE(WaitFor([&] { return Stopped(router.Pid()); }, std::chrono::seconds(20)));
        if (!HoldsExitSignalsBack(router.Pid())) {
            router.Signal(SIGCONT);
            continue;
        }
        signalled = true;
        router.Signal(SIGTERM);
        router.Signal(SIGCONT);
        ASSERT_TRUE(router.EndsWithin());
        EXPECT_EQ(router.ExitCode(), 0);
        EXPECT_EQ(ReadFile(data / "States.bin"), states);
        EXPECT_FALSE(std::filesystem::exists(data / "EventLog.txt"));
    }
    EXPECT_TRUE(signalled) << "no start was seen holding the signals back";
}

// The frame trace goes to standard output only when "--trace" asks for it: started as a user starts
// it, the router writes nothing there while a modem connects, binds and reports.
TEST(Program, WritesTheFrameTraceOnlyWhenAskedFor) {
    for (const bool asked : {false, true}) {
        SCOPED_TRACE(asked ? "--trace" : "as a user starts it");
        const TTempFolder temp;
        const std::filesystem::path folder = temp.Path();
        const std::filesystem::path data = folder / "Kolvar" / "Vostrane";
        std::filesystem::create_directories(data);
        const std::filesystem::path log = data / "EventLog.txt";
        const TReservedPort reserved;
        ASSERT_GT(reserved.Port(), 0);
        ASSERT_TRUE(WriteStatesOfOneObject(data / "States.bin", reserved.Port()));
        TChildProcess::TOptions options = InFolder(folder);
        options.OutputFile = folder / "stdout.txt";
        std::vector<std::string> argv = {ROUTER_PROGRAM};
        if (asked)
            argv.push_back("--trace");
        TChildProcess router(argv, options);
        ASSERT_TRUE(router.Started());
        ASSERT_TRUE(WaitFor([&] { return ReadFile(log).find("CH: TCP port is opened") != std::string::npos; },
                            std::chrono::seconds(60)))
            << ReadFile(log);
        TChildProcess modem({MODEM_SIM, "--port", std::to_string(reserved.Port()), "--id", "1",
                             "--report-inputs-every", "100", "--duration", "30", "--quiet"},
                            InFolder(folder));
        ASSERT_TRUE(modem.Started());
        ASSERT_TRUE(
            WaitFor([&] { return ReadFile(log).find("CH: new object connected") != std::string::npos; },
                    std::chrono::seconds(20)))
            << "the modem did not connect within 20 s";
        router.Signal(SIGTERM);
        ASSERT_TRUE(router.EndsWithin());
        const std::string output = ReadFile(options.OutputFile);
        if (asked)
            EXPECT_NE(output.find("AppBuf_Link"), std::string::npos) << "the binding's trace: " << output;
        else
            EXPECT_EQ(output, "");
    }
}

// Watches a folder for a file of one name being created.
class TCreationWatch {
public:
    TCreationWatch(const std::filesystem::path& folder, std::string name)
        : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), name_(std::move(name)) {
        if (fd_ >= 0)
            ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE);
    }
    ~TCreationWatch() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    TCreationWatch(const TCreationWatch&) = delete;
    TCreationWatch& operator=(const TCreationWatch&) = delete;

    // Whether the file was created since the last look.
    bool Created() {
        alignas(inotify_event) char buffer[4096];
        bool created = false;
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;)
            for (const char* p = buffer; p < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(p);
                created = created || (event->len > 0 && name_ == event->name);
                p += sizeof(inotify_event) + event->len;
            }
        return created;
    }

private:
    int fd_;
    std::string name_;
};

// The router on a data folder of one object on a small tmpfs of its own, which the test fills; mounting
// it takes root.
struct TRouterOnASmallDisk {
    // Why it cannot be had; empty when it can.
    std::string Missing() const {
        return disk.Mounted()
                   ? std::string()
                   : "the full disk is a small tmpfs, and this test may not mount one (" +
                         std::string(std::strerror(disk.Error())) + "): run the tests as root to have it";
    }
    // Starts the router on it (its output, and standard error too, into the file given; else standard
    // error is the test's) and waits for its server.
    testing::AssertionResult Start(const std::string& output = "/dev/null") {
        std::filesystem::create_directories(data);
        if (reserved.Port() == 0 || !WriteStatesOfOneObject(states, reserved.Port()))
            return testing::AssertionFailure() << "no data folder";
        TChildProcess::TOptions options = InFolder(folder, folder / "home");
        options.OutputFile = output;
        options.ErrorsToOutput = output != "/dev/null";
        router.emplace(std::vector<std::string>{ROUTER_PROGRAM}, options);
        if (!router->Started())
            return testing::AssertionFailure() << "not started";
        if (!WaitFor([&] { return ReadFile(log).find("CH: TCP port is opened") != std::string::npos; },
                     std::chrono::seconds(60)))
            return testing::AssertionFailure()
                   << "the router's server did not open within 60 s: " << ReadFile(log);
        return testing::AssertionSuccess();
    }

    const TTempFolder temp;
    const std::filesystem::path folder = temp.Path();
    const std::filesystem::path data = folder / "home" / "Kolvar" / "Vostrane";
    const std::filesystem::path log = data / "EventLog.txt", states = data / "States.bin";
    const TReservedPort reserved;
    TSmallDisk disk{(folder / "home").string(), 1 << 20};
    std::optional<TChildProcess> router; // stopped before the disk goes
};

// An unattended router: a save fails on a full disk and its box comes up, with nobody at the desk to
// close it. Once the disk has room again, the retry saves what a modem reported meanwhile, within its
// interval, the box still standing.
TEST(Program, SavesOnceTheDiskHasRoomAgainWhileTheBoxOfTheFailureStands) {
    TRouterOnASmallDisk on;
    if (!on.Missing().empty())
        GTEST_SKIP() << on.Missing();
    ASSERT_TRUE(on.Start());
    const std::filesystem::path &data = on.data, &log = on.log, &states = on.states;
    TChildProcess& router = *on.router;
    TSmallDisk& disk = on.disk;
    const std::string port = std::to_string(on.reserved.Port());

    TCreationWatch saves(data, std::filesystem::path(TFileReplacer::TempName(states)).filename());
    ASSERT_TRUE(disk.Fill());
    saves.Created(); // a save before the disk was full is none of this test's
    TChildProcess modem({MODEM_SIM, "--port", port, "--id", "1", "--version", "2.3.4.5", "--print"});
    ASSERT_TRUE(modem.WaitForOutput("authenticated"));
    ASSERT_TRUE(WaitFor([&] { return saves.Created(); }, std::chrono::seconds(20)))
        << "no save was tried within 20 s of the modem's report";
    EXPECT_EQ(SavedVersion(states), (std::array<std::uint8_t, 4>{})) << "saved on a full disk";

    disk.Free();
    const auto freed = std::chrono::steady_clock::now();
    const std::array<std::uint8_t, 4> reported{2, 3, 4, 5};
    EXPECT_TRUE(WaitFor([&] { return SavedVersion(states) == reported; },
                        std::chrono::milliseconds(3 * RetryIntervalMs)))
        << "not saved within " << 3 * RetryIntervalMs << " ms of the room coming back";
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - freed);
    std::cout << "saved " << took.count() << " ms after the room came back\n";
    EXPECT_TRUE(WaitFor(
        [&] { return ReadFile(log).find("CH: States.bin is written again after ") != std::string::npos; },
        std::chrono::seconds(20)));
    EXPECT_FALSE(router.Ended()) << "the router ended, exit code " << router.ExitCode();
}

// A router whose exit cannot save (its disk full) tells whoever started it: status 1, and a line on
// standard error naming the file and why.
TEST(Program, AnExitThatCannotSaveEndsWithStatusOneNamingTheFile) {
    TRouterOnASmallDisk on;
    if (!on.Missing().empty())
        GTEST_SKIP() << on.Missing();
    const std::filesystem::path output = on.folder / "output";
    ASSERT_TRUE(on.Start(output));
    ASSERT_TRUE(on.disk.Fill());
    on.router->Signal(SIGTERM);
    ASSERT_TRUE(on.router->EndsWithin());
    EXPECT_EQ(on.router->ExitCode(), 1);
    const std::string said = ReadFile(output);
    EXPECT_NE(
        said.find("router: " + on.states.string() + " writing error at exit - No space left on device\n"),
        std::string::npos)
        << said;
}

TEST(Program, RaisesItsSoftLimitOfOpenFilesToTheHardOneAtStart) {
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_max <= 256)
        GTEST_SKIP() << "the hard limit of open files is " << files.rlim_max;
    const TTempFolder folder;
    TChildProcess::TOptions options = InFolder(folder.Path());
    options.FileLimit = 256;
    TChildProcess router({ROUTER_PROGRAM}, options);
    ASSERT_TRUE(router.Started());
    long soft = -1;
    WaitFor([&] { return router.Ended() || (soft = SoftFileLimit(router.Pid())) == long(files.rlim_max); },
            std::chrono::seconds(20));
    EXPECT_FALSE(router.Ended()) << "the router ended at its start, exit code " << router.ExitCode();
    router.Stop();
    EXPECT_EQ(soft, long(files.rlim_max)) << "the router's soft limit 20 s after its start";
}

} // namespace
