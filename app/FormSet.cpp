#include "app/FormSet.h"

#include "core/AboutBox.h"
#include "core/HeapForm.h"
#include "core/MainForm.h"
#include "core/PasswordEnter.h"
#include "dialogs/AddressBook.h"
#include "dialogs/ObjSettingsDialog.h"
#include "dialogs/PasswordUpdate.h"
#include "dialogs/SettingsDialog.h"
#include "dialogs/UnusedDialogs.h"
#include "gsm/ModemForm.h"
#include "gsm/SmsRequestForms.h"
#include "serial/TapiBinding.h"
#include "sessions/ConnectionForm.h"
#include "sessions/GroupForms.h"

template <class T> void TFormSet::Create(T*& global) {
    auto form = std::make_unique<T>();
    global = form.get();
    order_.push_back(form.get());
    entries_.push_back({std::move(form), [&global] { global = nullptr; }});
}

void TFormSet::CreateForms() {
    Create(MainForm);
    Create(ConnectionForm);
    Create(PasswordEnter);
    Create(Form6);
    Create(Form2);
    Create(SettingsDialog);
    Create(PasswordEnterDialog);
    Create(AboutBox);
    Create(AlarmEditDialog);
    Create(AddrBook);
    Create(PasswordUpdate);
    Create(ObjSettingsDialog);
    Create(Form9);
    Create(ModemForm);
    Create(TESMSReqForm);
    Create(BKSMSReqForm);
    Create(GroupsDialog);
    Create(RenameForm);
    Create(SelectBaseForm);
    Create(EnterDevIDs);
    if (signal_ != 0) // in a pump of the main window's making
        MainForm->ExitOnSignal(signal_);
}

// A shutdown, a logout or Ctrl-C ends the program as "Выход" does, with the state saved.
void TFormSet::ExitOnSignal(int signal) {
    if (MainForm)
        MainForm->ExitOnSignal(signal);
    else if (signal_ == 0)
        signal_ = signal;
}

// A form being destroyed is reached through its global no more: the port closes of its destructor
// pump events. The forms' line devices were the telephony library's last users.
void TFormSet::DestroyForms() {
    while (!entries_.empty()) {
        entries_.back().ClearGlobal();
        entries_.back().Form.reset();
        entries_.pop_back();
    }
    UnloadTapiProcs();
}

TFormSet::~TFormSet() {
    DestroyForms();
}
