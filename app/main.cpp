// The program entry: the application object, the twenty forms, the message loop.
#include <algorithm>
#include <cstring>
#include <exception>

#include "app/FormSet.h"
#include "core/MainForm.h"
#include "platform/Application.h"
#include "platform/Descriptors.h"
#include "platform/Signals.h"
#include "protocol/tmgsm.h"

namespace {

// The protocol library's frame trace is written only when asked for: standard output always goes
// somewhere here (a terminal, the journal, a file), and at a fleet's traffic the trace would fill it.
bool TraceAskedFor(int argc, char** argv) {
    return std::any_of(argv + 1, argv + argc,
                       [](const char* arg) { return std::strcmp(arg, "--trace") == 0; });
}

int earlySignal = 0; // the first exit signal that came before the main window was there

// A shutdown, a logout or Ctrl-C ends the program as "Выход" does, with the state saved.
void OnExitSignal(int signal) {
    if (MainForm)
        MainForm->ExitOnSignal(signal);
    else if (earlySignal == 0)
        earlySignal = signal;
}

} // namespace

int main(int argc, char** argv) {
    TExitSignals::Block(); // from the first moment: handled once the handler is in place
    if (!TraceAskedFor(argc, argv))
        Trace_SetSink(Trace_Discard);
    RaiseDescriptorLimit(); // a fleet beyond the usual soft limit of 1024 must be able to connect
    TApplication application(argc, argv);
    application.SetTitle(QStringLiteral("Маршрутизатор"));
    TExitSignals exitSignals(OnExitSignal);
    exitSignals.Deliver();
    if (earlySignal != 0)
        return 0; // nothing was read yet, so nothing is saved
    int status = 0;
    try {
        TFormSet forms;
        forms.CreateForms();
        if (earlySignal != 0) // in a pump of the main window's making
            MainForm->ExitOnSignal(earlySignal);
        application.SetMainForm(MainForm);
        MainForm->show();
        status = application.Run();
    } catch (...) {
        ShowException(std::current_exception());
        status = 1; // whoever started it learns that it did not end in order
    }
    return status;
}
