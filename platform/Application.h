// Stands in for the framework's application object (Application: Title, ProcessMessages, Run,
// Terminate) and its exception guard.
//
// No exception crosses the event loop: the platform's own event sources (timers, sockets, messages)
// run handlers through Guarded, and notify() catches whatever else escapes an event handler. Either
// way the exception is shown as the framework shows it: an error box with its message, OK button; the
// box comes once the event has ended (MessageDlgLater), so that the work of the handler's timer, socket
// or port goes on while it waits for someone.
#pragma once

#include <exception>

#include <QApplication>
#include <QEventLoop>
#include <QPointer>
#include <QString>
#include <QWidget>

class TApplication : public QApplication {
public:
    // The program does not end when its last window closes; the main form's close ends the loop. A
    // file that may grow no further (a file size limit) fails the write, as a full disk does, instead
    // of ending the program. Qt's own texts are in Russian where Qt's Russian translation is installed.
    TApplication(int& argc, char** argv);
    ~TApplication() override;

    QString Title() const { return title_; }
    void SetTitle(const QString& title) { title_ = title; }

    // The form whose close ends the program.
    void SetMainForm(QWidget* form) { mainForm_ = form; }
    QWidget* MainForm() const { return mainForm_; }

    // Runs the events that wait (with WaitForMoreEvents: at least one, waiting for it), from inside a
    // handler that waits for something: a port's close, a telephony reply.
    void ProcessMessages(QEventLoop::ProcessEventsFlags flags = QEventLoop::AllEvents);
    // Inside such a pump: what runs now runs under a handler that has not returned yet.
    bool Pumping() const { return pumping_ > 0; }
    // Runs the loop until Terminate; then the status the program ends with (ExitCode).
    int Run();
    void Terminate();
    // Terminate was called: the loop is ending (what a pending quit message tells the framework).
    bool Terminated() const { return terminated_; }
    // The program's status at its end (the framework's ExitCode): 0 unless something set another.
    int ExitCode() const { return exitCode_; }
    void SetExitCode(int code) { exitCode_ = code; }

    bool notify(QObject* receiver, QEvent* event) override;

private:
    QString title_;
    QPointer<QWidget> mainForm_;
    bool terminated_ = false;
    int pumping_ = 0;
    int exitCode_ = 0;
};

extern TApplication* Application;

// Shows an exception that was caught at the edge of an event handler: at once, or once the event has
// ended.
void ShowException(const std::exception_ptr& error) noexcept;
void ShowExceptionLater(const std::exception_ptr& error) noexcept;

template <class F> void Guarded(F&& handler) noexcept {
    try {
        handler();
    } catch (...) {
        ShowExceptionLater(std::current_exception());
    }
}
