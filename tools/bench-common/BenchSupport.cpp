/*
 * Sets up the surroundings that benchmarks need: temporary folders, child programs started with a
 * prepared environment and reaped by pid, loopback port probes and reservations, a small tmpfs
 * that can be filled, read-only bind mounts, and figures read from /proc. The folder, disk, mount
 * and port classes undo in their destructors what their constructors set up, so leaving a scope by
 * any path cleans up. StartOffscreen builds everything before it forks and then waits on a
 * close-on-exec pipe, so it returns only after the child has called exec or exited.
 */
#include "tools/bench-common/BenchSupport.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

TBenchFolder::TBenchFolder(const char* name) {
    std::string pattern = std::string("/tmp/") + name + "-XXXXXX";
    // mkdtemp fills in the X's in place; when it fails, path_ stays empty and the destructor
    // removes nothing.
    if (::mkdtemp(pattern.data()))
        path_ = pattern;
}

TBenchFolder::~TBenchFolder() {
    if (path_.empty())
        return;
    std::error_code ignored;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

double MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Everything the child needs is made before the fork: a benchmark that starts programs from several
// threads may fork while another holds a lock (standard output's, the environment's) that the child
// would wait on for ever.
pid_t StartOffscreen(const std::vector<std::string>& argv, const std::string& home,
                     const std::string& runtime, const TStartOptions& options) {
    // Our two XDG entries come first, and the environment's entries of the same names are skipped,
    // so the child sees only ours. An inherited QT_QPA_PLATFORM is kept only when Offscreen is
    // false.
    std::vector<std::string> environment = {"XDG_DATA_HOME=" + home, "XDG_RUNTIME_DIR=" + runtime};
    if (options.Offscreen)
        environment.push_back("QT_QPA_PLATFORM=offscreen");
    for (char** variable = environ; *variable; ++variable) {
        const std::string entry = *variable;
        const std::string name = entry.substr(0, entry.find('='));
        if (name != "XDG_DATA_HOME" && name != "XDG_RUNTIME_DIR" &&
            (name != "QT_QPA_PLATFORM" || !options.Offscreen))
            environment.push_back(entry);
    }
    std::vector<char*> args, envp;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    // Every descriptor is opened close-on-exec so that none leaks into the program; the dup2
    // copies made in the child do not carry the flag, so they stay open as its standard streams.
    const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int out = ::open(options.Output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int errors = options.Errors.empty()
                           ? -1
                           : ::open(options.Errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int exec[2] = {-1, -1}; // the child's end closes with its exec
    if (::pipe2(exec, O_CLOEXEC) != 0)
        exec[0] = exec[1] = -1;
    std::fflush(stdout); // not printed twice by the child
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out, STDOUT_FILENO);
        if (errors >= 0 || options.Quiet)
            ::dup2(errors >= 0 ? errors : nowhere, STDERR_FILENO);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    // The parent's copy of the pipe's write end must be closed here, or the read below would never
    // see end of file.
    for (const int fd : {nowhere, out, errors, exec[1]})
        if (fd >= 0)
            ::close(fd);
    char none;
    // This blocks until end of file, which comes when the child's exec closes its end or the child
    // exits with 127. Only EINTR retries, and a failed fork or pipe skips the wait.
    while (pid > 0 && exec[0] >= 0 && ::read(exec[0], &none, 1) < 0 && errno == EINTR) {
    }
    if (exec[0] >= 0)
        ::close(exec[0]);
    return pid;
}

bool TStartedProgram::Reap(int flags) {
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, flags);
    // Under WNOHANG a child that is still running gives 0, and the call reports false.
    if (got != pid_)
        return false;
    // A stop reported under WUNTRACED leaves the program counted as running, so Signal can still
    // reach it.
    if (!WIFSTOPPED(status)) {
        ended_ = true;
        status_ = status;
    }
    return true;
}

std::string SignalText(int signal) {
    const char* abbrev = ::sigabbrev_np(signal);
    // sigabbrev_np gives the name without the prefix, e.g. "TERM"; a number it does not know falls
    // back to "signal N".
    return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(signal);
}

bool Accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The connect blocks, but on loopback a port with no listener is refused at once.
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

std::vector<std::string> FleetAddresses() {
    std::vector<std::string> addresses;
    for (int k = 2; k <= 9; ++k)
        addresses.push_back("127.0.0." + std::to_string(k));
    return addresses;
}

void CatchInterrupts(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    // SA_RESTART resumes the system calls the signal interrupted; both signals share the one
    // handler.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

TSmallDisk::TSmallDisk(std::string path, std::size_t bytes) : path_(std::move(path)) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    std::error_code ignored;
    // The mount point is made first; a folder that already exists is fine, and any failure shows
    // up as the mount's errno.
    std::filesystem::create_directories(path_, ignored);
    if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        error_ = errno;
}

TSmallDisk::~TSmallDisk() {
    if (Mounted())
        ::umount2(path_.c_str(), MNT_DETACH); // a program that still holds a file there keeps it
}

bool TSmallDisk::Fill() {
    const int fd = ::open((path_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // The block is zero-filled once and shared by every call.
    static const char block[65536] = {};
    for (std::size_t size = sizeof block; size > 0;) {
        if (::write(fd, block, size) < 0) {
            if (errno != ENOSPC) {
                ::close(fd);
                return false;
            }
            // After ENOSPC the block halves each time until even a single byte does not fit:
            // 65536, 32768, and so on down to 1, then size 0 ends the loop with the disk full to
            // the byte.
            size /= 2; // the last pages, to the last byte
        }
    }
    return ::close(fd) == 0;
}

void TSmallDisk::Free() {
    ::unlink((path_ + "/filler").c_str());
}

TReadOnly::TReadOnly(const std::string& path) : path_(path) {
    // Linux ignores MS_RDONLY on the first bind, so the folder is first bound onto itself and the
    // bind is then remounted read-only; ok_ needs both steps to succeed.
    ok_ = ::mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
          ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

// MNT_DETACH detaches the mount even while files in it are still open.
TReadOnly::~TReadOnly() {
    ::umount2(path_.c_str(), MNT_DETACH);
}

TReservedPort::TReservedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets the kernel choose a port; getsockname then reads back the one it chose.
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    if (fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port_ = ntohs(address.sin_port);
}

TReservedPort::~TReservedPort() {
    if (fd_ >= 0)
        ::close(fd_);
}

long ResidentKB() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    // The second field of statm counts resident pages; with 4096-byte pages, 1000 pages give 4000
    // KB.
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int TPrintedDialogs::Show(TMsgDlgType, const QString& text, TMsgDlgButtons buttons) {
    std::fprintf(stderr, "%s: box: %s\n", name_, text.toLocal8Bit().constData());
    // The dialog type is ignored; only the buttons decide the answer.
    return EscapeResult(buttons);
}

long SoftFileLimit(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);)
        if (line.rfind("Max open files", 0) == 0)
            return std::strtol(line.c_str() + 14, nullptr, 10);
    return -1;
}
