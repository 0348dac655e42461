// bench-saves: how soon the router saves "States.bin" once its data folder can be written again, with
// the box of the failed save standing and nobody at the desk to close it.
//
//     bench-saves                          (as root: it mounts a tmpfs)
//
// Starts the router program (app/router of the same build, or $ROUTER_PROGRAM) offscreen on a data
// folder on an 8 MB tmpfs, with one object, ID 1. Then, one case after the other in the same run: the
// folder is made full (a file takes the room left) or read-only (a read-only bind mount over it); modem
// 1 connects reporting a firmware version it has not reported before; the fault is held for the case's
// time and lifted. Prints for each case the time from the lift until "States.bin" holds the new version,
// and the failed saves that the log counts when the file is written again. A benchmark, not a test:
// build it without sanitizers.
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "tools/bench-common/BenchStates.h"
#include "tools/bench-common/BenchSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using TVersion = std::array<std::uint8_t, 4>;

// Polls every 20 ms for at most limitMs; the ms it took, or -1.
template <class F> long WaitMs(F&& holds, long limitMs) {
    const Clock::time_point start = Clock::now();
    for (;;) {
        const long ms =
            long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        if (holds())
            return ms;
        if (ms > limitMs)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

struct TCase {
    const char* Name;
    bool ReadOnly;
    int HeldSeconds;
};

} // namespace

int main() {
    const char* router = std::getenv("ROUTER_PROGRAM") ? std::getenv("ROUTER_PROGRAM") : ROUTER_PROGRAM;
    const TBenchFolder folder("bench-saves");
    const std::string home = folder.Path() + "/home";
    TSmallDisk disk(home, 8 << 20);
    if (folder.Path().empty() || !disk.Mounted()) {
        std::fprintf(stderr, "bench-saves: no tmpfs could be mounted on %s (%s); run it as root\n",
                     home.c_str(), std::strerror(disk.Error()));
        return 2;
    }
    const std::string data = home + "/Kolvar/Vostrane";
    std::filesystem::create_directories(data);
    const std::string states = data + "/States.bin", log = data + "/EventLog.txt";
    const TReservedPort reserved;
    if (reserved.Port() == 0 || !WriteStatesOfOneObject(states, reserved.Port())) {
        std::fprintf(stderr, "bench-saves: cannot prepare the data folder\n");
        return 1;
    }
    const pid_t program = StartOffscreen({router}, home, folder.Path());
    if (WaitMs([&] { return ReadText(log).find("CH: TCP port is opened") != std::string::npos; }, 60'000) <
        0) {
        std::fprintf(stderr, "bench-saves: the router did not open its port within 60 s\n");
        ::kill(program, SIGKILL);
        ::waitpid(program, nullptr, 0);
        return 1;
    }
    const TCase cases[] = {{"full for 14 s, then freed", false, 14},
                           {"the same a second time", false, 14},
                           {"full for 45 s, then freed", false, 45},
                           {"read-only for 14 s, then writable again", true, 14}};
    std::printf("%-42s %-22s %s\n", "case", "saved after the lift", "failed saves before");
    int result = 0, number = 0;
    for (const TCase& c : cases) {
        const TVersion version{3, std::uint8_t(++number), 0, 0};
        const std::size_t logged = ReadText(log).size();
        std::optional<TReadOnly> readOnly;
        if (c.ReadOnly ? !readOnly.emplace(data).Ok() : !disk.Fill()) {
            std::fprintf(stderr, "bench-saves: the fault of \"%s\" could not be made\n", c.Name);
            result = 1;
            break;
        }
        const std::string digits = "3." + std::to_string(number) + ".0.0";
        const pid_t modem =
            StartOffscreen({MODEM_SIM, "--port", std::to_string(reserved.Port()), "--id", "1", "--version",
                            digits, "--until", "auth", "--duration", "20", "--quiet"},
                           home, folder.Path());
        int status = 0;
        ::waitpid(modem, &status, 0);
        std::this_thread::sleep_for(std::chrono::seconds(c.HeldSeconds));
        const bool unsaved = SavedVersion(states) != version;
        if (c.ReadOnly)
            readOnly.reset();
        else
            disk.Free();
        const long ms = WaitMs([&] { return SavedVersion(states) == version; }, 60'000);
        WaitMs([&] { return ReadText(log).find("written again after", logged) != std::string::npos; }, 5000);
        const std::string text = ReadText(log);
        const std::size_t again = text.find("written again after ", logged);
        const int failures = again == std::string::npos ? -1 : std::atoi(text.c_str() + again + 20);
        char saved[32];
        std::snprintf(saved, sizeof saved, ms < 0 ? "not within 60 s" : "%.1f s", double(ms) / 1000);
        std::printf("%-42s %-22s %d%s\n", c.Name, saved, failures,
                    !WIFEXITED(status) || WEXITSTATUS(status) != 0 ? " (the modem did not authenticate)"
                    : unsaved                                      ? ""
                                                                   : " (saved during the fault)");
        std::fflush(stdout);
        if (ms < 0 || ms > 10'000)
            result = 1;
    }
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    return result;
}
