/*
 * Tests TSioTapiDevice against the scripted TAPI back-end. It covers the per-process registry
 * value written on start and removed on stop, and how lineInitialize errors and reinitialisations
 * are retried or waited out with the event loop running. It also covers listing, filtering and
 * choosing lines, the mapping of error codes to exceptions, exceptions raised inside callbacks,
 * and every outcome of ConfigAndOpen with a serial port. Fixture tests get a data folder of their
 * own, so the registry starts empty. Waits are driven by single-shot timers that advance a fake
 * clock from inside the device's own pump.
 */
#include <unistd.h>

#include <set>
#include <utility>

#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QPushButton>
#include <QScopeGuard>

#include <QTimer>

#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/Registry.h"
#include "platform/ScriptedDialogs.h"
#include "platform/TapiTestBackEnd.h"
#include "platform/Timer.h"
#include "serial/ComPort.h"
#include "serial/DeviceSelectionForm.h"
#include "serial/Exceptions.h"
#include "serial/TapiDevice.h"
#include "tests/platform/TestSupport.h"
#include "tests/serial/SerialTestSupport.h"

namespace {

// Opens the device's internal steps to the tests.
class TTestDevice : public TSioTapiDevice {
public:
    using TSioTapiDevice::CheckError;
    using TSioTapiDevice::TSioTapiDevice;
    using TSioTapiDevice::WaitForCallState;
    using TSioTapiDevice::WaitForReply;
};

// The name of this process's value under TapiRegistryKey, as the library forms it. The tests
// compare against it instead of building the name themselves.
QString OwnValue() {
    return QString::fromLatin1(TapiRegistryValueName());
}

// Names of all values under the key. When the key cannot be opened, the result is an empty list,
// so a missing key and a key without values look alike.
QStringList RegistryValues() {
    TRegistry registry;
    if (!registry.OpenKey(QString::fromLatin1(TapiRegistryKey), false))
        return {};
    return registry.GetValueNames();
}

// A data folder of the test's own (COM folder and registry inside it) and the scripted back-end.
class TapiDevice : public ::testing::Test {
protected:
    // Declared first, so it is built before and destroyed after the back-end and the dialog
    // script.
    TComFolder folder;
    TTapiTestBackEnd tapi;
    TScriptedDialogs dialogs{FailTest};
};

TEST_F(TapiDevice, StartingWritesTheProcessValueAndStoppingRemovesIt) {
    {
        TRegistry registry;
        ASSERT_TRUE(registry.OpenKey(QString::fromLatin1(TapiRegistryKey), true));
        // Two values under other names, seeded before the device starts. The check below expects
        // only the device's own name to remain after starting.
        registry.WriteString(QStringLiteral("$0000FFFF"), QStringLiteral("65536")); // a process gone
        registry.WriteString(QStringLiteral("$0000FFFE"), QStringLiteral("65537"));
    }
    // Constructing the device starts TAPI, which is why LineApp is nonzero right away.
    TTestDevice device(nullptr);
    ASSERT_NE(device.LineApp(), 0u);
    EXPECT_EQ(RegistryValues(), QStringList{OwnValue()}); // the stale ones swept
    TRegistry registry;
    ASSERT_TRUE(registry.OpenKey(QString::fromLatin1(TapiRegistryKey), false));
    // The value's data is the LineApp handle written as a decimal number.
    EXPECT_EQ(registry.ReadString(OwnValue()), QString::number(device.LineApp()));
    EXPECT_EQ(OwnValue().size(), 9);

    // StopTapi clears LineApp and removes the value. StartTapi then writes it again under the same
    // name.
    EXPECT_TRUE(device.StopTapi());
    EXPECT_EQ(device.LineApp(), 0u);
    EXPECT_EQ(RegistryValues(), QStringList());
    EXPECT_TRUE(device.StartTapi()); // registers anew
    EXPECT_EQ(RegistryValues(), QStringList{OwnValue()});
}

// The waits run the loop as the program's pumps do, counted, so that an exit in one knows it is inside a
// handler that has not returned.
TEST_F(TapiDevice, AReinitialisationIsWaitedOutWithTheLoopRunning) {
    TFakeClock clock;
    tapi.AddLine({"GSM", ""});
    // A single REINIT answer makes the constructor wait before retrying. The single-shot timer
    // runs only when that wait pumps the loop. It records Pumping and advances the clock by 5000
    // ms, which ends the wait.
    tapi.FailNext("lineInitialize", LINEERR_REINIT);
    int ticks = 0;
    // A 1000 ms timer over a 5000 ms advance gives 5000 / 1000 = 5 ticks. This proves that timers
    // fire during the wait.
    TTimer timer; // runs on the fake clock: only while the wait lets the loop run
    timer.SetInterval(1000);
    timer.SetOnTimer([&] { ++ticks; });
    bool pumping = false;
    QTimer::singleShot(0, [&] {
        pumping = Application->Pumping();
        clock.Advance(5000);
    });
    const std::int64_t start = clock.Ms();
    TTestDevice device(nullptr);
    EXPECT_NE(device.LineApp(), 0u);
    EXPECT_EQ(clock.Ms() - start, 5000);
    EXPECT_EQ(ticks, 5);
    EXPECT_TRUE(pumping);
    EXPECT_EQ(device.TapiDevices(), std::vector<std::string>{"GSM"});
}

TEST_F(TapiDevice, StartingFailsQuietlyWhenTheInterfaceKeepsRefusing) {
    struct Case {
        const char* Name;
        std::vector<LONG> Answers;
        bool Started;
        std::int64_t Waited;
    };
    // Two REINITs give up after one 5000 ms wait. NODRIVER, NOMEM and OPERATIONFAILED give up at
    // once. Any other error is retried without waiting: after two failures the third call
    // succeeds, and after three failures the start gives up.
    const Case cases[] = {
        {"reinitialised twice", {LINEERR_REINIT, LINEERR_REINIT}, false, 5000},
        {"no driver", {LINEERR_NODRIVER}, false, 0},
        {"no memory", {LINEERR_NOMEM}, false, 0},
        {"operation failed", {LINEERR_OPERATIONFAILED}, false, 0},
        {"another error, twice", {LINEERR_INVALPOINTER, LINEERR_INVALPOINTER}, true, 0},
        {"another error, three times",
         {LINEERR_INVALPOINTER, LINEERR_INVALPOINTER, LINEERR_INVALPOINTER},
         false,
         0},
    };
    TFakeClock clock;
    TTestDevice device(nullptr);
    for (const Case& c : cases) {
        // Stopping first makes each StartTapi begin from nothing. The queued failures apply to the
        // next lineInitialize calls in order.
        ASSERT_TRUE(device.StopTapi());
        for (LONG answer : c.Answers)
            tapi.FailNext("lineInitialize", answer);
        if (c.Waited)
            QTimer::singleShot(0, [&] { clock.Advance(c.Waited); });
        const std::int64_t start = clock.Ms();
        bool started = false;
        // A failed start returns false rather than throwing.
        EXPECT_NO_THROW(started = device.StartTapi()) << c.Name;
        EXPECT_EQ(started, c.Started) << c.Name;
        EXPECT_EQ(device.LineApp() != 0, c.Started) << c.Name;
        EXPECT_EQ(clock.Ms() - start, c.Waited) << c.Name;
        EXPECT_EQ(RegistryValues().contains(OwnValue()), c.Started) << c.Name;
    }
}

TEST_F(TapiDevice, WithoutTheLibraryStartingFailsAndTheNextOperationTriesAgain) {
    // Unloading the resolved entry points and unregistering the module leaves the constructor's
    // start without a library. Registering the module again lets a plain StartTapi on the same
    // device succeed.
    UnloadTapiProcs();
    UnregisterModule("TAPI32");
    TTestDevice device(nullptr);
    EXPECT_EQ(device.LineApp(), 0u);
    EXPECT_TRUE(device.TapiDevices().empty());
    RegisterModule("TAPI32", Tapi32Entries());
    EXPECT_TRUE(device.StartTapi());
}

TEST_F(TapiDevice, TheFilterListsOnlyLinesThatPlaceDataCalls) {
    // With the filter on, only GSM and Fax are listed. Voice lacks the data-modem mode, and the
    // line given 0 as its last field is left out too.
    tapi.AddLine({"Voice", "", LINEMEDIAMODE_AUTOMATEDVOICE}); // no wave device here
    tapi.AddLine({"GSM", "/dev/null"});
    tapi.AddLine({"Listening only", "", LINEMEDIAMODE_DATAMODEM, 0});
    tapi.AddLine({"Fax", "", LINEMEDIAMODE_DATAMODEM | LINEMEDIAMODE_G3FAX});
    TTestDevice device(nullptr);
    EXPECT_EQ(device.TapiDevices(), (std::vector<std::string>{"GSM", "Fax"}));
    EXPECT_EQ(device.DeviceCount(), 2);
    device.SetFilterUnsupportedDevices(false);
    // Turning the filter off takes effect only once EnumLineDevices reads the lines again. IDs
    // count every line, so Fax is 3.
    device.EnumLineDevices();
    EXPECT_EQ(device.TapiDevices(), (std::vector<std::string>{"Voice", "GSM", "Listening only", "Fax"}));
    EXPECT_EQ(device.DeviceIDFromName("Fax"), 3);
    EXPECT_EQ(device.DeviceIDFromName("fax"), -1); // names match exactly
    EXPECT_EQ(device.DeviceIDFromName(""), -1);
}

TEST_F(TapiDevice, ALineWhoseCapabilitiesCannotBeReadEndsTheList) {
    tapi.AddLine({"GSM", ""});
    // A capabilities error on the second line stops enumeration there. The third line, though
    // readable, is not listed.
    tapi.AddLine({.Name = "Broken", .CapsError = LINEERR_NOMEM});
    tapi.AddLine({"Second GSM", ""});
    TTestDevice device(nullptr);
    EXPECT_EQ(device.TapiDevices(), std::vector<std::string>{"GSM"});
    EXPECT_EQ(device.DeviceCount(), 1);
}

TEST_F(TapiDevice, ALineAddedWhileRunningIsListed) {
    tapi.AddLine({"GSM", ""});
    TTestDevice device(nullptr);
    // A second device shows that the new-line notice reaches every device, each re-reading its
    // list while the loop is pumped.
    TTestDevice other(nullptr);
    ASSERT_EQ(device.TapiDevices().size(), 1u);
    tapi.AddLine({"Second GSM", ""});
    EXPECT_TRUE(
        PumpUntil([&] { return device.TapiDevices().size() == 2 && other.TapiDevices().size() == 2; }));
    EXPECT_EQ(device.TapiDevices().back(), "Second GSM");
    // The ID is the line's position in the back-end, here 1.
    EXPECT_EQ(device.DeviceIDFromName("Second GSM"), 1);
}

TEST_F(TapiDevice, TheLineInUseIsFoundByNameOrAsTheOnlyListedOne) {
    tapi.AddLine({"Voice", "", LINEMEDIAMODE_AUTOMATEDVOICE});
    tapi.AddLine({"GSM", ""});
    TTestDevice device(nullptr);
    device.ShowPorts = false;
    device.ShowTapiDevices = false;
    // With both lists hidden no dialog is offered, so an unnamed selection falls to the only
    // listed line. Voice is filtered out, so GSM, ID 1, is chosen.
    EXPECT_EQ(device.GetSelectedLine(), 1); // the only listed line, which is not device 0
    EXPECT_EQ(device.SelectedDevice(), "GSM");
    // A name reaches even a line the filter hides.
    device.SetSelectedDevice("Voice");
    EXPECT_EQ(device.GetSelectedLine(), 0);
    // A name that differs only in case, or matches no line, raises ETapiNoSelect instead of
    // falling back.
    for (const char* name : {"gsm", "Nowhere"}) {
        device.SetSelectedDevice(name);
        try {
            device.GetSelectedLine();
            ADD_FAILURE() << name;
        } catch (const ETapiNoSelect& error) {
            EXPECT_EQ(error.ErrorCode, -13930);
            EXPECT_EQ(error.Message, "No TAPI device selected");
        }
    }
    tapi.AddLine({"Second GSM", ""});
    ASSERT_TRUE(PumpUntil([&] { return device.TapiDevices().size() == 2; }));
    // With two listed lines an empty name raises rather than choosing one.
    device.SetSelectedDevice("");
    EXPECT_THROW(device.GetSelectedLine(), ETapiNoSelect); // two lines: no choosing by itself
}

TEST_F(TapiDevice, AReinitialisationShutsTheLineDownAndTheNextUseOpensItAgain) {
    // AddLine returns the line's ID, which later device states and rings are sent to.
    const DWORD gsm = tapi.AddLine({"GSM", ""});
    TSioComPort port;
    std::vector<TTapiLogCode> logged;
    TTestDevice device(nullptr);
    device.ComPort = &port;
    device.SetSelectedDevice("GSM");
    // AutoAnswer opens the selected line to wait for calls. The log handler is installed only
    // afterwards, so only the reinitialisation's entries are recorded.
    device.AutoAnswer();
    ASSERT_TRUE(device.Open());
    const HLINEAPP before = device.LineApp();
    device.OnTapiLog = [&](TSioCustomTapiDevice*, TTapiLogCode code) { logged.push_back(code); };

    // The REINIT device state makes the device shut TAPI down. LineApp drops to 0 and the line
    // closes. The log gets drop, call-finish and dial-fail in that order, and the registry value
    // goes.
    tapi.SendLineDevState(gsm, LINEDEVSTATE_REINIT); // caused by nothing in particular: a shutdown
    ASSERT_TRUE(PumpUntil([&] { return device.LineApp() == 0; }));
    EXPECT_FALSE(device.Open());
    EXPECT_EQ(logged, (std::vector<TTapiLogCode>{ltapiDrop, ltapiCallFinish, ltapiDialFail}));
    EXPECT_EQ(RegistryValues(), QStringList());

    // The next AutoAnswer starts TAPI with a new handle and opens the line again. A ring then
    // yields a call on it.
    device.AutoAnswer();
    EXPECT_NE(device.LineApp(), 0u);
    EXPECT_NE(device.LineApp(), before);
    EXPECT_TRUE(device.Open());
    EXPECT_EQ(RegistryValues(), QStringList{OwnValue()});
    const HCALL call = tapi.Ring(gsm);
    EXPECT_NE(call, 0u); // the new open takes the calls
}

TEST_F(TapiDevice, TheSelectionDialogIsMadeWithTheDevicesFormAsItsOwner) {
    tapi.AddLine({"GSM", ""});
    tapi.AddLine({"Second GSM", ""});
    TForm form;
    // The form is placed away from the screen's origin so the centring check below means
    // something.
    form.setGeometry(200, 150, 640, 480);
    form.show();
    TTestDevice device(&form);
    device.ShowPorts = false;
    // Both ways to the selection dialog are tried: GetSelectedLine with two lines and no name, and
    // SelectDevice. Each must parent the dialog to the device's owner form and centre it on that
    // form. Cancelling makes the first raise and the second return mrCancel.
    for (const bool selecting : {false, true}) {
        SCOPED_TRACE(selecting);
        QWidget* owner = nullptr;
        QPoint centre;
        // Reads the dialog's parent and centre, then cancels it.
        WhenShown(QStringLiteral("DeviceSelectionForm"), [&](QWidget* window) {
            owner = window->parentWidget();
            centre = window->frameGeometry().center();
            dynamic_cast<TDeviceSelectionForm&>(*window).dsfCancelBitBtn->click();
        });
        if (selecting)
            EXPECT_EQ(device.SelectDevice(), mrCancel);
        else
            EXPECT_THROW(device.GetSelectedLine(), ETapiNoSelect); // two lines and no name
        EXPECT_EQ(owner, &form);
        EXPECT_EQ(centre, form.frameGeometry().center());
    }
}

TEST_F(TapiDevice, LineErrorsRaiseTheirLibraryException) {
    TTestDevice device(nullptr);
    // Zero raises nothing. Each line error becomes its own exception class, carrying its code and
    // message.
    EXPECT_NO_THROW(device.CheckError(0));
    try {
        device.CheckError(LINEERR_CALLUNAVAIL);
        ADD_FAILURE();
    } catch (const ETapiCallUnavail& error) {
        EXPECT_EQ(error.ErrorCode, -13805);
        EXPECT_EQ(error.Message, "Call unavailable");
    }
    try {
        device.CheckError(LINEERR_REINIT);
        ADD_FAILURE();
    } catch (const ETapiReinit& error) {
        EXPECT_EQ(error.ErrorCode, -13882);
        EXPECT_EQ(error.Message, "Reinit failed");
    }
    // The library's own ec codes map to exceptions in the same way.
    EXPECT_THROW(device.CheckError(ecTapiLoadFail), ETapiLoadFail);
    EXPECT_THROW(device.CheckError(ecTapiGetAddrFail), ETapiGetAddrFail);
}

TEST_F(TapiDevice, NoExceptionLeavesTheDestructor) {
    tapi.AddLine({"GSM", ""});
    auto device = std::make_unique<TTestDevice>(nullptr);
    // The shutdown done by the destructor fails, and that error must not escape the reset.
    tapi.FailNext("lineShutdown", LINEERR_OPERATIONFAILED);
    EXPECT_NO_THROW(device.reset());
}

TEST_F(TapiDevice, AnExceptionInALineEventOrAWindowMessageIsShownAndGoesNoFurther) {
    tapi.AddLine({"GSM", ""});
    TTestDevice device(nullptr);
    device.SetSelectedDevice("GSM");
    device.SetOpen(true);
    ASSERT_TRUE(device.Open());
    // The log handler throws on the drop that LINE_CLOSE causes. The exception is shown as an
    // error box instead of propagating, and the line still ends closed.
    device.OnTapiLog = [](TSioCustomTapiDevice*, TTapiLogCode code) {
        if (code == ltapiDrop)
            throw ETapiUnexpected(-13934);
    };
    dialogs.Expect(mtError, QStringLiteral("Unexpected TAPI error"), mrOk);
    tapi.CloseLine(0); // LINE_CLOSE: the hang-up's log raises inside the callback
    EXPECT_TRUE(PumpUntil([&] { return dialogs.Pending() == 0; }));
    EXPECT_FALSE(device.Open());

    device.OnTapiLog = nullptr;
    int failures = 0;
    // Second road: a call that never connected reports its failure from a window message. The
    // throwing handler runs once, and its exception becomes one box.
    device.OnTapiFail = [&](TSioCustomTapiDevice*) {
        ++failures;
        throw ETapiCallUnavail(-13805);
    };
    dialogs.Expect(mtError, QStringLiteral("Call unavailable"), mrOk);
    device.SetOpen(true);
    device.SetOpen(false); // a call that never connected: its failure is reported from the window
    EXPECT_TRUE(PumpUntil([&] { return dialogs.Pending() == 0; }));
    EXPECT_EQ(failures, 1);
}

// One road of ConfigAndOpen, as the GSM modem window takes it: lines "Voice" (optional, not listed)
// and "GSM" on a pty, a port in tmAuto, no device list offered.
struct TOpenCase {
    const char* Name;
    std::string Selected = "GSM";
    bool VoiceLineFirst = false;
    // Auto sets the port to tmAuto, NoPort leaves ComPort null, and Direct sets the port to
    // tmNone.
    enum { Auto, NoPort, Direct } Port = Auto;
    // Runs before ConfigAndOpen; the fake clock is there for a wait to run out.
    struct TRoad {
        // What a Script can reach: the back-end, the GSM line's ID, the device and the fake clock.
        TTapiTestBackEnd& Tapi;
        DWORD Gsm;
        TSioTapiDevice& Device;
        TFakeClock& Clock;
    };
    std::function<void(const TRoad&)> Script = {};
    std::int32_t Raised = 0; // the library code raised, 0 for none
    bool PortOpened = false;
    // The device's FailureCode afterwards: a LINEERR value, a disconnect mode, or 0.
    LONG FailureCode = 0;
    std::int64_t Waited = 0; // on the monotonic clock
    bool CallKept = false;   // connected without a port: left for OnTapiFail's handler to end
};

// Each case builds a fresh back-end, clock, port and device inside its own scope. After checking
// the outcome it cancels the call and waits for the port to close and the device to go idle. Once
// the scope ends, the process's open descriptors must match those from before the case.
TEST(TapiConfigAndOpen, EveryOutcomeLeavesTheDeviceUsableAndNothingOpen) {
    const TOpenCase cases[] = {
        {.Name = "success", .PortOpened = true},
        {.Name = "synchronous failure",
         .Script = [](const TOpenCase::TRoad& r) { r.Tapi.FailNext("lineMakeCall", LINEERR_CALLUNAVAIL); },
         .Raised = -13805,
         .FailureCode = LINEERR_CALLUNAVAIL},
        {.Name = "asynchronous failure",
         .Script =
             [](const TOpenCase::TRoad& r) { r.Tapi.FailNextReply("lineMakeCall", LINEERR_RESOURCEUNAVAIL); },
         .Raised = -13805,
         .FailureCode = LINEERR_RESOURCEUNAVAIL},
        {.Name = "no reply within 30 s",
         .Script =
             [](const TOpenCase::TRoad& r) {
                 // The reply never comes, so only the 30 s limit can end the wait. The clock moves
                 // 29999 ms at once and 1 ms more 20 ms later. The wait must give up only on the
                 // second step, at 29999 + 1 = 30000 ms.
                 r.Tapi.WithholdNextReply("lineMakeCall");
                 TFakeClock* clock = &r.Clock;
                 QTimer::singleShot(0, [clock] { clock->Advance(29999); });
                 QTimer::singleShot(20, [clock] { clock->Advance(1); });
             },
         .Raised = -13805,
         .FailureCode = LINEERR_CALLUNAVAIL,
         .Waited = 30000},
        {.Name = "early disconnect",
         .Script =
             [](const TOpenCase::TRoad& r) { r.Tapi.QueueDialResult(r.Gsm, TTapiTestBackEnd::Disconnected); },
         .FailureCode = LINEDISCONNECTMODE_UNAVAIL},
        {.Name = "failed handle look-up",
         .Script = [](const TOpenCase::TRoad& r) { r.Tapi.FailNext("lineGetID", LINEERR_OPERATIONFAILED); },
         .CallKept = true},
        {.Name = "unknown name", .Selected = "Nowhere", .Raised = -13930},
        {.Name = "one listed line with no name", .Selected = "", .VoiceLineFirst = true, .PortOpened = true},
        {.Name = "no port", .Port = TOpenCase::NoPort, .Raised = -1005},
        {.Name = "port not in TAPI mode", .Port = TOpenCase::Direct, .Raised = -13929},
        {.Name = "a call already up",
         .Script =
             [](const TOpenCase::TRoad& r) {
                 // Opening once inside the script leaves a call up, so the tested ConfigAndOpen
                 // raises. The first call and its port stay open.
                 r.Device.ConfigAndOpen();
                 ASSERT_TRUE(r.Device.CallConnected());
             },
         .Raised = -13928,
         .PortOpened = true},
    };
    TComFolder folder;
    TScriptedDialogs dialogs{FailTest};
    TPtyPair pty;
    for (const TOpenCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Snapshot of the open descriptors, checked after the case's scope has destroyed
        // everything.
        const std::set<QString> before = OpenDescriptorNames();
        {
            TTapiTestBackEnd tapi;
            if (c.VoiceLineFirst)
                tapi.AddLine({"Voice", "", LINEMEDIAMODE_AUTOMATEDVOICE});
            const DWORD gsm = tapi.AddLine({"GSM", QString::fromStdString(pty.SlavePath())});
            TFakeClock clock;
            TSioComPort port;
            port.SetOnTriggerAvail([](TSioCustomComPort*, std::uint16_t) {});
            port.SetTapiMode(c.Port == TOpenCase::Direct ? tmNone : tmAuto);
            TSioTapiDevice device(nullptr);
            device.ComPort = c.Port == TOpenCase::NoPort ? nullptr : &port;
            device.ShowTapiDevices = false;
            device.ShowPorts = false;
            device.SetSelectedDevice(c.Selected);
            int failures = 0; // a handler, as the GSM modem window has none, only where it is looked at
            if (c.CallKept)
                device.OnTapiFail = [&](TSioCustomTapiDevice*) { ++failures; };
            const std::int64_t start = clock.Ms();
            if (c.Script)
                c.Script({tapi, gsm, device, clock});
            std::int32_t raised = 0;
            try {
                device.ConfigAndOpen();
            } catch (const ESIOException& error) {
                raised = error.ErrorCode;
            }
            EXPECT_EQ(raised, c.Raised);
            EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr); // the wait cursor is gone
            EXPECT_TRUE(PumpIdle());                               // what the device posted while it opened
            EXPECT_EQ(port.Open(), c.PortOpened);
            EXPECT_EQ(port.TapiCid != 0, c.PortOpened);
            EXPECT_EQ(device.FailureCode(), c.FailureCode);
            EXPECT_EQ(clock.Ms() - start, c.Waited);
            // The device counts as open both when the port opened and when a connected call was
            // kept for OnTapiFail.
            EXPECT_EQ(device.Open(), c.PortOpened || c.CallKept);
            EXPECT_EQ(device.CallConnected(), c.PortOpened || c.CallKept);
            EXPECT_EQ(failures, c.CallKept ? 1 : 0);
            if (c.PortOpened) {
                EXPECT_EQ(device.SelectedDevice(), "GSM");
                EXPECT_EQ(port.ValidDispatcher()->DeviceName, "GSM");
            }
            // CancelCall ends whatever is up. The port's close completes through the loop, hence
            // PumpUntil.
            device.CancelCall();
            EXPECT_TRUE(PumpUntil([&] { return !port.Open(); }));
            EXPECT_EQ(device.GetTapiState(), tsIdle);
        }
        // Descriptors may close only as the loop runs, so this pumps until the set matches again.
        EXPECT_TRUE(PumpUntil([&] { return OpenDescriptorNames() == before; }));
    }
}

// The port is first open on COM7. ConfigAndOpen, called from inside that port's avail handler,
// moves it to the call's line, and OnTapiPortOpen must come only after that.
TEST(TapiConfigAndOpen, FromInsideTheSerialPortsOwnHandlerThePortOpenIsToldOnceThePortIsOpen) {
    TComFolder folder;
    TScriptedDialogs dialogs{FailTest};
    TPtyPair com, line;
    folder.Map(7, com.SlavePath());
    TTapiTestBackEnd tapi;
    tapi.AddLine({"GSM", QString::fromStdString(line.SlavePath())});
    TSioComPort port; // open on a COM port until the call takes it over
    port.SetComNumber(7);
    TSioTapiDevice device(nullptr);
    device.ComPort = &port;
    device.ShowTapiDevices = false;
    device.ShowPorts = false;
    device.SetSelectedDevice("GSM");
    int told = 0;
    bool openWhenTold = false;
    device.OnTapiPortOpen = [&](TSioCustomTapiDevice*) {
        ++told;
        openWhenTold = port.PortState() == psOpen && port.TapiCid != 0;
    };
    // The handler below shortens the window's time-out; a failed assertion must not leave it short
    // (and the port and device, made before, close with it restored).
    const auto restoreTimeout = qScopeGuard([] { WndNotifyTimeoutMs = 3000; });
    bool dialled = false;
    port.SetOnTriggerAvail([&](TSioCustomComPort*, std::uint16_t) {
        // Only the first notification dials. Later ones, such as more bytes of "RING", return at
        // once.
        if (std::exchange(dialled, true))
            return;
        // The call's port opens while this handler runs: the close it makes first is deferred
        // until the dispatch thread, which waits for this handler, has given up on it.
        WndNotifyTimeoutMs = 50;
        device.ConfigAndOpen();
    });
    port.SetOpen(true);
    com.Write(Bytes("RING\r\n"));
    // Told exactly once, and at that moment the port is open and carries the call's TapiCid.
    ASSERT_TRUE(PumpUntil([&] { return told == 1; }));
    EXPECT_TRUE(openWhenTold);
    EXPECT_EQ(port.ValidDispatcher()->DeviceName, "GSM");
    // Bytes written to the port now come out on the line's pty, not on COM7.
    port.PutString("AT\r");
    EXPECT_EQ(line.Read(3), Bytes("AT\r"));
    device.CancelCall();
    EXPECT_TRUE(PumpUntil([&] { return !port.Open(); }));
}

} // namespace
