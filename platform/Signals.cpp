/*
 * Turns the exit signals into calls on the main thread through a pipe. The handler writes each
 * signal's number as one byte to the pipe's nonblocking write end. A socket notifier on the read
 * end calls Deliver from the event loop, and Deliver passes each byte read to the callback in
 * arrival order. The constructor installs the handlers before it unblocks the signals, so those
 * held back since Block arrive through the pipe. The destructor ignores the signals before it
 * closes the pipe.
 */
#include "platform/Signals.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <QSocketNotifier>

namespace {

int SignalPipe = -1; // the write end, for the handler

void OnSignal(int signal) {
    // The handler can interrupt code that is about to read errno, and write may change errno.
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    // A full pipe drops the signal: one of the same kind is already waiting.
    [[maybe_unused]] const ssize_t n = ::write(SignalPipe, &number, 1);
    errno = saved;
}

sigset_t ExitSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : TExitSignals::Signals)
        sigaddset(&set, signal);
    return set;
}

// Any that came while they were held back is handled before this returns.
void Unblock() {
    const sigset_t set = ExitSignalSet();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

} // namespace

void TExitSignals::Block() {
    const sigset_t set = ExitSignalSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TExitSignals::TExitSignals(std::function<void(int signal)> onSignal) : onSignal_(std::move(onSignal)) {
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("router: no pipe for the exit signals");
        Unblock(); // their default actions, rather than none at all
        return;
    }
    // Set before any handler is installed, so no handler writes to a descriptor of -1.
    SignalPipe = pipe_[1];
    notifier_ = new QSocketNotifier(pipe_[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { Deliver(); });
    struct sigaction action {};
    action.sa_handler = OnSignal;
    // A main-thread system call interrupted by a signal resumes instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal : Signals)
        ::sigaction(signal, &action, nullptr);
    Unblock();
}

TExitSignals::~TExitSignals() {
    // Ignored before the pipe is closed, so no handler runs against a closed descriptor.
    for (const int signal : Signals)
        ::signal(signal, SIG_IGN);
    if (pipe_[0] < 0)
        return;
    SignalPipe = -1;
    delete notifier_;
    ::close(pipe_[0]);
    ::close(pipe_[1]);
}

void TExitSignals::Deliver() {
    if (pipe_[0] < 0)
        return;
    // At most 16 bytes per call; any beyond stay in the pipe for a later Deliver. On an empty pipe
    // read returns -1 and nothing is delivered.
    unsigned char numbers[16];
    const ssize_t n = ::read(pipe_[0], numbers, sizeof numbers);
    for (ssize_t i = 0; i < n; ++i)
        if (onSignal_)
            onSignal_(numbers[i]);
}

const char* SignalName(int signal) {
    switch (signal) {
    case SIGTERM:
        return "SIGTERM";
    case SIGINT:
        return "SIGINT";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "a signal";
    }
}
