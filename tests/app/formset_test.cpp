#include "app/FormSet.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/MainForm.h"
#include "core/ObjectRegistry.h"
#include "core/PasswordEnter.h"
#include "core/Settings.h"
#include "dialogs/AddressBook.h"
#include "dialogs/SettingsDialog.h"
#include "gsm/ModemForm.h"
#include "platform/Dialogs.h"
#include "platform/Registry.h"
#include "platform/ScriptedDialogs.h"
#include "platform/Timer.h"
#include "serial/TapiBinding.h"
#include "serial/TapiDevice.h"
#include "sessions/GroupForms.h"
#include "tests/core/TempFolder.h"
#include "tests/platform/TestSupport.h"

namespace {

class FormSetTest : public ::testing::Test {
protected:
    FormSetTest() {
        folder = std::filesystem::temp_directory_path() / ("router-app-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    }
    ~FormSetTest() override {
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_RUNTIME_DIR");
        std::filesystem::remove_all(folder);
    }
    std::filesystem::path folder;
};

TEST_F(FormSetTest, TwentyFormsAreMadeInTheirOrderAndDestroyedInReverse) {
    const QStringList expected = {
        "MainForm",       "ConnectionForm",      "PasswordEnter", "Form6",           "Form2",
        "SettingsDialog", "PasswordEnterDialog", "AboutBox",      "AlarmEditDialog", "AddrBook",
        "PasswordUpdate", "ObjSettingsDialog",   "Form9",         "ModemForm",       "TESMSReqForm",
        "BKSMSReqForm",   "GroupsDialog",        "RenameForm",    "SelectBaseForm",  "EnterDevIDs"};
    QStringList destroyed, reachable;
    {
        TFormSet forms;
        forms.CreateForms();
        QStringList created;
        for (QWidget* form : forms.Forms()) {
            created << form->objectName();
            // What a destructor's port close pumps must not reach the form through its global.
            QObject::connect(form, &QObject::destroyed, [&, form, name = form->objectName()] {
                destroyed << name;
                const QWidget* globals[] = {MainForm, PasswordEnter, SettingsDialog,
                                            AddrBook, ModemForm,     GroupsDialog};
                if (std::find(std::begin(globals), std::end(globals), form) != std::end(globals))
                    reachable << name;
            });
        }
        EXPECT_EQ(created, expected);
        EXPECT_NE(MainForm, nullptr);
        EXPECT_NE(AppSettings, nullptr); // made by the settings dialog
        EXPECT_NE(EnterDevIDs, nullptr);
        EXPECT_EQ(MainForm->windowTitle(), "Маршрутизатор");
    }
    QStringList reversed(expected.rbegin(), expected.rend());
    EXPECT_EQ(destroyed, reversed);
    EXPECT_TRUE(reachable.isEmpty()) << reachable.join(' ').toStdString();
    EXPECT_EQ(MainForm, nullptr);
    EXPECT_EQ(AppSettings, nullptr);
    EXPECT_EQ(PasswordEnter, nullptr);
    EXPECT_EQ(GroupsDialog, nullptr);
    EXPECT_EQ(ModemForm, nullptr);
}

TEST_F(FormSetTest, WithNoTelephonyLinesStartUpAndExitAreQuickAndQuiet) {
    ASSERT_FALSE(std::filesystem::exists(folder / "tapi"));
    TScriptedDialogs dialogs(FailTest); // any box fails the test
    const auto values = [] {
        TRegistry registry;
        return registry.OpenKey(QString::fromLatin1(TapiRegistryKey), false) ? registry.GetValueNames()
                                                                             : QStringList();
    };
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    {
        TFormSet forms;
        forms.CreateForms();
        const TSioTapiDevice* device = SettingsDialog->SioTapiDevice1.get();
        ASSERT_NE(device, nullptr);
        EXPECT_NE(device->LineApp(), 0u); // registered, with nothing to list
        EXPECT_TRUE(device->TapiDevices().empty());
        EXPECT_EQ(values(), QStringList{QString::fromLatin1(TapiRegistryValueName())});
        EXPECT_NE(TapiModule, 0u); // loaded by the settings dialog's line device
    }
    EXPECT_EQ(TapiModule, 0u); // let go after the forms, at the program's end
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_LT(elapsed, std::chrono::seconds(2)); // no re-initialisation wait, which alone takes 5 s
    EXPECT_TRUE(dialogs.Shown().empty());
    EXPECT_EQ(values(), QStringList()); // the registration ended at exit
}

// A termination signal that comes before the main window is there (in a pump of its making) waits for it:
// once the forms are there, the router ends as its exit does.
TEST_F(FormSetTest, ASignalBeforeTheMainWindowIsThereEndsTheRouterOnceItIs) {
    TScriptedDialogs dialogs(FailTest);
    FirstShow = true; // as the program starts
    Shown = false;
    {
        TFormSet forms;
        forms.ExitOnSignal(SIGTERM);
        EXPECT_TRUE(forms.Signalled());
        forms.CreateForms();
        MainForm->show();
        EXPECT_TRUE(PumpUntil([] { return !MainForm->isVisible(); }));
    }
    const std::string log = ReadFile(folder / "Kolvar" / "Vostrane" / "EventLog.txt");
    EXPECT_NE(log.find("CH: SIGTERM received - exiting"), std::string::npos) << log;
    EXPECT_NE(log.find("CH: Gelvorant is closed"), std::string::npos) << log;
    TTimer::ResumeAll();  // halted by the exit
    SetUnattended(false); // nobody was at the desk for it
}

} // namespace
