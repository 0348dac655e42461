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

} // namespace

int main(int argc, char** argv) {
    TExitSignals::Block(); // from the first moment: handled once the handler is in place
    if (!TraceAskedFor(argc, argv))
        Trace_SetSink(Trace_Discard);
    RaiseDescriptorLimit(); // a fleet beyond the usual soft limit of 1024 must be able to connect
    TApplication application(argc, argv);
    application.SetTitle(QStringLiteral("Маршрутизатор"));
    TFormSet forms;
    // Made after the forms, so gone before them: no signal reaches forms being destroyed.
    TExitSignals exitSignals([&forms](int signal) { forms.ExitOnSignal(signal); });
    exitSignals.Deliver();
    if (forms.Signalled())
        return 0; // nothing was read yet, so nothing is saved
    int status = 0;
    try {
        forms.CreateForms();
        application.SetMainForm(MainForm);
        MainForm->show();
        status = application.Run();
    } catch (...) {
        forms.DestroyForms(); // no form's timer or socket runs in the box's loop
        ShowException(std::current_exception());
        status = 1; // whoever started it learns that it did not end in order
    }
    return status;
}
