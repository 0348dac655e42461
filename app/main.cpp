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
    if (!TraceAskedFor(argc, argv))
        Trace_SetSink(Trace_Discard);
    RaiseDescriptorLimit(); // a fleet beyond the usual soft limit of 1024 must be able to connect
    TApplication application(argc, argv);
    application.SetTitle(QStringLiteral("Маршрутизатор"));
    // A shutdown, a logout or Ctrl-C ends the program as "Выход" does, with the state saved.
    const TExitSignals exitSignals([](int signal) {
        if (MainForm)
            MainForm->ExitOnSignal(signal);
    });
    try {
        TFormSet forms;
        forms.CreateForms();
        application.SetMainForm(MainForm);
        MainForm->show();
        application.Run();
    } catch (...) {
        ShowException(std::current_exception());
    }
    return 0;
}
