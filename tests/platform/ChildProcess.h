// A program a test starts beside the code under test: the router itself, modem-sim, gsm-sim, a python3
// peer, socat. Every wait on it has a limit, past which it is killed and the test fails with a message
// that names it and what was awaited. It is stopped and reaped by the process id it got on every way
// out of the test, an ASSERT's early return included, and it dies with the test program should that be
// killed (with the thread that started it, strictly; the tests start theirs on the main thread): a
// process left running would hold the test's standard error, and CTest would wait for it.
// Needs no Qt, for the serial library's tests.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

class TChildProcess {
public:
    // What a start, an answer or an end of a program may take on a loaded machine with the sanitizers.
    static constexpr int LimitMs = 20'000;

    struct TOptions {
        // "NAME=value" over the test's own environment.
        std::vector<std::string> Environment;
        // Standard output into this file ("/dev/null" for none) instead of a pipe to the test.
        std::string OutputFile;
        // Standard error too into that file; else it is the test's own.
        bool ErrorsToOutput = false;
        // Standard input a pipe from the test (WriteLine); else the test's own.
        bool Input = false;
        // The soft limit of open files it starts with; 0 leaves the test's.
        rlim_t FileLimit = 0;
    };

    TChildProcess(std::vector<std::string> argv, TOptions options);
    explicit TChildProcess(std::vector<std::string> argv) : TChildProcess(std::move(argv), TOptions()) {}
    ~TChildProcess() { Stop(); }
    TChildProcess(const TChildProcess&) = delete;
    TChildProcess& operator=(const TChildProcess&) = delete;

    bool Started() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    // The program and its arguments, shortened, for messages.
    const std::string& Name() const { return name_; }

    // Waits until its output holds the text.
    testing::AssertionResult WaitForOutput(const std::string& text, int timeoutMs = LimitMs);
    // Its next whole line of output, if one has come; does not wait.
    std::optional<std::string> TryLine();
    // Everything it has written to the pipe so far (nothing when its output goes to a file).
    const std::string& Output() const { return output_; }
    // Writes a line to its standard input.
    void WriteLine(const std::string& line);

    // Whether it has ended (and been reaped); does not wait.
    bool Ended();
    // Waits for it to end, reading its output meanwhile; past the limit it is killed. meanwhile, if
    // given, runs between looks, for a peer the test serves in its own loop: it is the loop's wait, so it
    // should wait a few ms for its peer's events, not block long, nor return at once.
    testing::AssertionResult EndsWithin(int timeoutMs = LimitMs, const std::function<void()>& meanwhile = {});
    // Its exit code once ended; 128 + the signal when a signal ended it; -1 while it runs.
    int ExitCode() const { return exitCode_; }
    void Signal(int signal);
    // SIGTERM, then SIGKILL if it has not ended within a few seconds; reaped either way.
    void Stop();

private:
    void ReadOutput(int waitMs);
    void Kill(); // SIGKILL and reap
    std::string Tail() const;

    std::string name_;
    std::string outputFile_;
    pid_t pid_ = -1;
    int input_ = -1, outputFd_ = -1;
    std::string output_;
    std::size_t lineStart_ = 0;
    int exitCode_ = -1;
};
