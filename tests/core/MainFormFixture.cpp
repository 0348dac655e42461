/*
 * Builds each main-window test on temporary data and runtime folders: the constructor resets the
 * program's globals, makes the dialogs and fakes and points each global at its own, and the
 * destructor clears them again. A test prepares the data folder, then calls Start to make and show
 * the main window; Restart ends it through its menu and starts a new one on the same folder.
 */
#include "tests/core/MainFormFixture.h"

#include <cstdlib>

#include "core/DataFolder.h"
#include "core/EventLog.h"
#include "core/ObjectRegistry.h"
#include "core/StateFile.h"
#include "platform/Application.h"
#include "platform/Cp1251.h"
#include "tests/core/EventLogLines.h"
#include "tests/platform/TestSupport.h"

namespace {

// Puts the program-wide flags, folders and object list back to a fresh start's values; run at both
// construction and destruction, so no test sees another's state.
void ResetGlobals() {
    FirstShow = true;
    Shown = false;
    ModemDisconnectRequested = false;
    FirstRun = false;
    StatesNotLoaded = true;
    SystemPassword = std::string(NoPassword);
    AppDataFolder.clear();
    CompanyDataFolder.clear();
    StatesFileName.clear();
    MutexHandle.reset();
    ModemState = msClosed;
    SmsSendPending = false;
    AccessGranted = false;
    ObjectList.clear();
}

} // namespace

// The folders are set before any form is made, so everything the forms resolve lands in the
// temporary folders.
MainFormTest::MainFormTest() {
    ::setenv("XDG_DATA_HOME", data.Path().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.Path().c_str(), 1);
    ResetGlobals();
    clock = std::make_unique<TFakeClock>();
    dialogs = std::make_unique<TScriptedDialogs>(FailTest);
    settings = std::make_unique<TSettingsDialog>();
    SettingsDialog = settings.get();
    prompt = std::make_unique<TPasswordEnter>();
    PasswordEnter = prompt.get();
    connection = std::make_unique<TFakeConnectionForm>();
    ConnectionForm = connection.get();
    modem = std::make_unique<TFakeModemForm>();
    ModemForm = modem.get();
    addressBook = std::make_unique<TAddrBook>();
    AddrBook = addressBook.get();
    groups = std::make_unique<TGroupsDialog>();
    GroupsDialog = groups.get();
    profile = std::make_unique<TFakeObjSettingsDialog>();
    ObjSettingsDialog = profile.get();
    // Each 1 ms tick cancels the password prompt, but only while it is in its modal loop; the
    // timer runs only after CancelPrompts starts it.
    promptCanceller.setInterval(1);
    promptCanceller.callOnTimeout([] {
        if (PasswordEnter && PasswordEnter->InModalLoop())
            PasswordEnter->SetModalResult(mrCancel);
    });
}

MainFormTest::~MainFormTest() {
    // The main window goes first, while the dialogs it may reach through their globals still
    // exist; the other members are freed after this body.
    form.reset();
    MainForm = nullptr;
    ObjSettingsDialog = nullptr;
    GroupsDialog = nullptr;
    AddrBook = nullptr;
    ModemForm = nullptr;
    ConnectionForm = nullptr;
    PasswordEnter = nullptr;
    SettingsDialog = nullptr;
    settings.reset();
    ResetGlobals();
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_RUNTIME_DIR");
}

void MainFormTest::Start() {
    TTimer::ResumeAll(); // a start after an exit in the same test
    SetUnattended(false);
    Application->SetExitCode(0);
    form = std::make_unique<TTestMainForm>();
    MainForm = form.get();
    form->show();
}

void MainFormTest::Restart() {
    // Exactly one FormClose is expected; the list, first-show flag and mutex are reset so the new
    // window starts as a fresh program would.
    form->ExitMenuItemClick();
    EXPECT_EQ(form->Closed, 1);
    form.reset();
    ObjectList.clear();
    FirstShow = true;
    MutexHandle.reset();
    Start();
}

bool MainFormTest::WaitForExit() {
    return PumpUntil([this] { return form->Closed > 0; });
}

std::string MainFormTest::DataFolder() const {
    return data.Path() + "Kolvar/Vostrane/";
}

std::string MainFormTest::LogText() const {
    // Flushes lines still buffered in the log, so the file holds them.
    if (form && form->EventLog)
        form->EventLog->Flush();
    return ReadFile(DataFile("EventLog.txt"));
}

QStringList MainFormTest::LogLines() const {
    return EventLogLines(DataFile("EventLog.txt"), form ? form->EventLog.get() : nullptr);
}

TObjectStates* MainFormTest::AddObject(int number, const char* name) {
    auto object = std::make_unique<TObjectStates>();
    object->ObjectNumber = number;
    object->ModemID = number;
    object->Name = ToCp1251(QString::fromUtf8(name));
    ObjectList.push_back(std::move(object));
    form->FillObjectsGrid();
    return ObjectList.back().get();
}

void MainFormTest::CancelPrompts() {
    promptCanceller.start();
}
