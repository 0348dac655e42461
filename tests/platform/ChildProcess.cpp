/*
 * Starts a program by fork and execve, with its standard output on a nonblocking pipe or in a file
 * and, if asked, its standard input on a nonblocking pipe. A test can then wait on its output,
 * feed it lines and see it end, and each of these waits is bounded by a deadline. What has been
 * read collects in output_: WaitForOutput searches it, TryLine takes it line by line from
 * lineStart_, and Tail quotes it in failure messages. Ended reaps the child once and keeps its
 * exit code, after which Signal sends nothing. Stop closes the input, sends SIGTERM, falls back to
 * Kill and closes the output pipe. When the constructor fails, pid_ stays -1 and a failure is
 * added.
 */
#include "tests/platform/ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string_view>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The time is truncated to whole milliseconds and clamped at 0, so a deadline just passed reads as
// 0 and poll is never given a negative, endless timeout.
int RemainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? int(left.count()) : 0;
}

// The program's file name and its arguments; a script given on the command line is left out.
std::string ShortName(const std::vector<std::string>& argv) {
    std::string name;
    for (const std::string& arg : argv) {
        if (!name.empty())
            name += ' ';
        // For the first argument only the part after the last '/' is kept. When there is no '/',
        // rfind gives npos and npos + 1 wraps to 0, so "/usr/bin/socat" becomes "socat" and
        // "socat" stays whole.
        if (arg.find('\n') != std::string::npos)
            name += "...";
        else
            name += arg.substr(&arg == &argv.front() ? arg.rfind('/') + 1 : 0);
    }
    return name;
}

// Each end still open is closed and set to -1, so a second call, or a call on a pipe never made,
// closes nothing.
void CloseBoth(int (&fds)[2]) {
    for (int& fd : fds)
        if (fd >= 0)
            ::close(std::exchange(fd, -1));
}

// As a shell gives it: 128 + the signal when a signal ended the program.
int ExitCodeOf(int status) {
    // For example, a program ended by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// How long a program is given to end on SIGTERM when the test stops it.
constexpr int StopGraceMs = 5000;

} // namespace

TChildProcess::TChildProcess(std::vector<std::string> argv, TOptions options)
    : name_(ShortName(argv)), outputFile_(options.OutputFile) {
    // All the child needs is made here: between a fork of a process with threads and the exec only
    // system calls are safe.
    std::vector<char*> args;
    // The pointers go into the strings of the by-value argv, which live until the constructor
    // returns, so they stay valid through the child's execve.
    for (std::string& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    // The given "NAME=value" entries come first, then each inherited entry whose "NAME=" none of
    // them starts with. With "LANG=C" given, the inherited LANG is dropped.
    std::vector<std::string> environment = options.Environment;
    for (char** variable = environ; *variable; ++variable) {
        const std::string_view entry(*variable);
        // The name keeps its '='. An entry without one gives npos + 1 = 0, an empty name that
        // every given entry matches, so such an entry is kept only when no entries are given.
        const std::string_view name = entry.substr(0, entry.find('=') + 1);
        if (std::none_of(environment.begin(), environment.end(),
                         [&](const std::string& set) { return set.rfind(name, 0) == 0; }))
            environment.emplace_back(entry);
    }
    std::vector<char*> envp;
    for (std::string& variable : environment)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    // Every end is opened close-on-exec. dup2 onto 0, 1 and 2 clears the flag for those, and a
    // successful exec closes the write end of failed, which is how the parent learns the exec
    // worked.
    int input[2] = {-1, -1}, output[2] = {-1, -1}, failed[2] = {-1, -1};
    int file = -1;
    if (::pipe2(failed, O_CLOEXEC) != 0 || (options.Input && ::pipe2(input, O_CLOEXEC) != 0) ||
        (options.OutputFile.empty() && ::pipe2(output, O_CLOEXEC) != 0) ||
        (!options.OutputFile.empty() &&
         (file = ::open(options.OutputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) < 0)) {
        ADD_FAILURE() << "cannot start " << name_ << ": " << std::strerror(errno);
        CloseBoth(input);
        CloseBoth(output);
        CloseBoth(failed);
        return;
    }
    // Taken before the fork so the child can tell whether its parent died before PR_SET_PDEATHSIG
    // took hold. Its parent id then differs, and it exits instead of running on orphaned.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // Dies with the test program, however that ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        if (input[0] >= 0)
            ::dup2(input[0], STDIN_FILENO);
        // Output goes to the file when one was opened, else to the pipe. Standard error follows it
        // only with ErrorsToOutput.
        const int out = file >= 0 ? file : output[1];
        ::dup2(out, STDOUT_FILENO);
        if (options.ErrorsToOutput)
            ::dup2(out, STDERR_FILENO);
        // Only the soft limit changes; the hard limit read by getrlimit is written back unchanged.
        if (options.FileLimit != 0) {
            rlimit files{};
            ::getrlimit(RLIMIT_NOFILE, &files);
            files.rlim_cur = options.FileLimit;
            ::setrlimit(RLIMIT_NOFILE, &files);
        }
        ::execve(args[0], args.data(), envp.data());
        // Reached only when execve failed. Its errno travels as raw int bytes through failed, and
        // 127 is the exit code.
        const int error = errno;
        [[maybe_unused]] const ssize_t n = ::write(failed[1], &error, sizeof error);
        ::_exit(127);
    }
    // Taken straight after fork, before the close calls can change errno; it is used only when
    // fork returned -1.
    const int forkError = errno;
    ::close(std::exchange(input[0], -1));
    ::close(std::exchange(output[1], -1));
    ::close(std::exchange(failed[1], -1));
    if (file >= 0)
        ::close(file);
    int error = forkError;
    // The exec closes the other end; a failed one writes its error first.
    ssize_t n;
    // A full sizeof error bytes means the child reported a failed exec. A return of 0, end of
    // file, means the exec succeeded. When fork failed, nothing is read and n is 0.
    while ((n = pid_ > 0 ? ::read(failed[0], &error, sizeof error) : 0) < 0 && errno == EINTR) {
    }
    CloseBoth(failed);
    // A child that reported failure is reaped here so it leaves no zombie.
    if (pid_ < 0 || n == ssize_t(sizeof error)) {
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        ADD_FAILURE() << "cannot start " << name_ << ": " << std::strerror(error);
        CloseBoth(input);
        CloseBoth(output);
        return;
    }
    input_ = input[1];
    outputFd_ = output[0];
    // Nonblocking, so ReadOutput can drain until EAGAIN and WriteLine can wait for room with poll
    // and a deadline instead of blocking.
    for (const int fd : {input_, outputFd_})
        if (fd >= 0)
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void TChildProcess::ReadOutput(int waitMs) {
    if (outputFd_ < 0) {
        // With no pipe it only sleeps, which keeps the callers' loops paced.
        if (waitMs > 0)
            ::poll(nullptr, 0, waitMs);
        return;
    }
    pollfd ready{outputFd_, POLLIN, 0};
    if (waitMs > 0)
        ::poll(&ready, 1, waitMs);
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(outputFd_, buffer, sizeof buffer)) > 0)
        output_.append(buffer, std::size_t(n));
    // Zero means end of file: every writer has closed. outputFd_ becomes -1, which WaitForOutput
    // takes as "no more output will come".
    if (n == 0)
        ::close(std::exchange(outputFd_, -1));
}

std::string TChildProcess::Tail() const {
    constexpr std::size_t Shown = 2000;
    if (!outputFile_.empty())
        return "";
    // Only the last 2000 bytes are shown: a 5000-byte output gives "..." followed by bytes 3000 to
    // 4999.
    return "; its output: " + (output_.empty()           ? std::string("(nothing)")
                               : output_.size() <= Shown ? output_
                                                         : "..." + output_.substr(output_.size() - Shown));
}

testing::AssertionResult TChildProcess::WaitForOutput(const std::string& text, int timeoutMs) {
    if (!Started())
        return testing::AssertionFailure() << name_ << " was not started";
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The whole of output_ is searched each pass, so text that came before the call also counts.
    while (output_.find(text) == std::string::npos) {
        const int left = RemainingMs(deadline);
        // It fails early only once the program is reaped and its pipe has hit end of file, so
        // output written just before it exited is still read and searched.
        if (Ended() && outputFd_ < 0)
            return testing::AssertionFailure() << name_ << " ended (exit code " << exitCode_
                                               << ") without writing \"" << text << "\"" << Tail();
        if (left == 0)
            return testing::AssertionFailure() << name_ << " (pid " << pid_ << ") wrote no \"" << text
                                               << "\" within " << timeoutMs << " ms" << Tail();
        // Reads in slices of at most 50 ms so that the end and the deadline are checked often.
        ReadOutput(std::min(left, 50));
    }
    return testing::AssertionSuccess();
}

// lineStart_ is the start of the first line not yet returned. A line without its newline stays for
// a later call, and the newline itself is dropped.
std::optional<std::string> TChildProcess::TryLine() {
    ReadOutput(0);
    const std::size_t end = output_.find('\n', lineStart_);
    if (end == std::string::npos)
        return std::nullopt;
    std::string line = output_.substr(lineStart_, end - lineStart_);
    lineStart_ = end + 1;
    return line;
}

void TChildProcess::WriteLine(const std::string& line) {
    if (input_ < 0) {
        ADD_FAILURE() << name_ << " has no input from the test";
        return;
    }
    // A program that has gone raises SIGPIPE, which would end the test program without a word: it is
    // held back here and taken if it came.
    sigset_t pipeSignal, saved, pending;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigpending(&pending);
    // Remembered so that only a SIGPIPE raised by these writes is taken, not one pending before.
    const bool wasPending = sigismember(&pending, SIGPIPE);
    // The mask is set for this thread only. A write to a pipe with no reader then fails with
    // EPIPE, and the signal waits as pending.
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &saved);
    const std::string text = line + "\n";
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(LimitMs);
    std::size_t at = 0;
    int error = 0;
    while (at < text.size()) {
        const ssize_t n = ::write(input_, text.data() + at, text.size() - at);
        if (n > 0) {
            at += std::size_t(n);
            continue;
        }
        error = errno;
        if (error == EINTR)
            continue;
        // EAGAIN means the pipe is full, so the loop polls for room until the deadline. Any other
        // error, such as EPIPE, ends the writing.
        if (error != EAGAIN || RemainingMs(deadline) == 0)
            break;
        pollfd room{input_, POLLOUT, 0};
        ::poll(&room, 1, RemainingMs(deadline));
    }
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) && !wasPending) {
        const timespec now{};
        // A zero timeout takes the pending signal without waiting, so restoring the mask does not
        // deliver it.
        sigtimedwait(&pipeSignal, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (at < text.size())
        ADD_FAILURE() << "cannot write \"" << line << "\" to " << name_ << ": "
                      << (error == EAGAIN ? "it read nothing for " + std::to_string(LimitMs) + " ms"
                                          : std::strerror(error))
                      << Tail();
}

bool TChildProcess::Ended() {
    if (exitCode_ >= 0)
        return true;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the program runs. ExitCodeOf is never negative, so
    // exitCode_ >= 0 marks it as reaped.
    if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_)
        return false;
    exitCode_ = ExitCodeOf(status);
    return true;
}

testing::AssertionResult TChildProcess::EndsWithin(int timeoutMs, const std::function<void()>& meanwhile) {
    if (!Started())
        return testing::AssertionFailure() << name_ << " was not started";
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!Ended()) {
        const int left = RemainingMs(deadline);
        if (left == 0) {
            // Kill reaps, so the failure message that follows comes after exitCode_ is set.
            Kill();
            return testing::AssertionFailure() << name_ << " (pid " << pid_ << ") did not end within "
                                               << timeoutMs << " ms and was killed" << Tail();
        }
        if (meanwhile)
            meanwhile();
        // With meanwhile, that callback does the waiting and ReadOutput only drains; without it,
        // each pass waits up to 10 ms.
        ReadOutput(meanwhile ? 0 : std::min(left, 10));
    }
    // A last drain after reaping gathers output still in the pipe.
    ReadOutput(0);
    return testing::AssertionSuccess();
}

void TChildProcess::Signal(int signal) {
    // Only while it is not reaped: the id is ours until then.
    if (pid_ > 0 && exitCode_ < 0)
        ::kill(pid_, signal);
}

void TChildProcess::Kill() {
    Signal(SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exitCode_ = ExitCodeOf(status);
}

void TChildProcess::Stop() {
    // Closing the input first gives a program that reads standard input end of file.
    if (input_ >= 0)
        ::close(std::exchange(input_, -1));
    if (Started() && !Ended()) {
        Signal(SIGTERM);
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(StopGraceMs);
        while (!Ended() && RemainingMs(deadline) > 0)
            ReadOutput(std::min(RemainingMs(deadline), 10));
        if (!Ended())
            Kill();
    }
    if (outputFd_ >= 0)
        ::close(std::exchange(outputFd_, -1));
}
