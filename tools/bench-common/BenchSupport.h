// What the benchmarks share.
#pragma once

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

// The whole of a file (the router's log), empty when it cannot be read.
std::string ReadText(const std::string& path);

// Starts a program (the router, modem-sim) offscreen, with its data folder in home and its runtime folder
// in runtime, its standard output (the router's frame trace) going nowhere, and quiet, its standard
// error too, or into the file errors when one is named; the process id, or -1. It returns once the
// program runs (its exec is done), so that a time taken then is the program's own. Any thread.
pid_t StartOffscreen(const std::vector<std::string>& argv, const std::string& home,
                     const std::string& runtime, bool quiet = false, const std::string& errors = {});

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

// The soft limit of open files of a running process, -1 when it cannot be read.
long SoftFileLimit(pid_t pid);

// The process's resident memory in kilobytes (0 when it cannot be read).
long ResidentKB();

// The router's message boxes go to standard error, each line after the benchmark's name, instead of
// waiting for a person; each is answered as Escape would answer it.
class TPrintedDialogs : public TDialogService {
public:
    explicit TPrintedDialogs(const char* name) : name_(name) {}
    int Show(TMsgDlgType type, const QString& text, TMsgDlgButtons buttons) override;

private:
    const char* name_;
};
