// What is started as "router": it holds the exit signals (SIGTERM, SIGINT, SIGHUP, as TExitSignals
// takes them) back from the process's first moment and runs the program proper, "router-program"
// beside it, in its place. The loader maps the program's fifty-odd libraries before any of its code
// runs, for some milliseconds, and a signal then would end it by its default action; held back from
// here, through the exec, it waits until the program's handler is in place (platform/Signals). Linked
// statically, it comes to its first statement within a fraction of a millisecond of its start.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace {

const char ProgramSuffix[] = "-program";

} // namespace

int main(int, char** argv) {
    sigset_t exitSignals;
    sigemptyset(&exitSignals);
    sigaddset(&exitSignals, SIGTERM);
    sigaddset(&exitSignals, SIGINT);
    sigaddset(&exitSignals, SIGHUP);
    sigprocmask(SIG_BLOCK, &exitSignals, nullptr);
    char program[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", program, sizeof program - sizeof ProgramSuffix);
    if (n <= 0) {
        std::perror("router: cannot find its own file");
        return 127;
    }
    std::memcpy(program + n, ProgramSuffix, sizeof ProgramSuffix);
    execv(program, argv);
    std::fprintf(stderr, "router: cannot run %s: %s\n", program, std::strerror(errno));
    return 127;
}
