// Stands in for what Windows tells a program when the session ends or its console goes away
// (WM_QUERYENDSESSION and WM_ENDSESSION, CTRL_CLOSE_EVENT): here the signals SIGTERM (a shutdown, a
// service stop), SIGHUP (a logout, the terminal closed) and SIGINT (Ctrl-C).
//
// While a TExitSignals lives they do not end the process: the handler only writes the signal's number
// to a pipe, and the event loop hands it to OnSignal on the main thread, in the order they came. Block,
// as main's first statement, holds them back until the handler is in place, so that none that comes
// while the program starts ends it by its default action: a TExitSignals takes those that came
// meanwhile. Once it goes they are ignored: the program is ending, and a default action would end it
// by the signal after its exit's work was done, its status lost. One at a time; main thread only.
#pragma once

#include <csignal>
#include <functional>

#include <QObject>

class QSocketNotifier;

class TExitSignals : public QObject {
public:
    // Holds the signals back in the calling thread and in the threads it makes from now on; the first
    // TExitSignals lets them through again in its own thread, the main one, which then takes them. The
    // threads made meanwhile (Qt's own) keep them held back.
    static void Block();

    explicit TExitSignals(std::function<void(int signal)> onSignal);
    ~TExitSignals() override;
    TExitSignals(const TExitSignals&) = delete;
    TExitSignals& operator=(const TExitSignals&) = delete;

    // Hands the signals that came so far to OnSignal now, without waiting for the event loop.
    void Deliver();

    static constexpr int Signals[] = {SIGTERM, SIGINT, SIGHUP};

private:
    std::function<void(int)> onSignal_;
    int pipe_[2] = {-1, -1};
    QSocketNotifier* notifier_ = nullptr;
};

// "SIGTERM", "SIGINT" or "SIGHUP"; "a signal" for any other.
const char* SignalName(int signal);
