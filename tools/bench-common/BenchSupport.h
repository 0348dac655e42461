// What the benchmarks share.
#pragma once

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/Descriptors.h" // RaiseDescriptorLimit: many modems need many descriptors
#include "platform/Dialogs.h"

// A fresh folder "/tmp/<name>-XXXXXX", removed with everything in it when the object goes, on every
// way out of the benchmark.
class TBenchFolder {
public:
    explicit TBenchFolder(const char* name);
    ~TBenchFolder();
    TBenchFolder(const TBenchFolder&) = delete;
    TBenchFolder& operator=(const TBenchFolder&) = delete;

    // Empty when the folder could not be made.
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// Milliseconds of the steady clock since start.
double MsSince(std::chrono::steady_clock::time_point start);

// The whole of a file (the router's log), empty when it cannot be read.
std::string ReadText(const std::string& path);

// How StartOffscreen starts a program.
struct TStartOptions {
    bool Quiet = false;               // its standard error nowhere
    std::string Errors;               // or into this file, when named
    std::string Output = "/dev/null"; // its standard output (the router's frame trace)
    bool Offscreen = true;            // else on the environment's display
};

// Starts a program (the router, modem-sim) with its data folder in home and its runtime folder in
// runtime, as the options say; the process id, or -1. It returns once the program runs (its exec is
// done), so that a time taken then is the program's own. Any thread.
pid_t StartOffscreen(const std::vector<std::string>& argv, const std::string& home,
                     const std::string& runtime, const TStartOptions& options = {});

// A program that a benchmark started: stopped and reaped by its pid on every way out.
class TStartedProgram {
public:
    explicit TStartedProgram(pid_t pid) : pid_(pid) {}
    ~TStartedProgram() {
        if (Signal(SIGKILL))
            Reap(0);
    }
    TStartedProgram(const TStartedProgram&) = delete;
    TStartedProgram& operator=(const TStartedProgram&) = delete;

    bool Running() const { return pid_ > 0 && !ended_; }
    pid_t Pid() const { return pid_; }
    // Never to a pid already reaped: it may be another process's by now.
    bool Signal(int signal) const { return Running() && ::kill(pid_, signal) == 0; }
    // The wait's status once it has ended.
    int Status() const { return status_; }
    // Reaps it if it has ended (with WUNTRACED also sees it stop); true when the wait said anything.
    bool Reap(int flags);

private:
    pid_t pid_;
    bool ended_ = false;
    int status_ = 0;
};

// "SIGTERM" for SIGTERM.
std::string SignalText(int signal);

// Whether a TCP connection to the port on 127.0.0.1 is accepted (it is closed at once).
bool Accepts(std::uint16_t port);

// The source addresses of a fleet of simulated modems, 127.0.0.2 to 127.0.0.9, as a fleet comes from
// many: from one address, beyond some 14 000 connections to one port every connect slows down.
std::vector<std::string> FleetAddresses();

// Ctrl-C and SIGTERM call the handler instead of ending the benchmark, which then stops the programs it
// started and removes its folders itself; the waits under way go on.
void CatchInterrupts(void (*handler)(int));

// A small tmpfs mounted on a folder while the object lives: a disk that the test fills and frees again.
// Mounting takes root; Mounted() tells whether it is there.
class TSmallDisk {
public:
    TSmallDisk(std::string path, std::size_t bytes);
    ~TSmallDisk();
    TSmallDisk(const TSmallDisk&) = delete;
    TSmallDisk& operator=(const TSmallDisk&) = delete;

    bool Mounted() const { return error_ == 0; }
    // Why it could not be mounted: an errno.
    int Error() const { return error_; }
    // A file takes all the room left: no file on the disk can grow any more.
    bool Fill();
    // That file goes: the room is back.
    void Free();

private:
    std::string path_;
    int error_ = 0;
};

// A read-only bind mount over a folder while it lives (root only): nothing in it can be written or made.
class TReadOnly {
public:
    explicit TReadOnly(const std::string& path);
    ~TReadOnly();
    TReadOnly(const TReadOnly&) = delete;
    TReadOnly& operator=(const TReadOnly&) = delete;
    bool Ok() const { return ok_; }

private:
    std::string path_;
    bool ok_ = false;
};

// A free TCP port held for a program to listen on: bound, with SO_REUSEADDR and not listening, while
// the object lives. No other bind of a free port picks it meanwhile, as one would between choosing a
// port and the program's own bind; the program's bind, with SO_REUSEADDR, goes through.
class TReservedPort {
public:
    TReservedPort();
    ~TReservedPort();
    TReservedPort(const TReservedPort&) = delete;
    TReservedPort& operator=(const TReservedPort&) = delete;

    // 0 when no port could be had.
    std::uint16_t Port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// The process's resident memory in kilobytes (0 when it cannot be read).
long ResidentKB();

// The soft limit of open files of a running process, -1 when it cannot be read.
long SoftFileLimit(pid_t pid);

// The router's message boxes go to standard error, each line after the benchmark's name, instead of
// waiting for a person; each is answered as Escape would answer it.
class TPrintedDialogs : public TDialogService {
public:
    explicit TPrintedDialogs(const char* name) : name_(name) {}
    int Show(TMsgDlgType type, const QString& text, TMsgDlgButtons buttons) override;

private:
    const char* name_;
};
