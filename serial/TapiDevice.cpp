/*
 * Registers the program as a TAPI line application, lists the line devices it can use, opens a
 * line, and places or accepts a call on it, reporting the progress to a status display, a log and
 * the owner's handlers. The constructor registers and lists the lines and creates a hidden message
 * window. SetOpen and DialPrim open the line and start a call. TapiLineCallback checks the
 * instance against LiveDevices and Dispatch hands each line message to a DoLine handler, which
 * records replies and call states. WaitForReply and WaitForCallState pump main-thread messages
 * until those handlers set the flag they watch. The owner's events are posted to the hidden window
 * and reach the handlers later through WndProc.
 */
#include "serial/TapiDevice.h"

#include <algorithm>
#include <cstring>
#include <set>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QTimer>

#include "platform/Application.h"
#include "platform/ClockSource.h"
#include "platform/Registry.h"
#include "platform/Timer.h"
#include "serial/DeviceSelectionForm.h"
#include "serial/Exceptions.h"
#include "serial/MessageTable.h"

namespace {

// How long WaitForReply and WaitForCallState keep pumping before they give up and return 2.
constexpr std::int64_t ReplyTimeoutMs = 30000;
// After the first LINEERR_REINIT, StartTapi pumps messages this long before it tries again.
constexpr std::int64_t ReinitWaitMs = 5000;
// lineInitialize answers other than those that end the registration at once are retried this often.
constexpr int InitializeAttempts = 3;
// Truncation limits: the application name handed to tuLineInitialize, and the number handed to
// tuLineMakeCall.
constexpr int MaxAppNameLength = 255;
constexpr int MaxNumberLength = 255;
// Masks passed to tuLineSetStatusMessages when a line opens, for line and address state messages.
constexpr DWORD AllLineStates = 0x1FFFFFF;
constexpr DWORD AllAddressStates = 0x1FF;
// Longest time a single PumpMessages call waits for an event when none comes.
constexpr int PumpSliceMs = 10;

// Indexed by dialing_: a line opened to wait for calls (false, 0) asks for owner privilege, and
// one opened to dial asks for none.
constexpr DWORD LinePrivileges[2] = {LINECALLPRIVILEGE_OWNER, LINECALLPRIVILEGE_NONE}; // by Dialing
// Indexed by enableVoice_; an offered call is accepted only when its media mode shares a bit with
// the entry.
constexpr DWORD AcceptedMedia[2] = {0x32, 0x3A};                                       // by EnableVoice
// Indexed by DialPrim's passThrough argument: false dials a voice bearer, true a pass-through one.
constexpr DWORD BearerModes[2] = {LINEBEARERMODE_VOICE, LINEBEARERMODE_PASSTHROUGH};   // by pass-through

// Devices alive now: the callback's instance is looked up here before it is used.
std::set<const TSioCustomTapiDevice*>& LiveDevices() {
    // The constructor inserts the device and the destructor erases it, so a callback that arrives
    // after destruction finds no entry and is dropped.
    static std::set<const TSioCustomTapiDevice*> devices;
    return devices;
}

// Runs the main thread's messages for a moment: returns when some were handled, at the latest
// after one slice.
void PumpMessages() {
    // Without a Qt application there is nothing to pump, and the call returns at once.
    if (!QCoreApplication::instance())
        return;
    // The single-shot timer posts an event after the slice, so WaitForMoreEvents cannot block
    // longer than PumpSliceMs when nothing else arrives.
    QTimer wake;
    wake.setSingleShot(true);
    wake.start(PumpSliceMs);
    const QEventLoop::ProcessEventsFlags flags = QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents;
    if (Application)
        Application->ProcessMessages(flags);
    else
        QCoreApplication::processEvents(flags);
}

// True once the application has been told to quit; every deadline counts as passed from then on.
bool ProgramEnding() {
    return Application && Application->Terminated();
}

// The waits' clock: started now, on the monotonic clock.
class TDeadline {
public:
    explicit TDeadline(std::int64_t ms) : end_(MonotonicMs() + ms) {}
    // Program termination also counts as the end, so no wait keeps going during shutdown.
    bool Passed() const { return MonotonicMs() >= end_ || ProgramEnding(); }

private:
    std::int64_t end_;
};

// Sets a flag for a scope.
class TGuardFlag {
public:
    // Used as a reentrancy guard around starting, stopping and the two waits. It clears the flag
    // on every exit, including exceptions; callers return early while their flag is already set,
    // so it is never cleared from under an outer scope.
    explicit TGuardFlag(bool& flag) : flag_(flag) { flag_ = true; }
    ~TGuardFlag() { flag_ = false; }
    TGuardFlag(const TGuardFlag&) = delete;
    TGuardFlag& operator=(const TGuardFlag&) = delete;

private:
    bool& flag_;
};

// The program's path without its extension, for example /opt/app/tool.bin becomes /opt/app/tool,
// cut to 255 characters before it is converted to the local 8-bit encoding.
std::string ApplicationName() {
    if (!QCoreApplication::instance())
        return {};
    const QFileInfo program(QCoreApplication::applicationFilePath());
    const QString name = program.path() + QLatin1Char('/') + program.completeBaseName();
    return name.left(MaxAppNameLength).toLocal8Bit().toStdString();
}

std::string LineName(const TLineDevCaps& caps) {
    return TapiText(caps, caps.dwLineNameSize, caps.dwLineNameOffset);
}

// The party texts of the call information: the number when the flags say it is there, else the
// reason it is not, else what is stored.
std::string PartyText(const TCallInfo* info, DWORD TCallInfo::*flagsField, DWORD TCallInfo::*sizeField,
                      DWORD TCallInfo::*offsetField, bool number) {
    // With no call information every party text is empty. Name lookups pass number false, so the
    // address flag alone sends them to the stored text and not to the number.
    if (!info)
        return {};
    const DWORD flags = info->*flagsField, size = info->*sizeField, offset = info->*offsetField;
    if (number && (flags & LINECALLPARTYID_ADDRESS))
        return TapiText(*info, size, offset);
    if (flags & LINECALLPARTYID_BLOCKED)
        return ErrorMsg(-13937);
    if (flags & LINECALLPARTYID_OUTOFAREA)
        return ErrorMsg(-13938);
    if (flags & LINECALLPARTYID_UNKNOWN)
        return "Unknown";
    if (flags & LINECALLPARTYID_UNAVAIL)
        return "Unavailable";
    return TapiText(*info, size, offset);
}

std::string Trimmed(const std::string& text) {
    // Whitespace is cut from both ends, for example "  555 \r\n" gives "555"; text that is all
    // whitespace gives an empty string.
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

} // namespace

// "$" followed by the process id as 8 uppercase hex digits, for example process 4660 gives
// "$00001234".
std::string TapiRegistryValueName() {
    const QString pid = QStringLiteral("%1").arg(QCoreApplication::applicationPid(), 8, 16, QLatin1Char('0'));
    return "$" + pid.toUpper().toStdString();
}

// ---- Construction

TSioCustomTapiDevice::TSioCustomTapiDevice(const void* owner) : TSioBaseComponent(owner) {
    // The device is entered as live before anything can hand it to the callback as instance data.
    LiveDevices().insert(this);
    SetStatusDisplay(SearchStatusDisplay(owner));
    SetTapiLog(SearchTapiLog(owner));
    StartTapi();
    EnumLineDevices();
    // WndProc runs inside Guarded; the result stays 0 unless WndProc returns a value.
    tapiWnd_ = std::make_unique<TMessageWindow>([this](unsigned message, WPARAM wParam, LPARAM lParam) {
        LRESULT result = 0;
        Guarded([&] { result = WndProc(message, wParam, lParam); });
        return result;
    });
    RegisterTapiDeviceWindow(tapiWnd_->Handle());
}

TSioCustomTapiDevice::~TSioCustomTapiDevice() {
    // Marks the component as being destroyed before the wave devices, the line and the
    // registration are released.
    SetComponentState(csDestroying, true);
    CloseWaveDevices();
    // Errors from closing and from unregistering are swallowed, so the destructor always reaches
    // the detaching and the LiveDevices removal below.
    try {
        SetOpen(false);
    } catch (...) {
    }
    try {
        StopTapi();
    } catch (...) {
    }
    dialTimer_.reset();
    // Detaching clears the display's and the log's back-pointers to this device.
    SetStatusDisplay(nullptr);
    SetTapiLog(nullptr);
    if (tapiWnd_)
        UnregisterTapiDeviceWindow(tapiWnd_->Handle());
    // Removed last: from here on the callback ignores any message that carries this instance.
    LiveDevices().erase(this);
}

HWND TSioCustomTapiDevice::TapiWnd() const {
    return tapiWnd_ ? tapiWnd_->Handle() : 0;
}

TVarString& TSioCustomTapiDevice::VarStringBuf() {
    // Each call zeroes the whole shared buffer and sets dwTotalSize, the size TAPI reads for this
    // variable-size structure, so a reference obtained earlier is cleared as well.
    std::memset(varStringBuf_, 0, sizeof varStringBuf_);
    auto* buffer = reinterpret_cast<TVarString*>(varStringBuf_);
    buffer->dwTotalSize = sizeof varStringBuf_;
    return *buffer;
}

// ---- Properties

void TSioCustomTapiDevice::SetSelectedDevice(const std::string& name) {
    selectedDevice_ = name;
    // With voice enabled, every newly named device is checked for voice capability.
    if (enableVoice_)
        CheckVoiceCapable();
}

void TSioCustomTapiDevice::SetStatusDisplay(TSioAbstractTapiStatus* display) {
    // The link is kept one-to-one: the old display loses its TapiDevice and the new one points
    // here. Setting the same display again does nothing.
    if (display == statusDisplay_)
        return;
    if (statusDisplay_)
        statusDisplay_->TapiDevice = nullptr;
    statusDisplay_ = display;
    if (display)
        display->TapiDevice = this;
}

void TSioCustomTapiDevice::SetTapiLog(TSioTapiLog* log) {
    // Same one-to-one back-link as the status display, for the log.
    if (log == tapiLog_)
        return;
    if (tapiLog_)
        tapiLog_->TapiDevice = nullptr;
    tapiLog_ = log;
    if (log)
        log->TapiDevice = this;
}

void TSioCustomTapiDevice::SetEnableVoice(bool value) {
    enableVoice_ = value;
    // Only checks when a device is already named; otherwise SetSelectedDevice checks it later.
    if (value && !selectedDevice_.empty())
        CheckVoiceCapable();
}

void TSioCustomTapiDevice::SetFilterUnsupportedDevices(bool value) {
    filterUnsupportedDevices_ = value;
}

void TSioCustomTapiDevice::CheckError(LONG result) const {
    // The two library codes pass through unchanged. Every other TAPI result is mapped by
    // TapiErrorToCode and negated before CheckException turns it into an exception.
    if (result == ecTapiLoadFail || result == ecTapiGetAddrFail)
        CheckException(this, result);
    else
        CheckException(this, -TapiErrorToCode(result));
}

// ---- Registration

bool TSioCustomTapiDevice::StartTapi() {
    // Already registered: nothing to do.
    if (lineApp_ != 0)
        return true;
    // A reentrant start, for example one reached from messages pumped during the reinit wait,
    // returns false without registering.
    if (startingTapi_)
        return false;
    TGuardFlag starting(startingTapi_);
    try {
        // Stale values are swept before this process registers and writes its own.
        SweepRegistry();
        const std::string appName = ApplicationName();
        bool reinitWaited = false;
        for (int attempt = 1;; ++attempt) {
            HLINEAPP app = 0;
            // tuLineInitialize fills numDevices_; deviceCount_ takes it only while nothing has set
            // a count yet.
            const LONG result = tuLineInitialize(app, 0, TapiLineCallback, appName.c_str(), numDevices_);
            if (deviceCount_ == 0)
                deviceCount_ = std::int32_t(numDevices_);
            if (result == 0) {
                lineApp_ = app;
                break;
            }
            // The first REINIT waits and tries again, and that retry counts as an attempt. A
            // second REINIT is final. Other answers not listed below are retried up to attempt 3,
            // where CheckError raises the error and the catch turns it into false.
            if (result == LINEERR_REINIT && !reinitWaited) {
                reinitWaited = true;
                const TDeadline deadline(ReinitWaitMs);
                while (!deadline.Passed())
                    PumpMessages();
                continue;
            }
            const bool final = result == LINEERR_REINIT || result == LINEERR_LINEMAPPERFAILED ||
                               result == LINEERR_NODEVICE || result == LINEERR_NODRIVER ||
                               result == LINEERR_NOMEM || result == LINEERR_NOTOWNER ||
                               result == LINEERR_OPERATIONFAILED || attempt >= InitializeAttempts;
            if (final)
                CheckError(result);
        }
        // The registry value is written only after a successful registration; handles from a
        // previous registration are cleared.
        WriteRegistryValue();
        lineHandle_ = 0;
        callHandle_ = 0;
        return true;
    } catch (...) {
        return false;
    }
}

// Every value of the key goes: values of processes that ended are never cleaned up otherwise. Their
// line applications were the other processes' own and ended with them.
void TSioCustomTapiDevice::SweepRegistry() {
    TRegistry registry;
    // The key is created if missing; if it cannot be opened, nothing is swept.
    if (!registry.OpenKey(QString::fromLatin1(TapiRegistryKey), true))
        return;
    for (const QString& name : registry.GetValueNames())
        registry.DeleteValue(name);
}

void TSioCustomTapiDevice::WriteRegistryValue() {
    TRegistry registry;
    if (registry.OpenKey(QString::fromLatin1(TapiRegistryKey), true))
        registry.WriteString(QString::fromLatin1(TapiRegistryValueName()), QString::number(lineApp_));
}

bool TSioCustomTapiDevice::StopTapi() {
    if (lineApp_ == 0)
        return true;
    // A reentrant stop while one is already running returns false.
    if (stoppingTapi_)
        return false;
    TGuardFlag stopping(stoppingTapi_);
    // The call and line are released before shutdown, with redialing turned off.
    HangupCall(true);
    // If the shutdown fails, the exception leaves the registry value and lineApp_ as they were.
    CheckError(tuLineShutdown(lineApp_));
    TRegistry registry;
    // Opens without creating, since the key is needed only to delete the value.
    if (registry.OpenKey(QString::fromLatin1(TapiRegistryKey), false))
        registry.DeleteValue(QString::fromLatin1(TapiRegistryValueName()));
    lineApp_ = 0;
    return true;
}

// ---- Lines

bool TSioCustomTapiDevice::Supported(const TLineDevCaps& caps, DWORD deviceId) {
    // A line must be able to make calls. A data modem line always qualifies; an automated-voice
    // line qualifies only when a wave device belongs to it.
    if (!(caps.dwLineFeatures & LINEFEATURE_MAKECALL))
        return false;
    if (caps.dwMediaModes & LINEMEDIAMODE_DATAMODEM)
        return true;
    return (caps.dwMediaModes & LINEMEDIAMODE_AUTOMATEDVOICE) &&
           LineHasWaveDevice(lineApp_, deviceId, apiVersion_);
}

void TSioCustomTapiDevice::EnumLineDevices() {
    StartTapi();
    tapiDevices_.clear();
    for (DWORD id = 0; id < numDevices_; ++id) {
        // A line whose API version cannot be negotiated is skipped.
        if (tuLineNegotiateApiVersion(lineApp_, id, TapiApiVersion14, TapiApiVersion14, apiVersion_,
                                      lineExt_) != 0)
            continue;
        TLineDevCaps* fetched = nullptr;
        const LONG result = tuLineGetDevCapsDyn(lineApp_, id, apiVersion_, 0, fetched);
        const TTapiBuffer<TLineDevCaps> caps(fetched);
        // A failed capabilities query ends the listing.
        if (result != 0 || !caps)
            break; // the lines after it are not listed
        if (!filterUnsupportedDevices_ || Supported(*caps, id))
            tapiDevices_.push_back(LineName(*caps));
    }
    // deviceCount_ becomes the number of listed lines, not numDevices_: with 4 lines and one
    // filtered out it is 3.
    deviceCount_ = std::int32_t(tapiDevices_.size());
}

std::int32_t TSioCustomTapiDevice::DeviceIDFromName(const std::string& name) {
    StartTapi();
    // An empty name is never searched for, and gives -1.
    if (name.empty())
        return -1;
    for (DWORD id = 0; id < numDevices_; ++id) {
        if (tuLineNegotiateApiVersion(lineApp_, id, TapiApiVersion14, TapiApiVersion14, apiVersion_,
                                      lineExt_) != 0)
            continue;
        TLineDevCaps* fetched = nullptr;
        const LONG result = tuLineGetDevCapsDyn(lineApp_, id, apiVersion_, 0, fetched);
        const TTapiBuffer<TLineDevCaps> caps(fetched);
        // Unlike the listing, a failed capabilities query raises here. When several lines share a
        // name, the first one found wins.
        CheckError(result);
        if (!caps)
            return -1;
        if (LineName(*caps) == name)
            return std::int32_t(id);
    }
    return -1;
}

std::int32_t TSioCustomTapiDevice::GetSelectedLine() {
    selectedLine_ = DeviceIDFromName(selectedDevice_);
    if (selectedLine_ != -1)
        return selectedLine_;
    // Order of choice: the named line, then the only listed line when none is named, then the
    // dialog.
    if (selectedDevice_.empty() && tapiDevices_.size() == 1) {
        // The only listed line; its identifier need not be 0 when the filter passed others over.
        selectedLine_ = DeviceIDFromName(tapiDevices_.front());
        if (selectedLine_ != -1) {
            selectedDevice_ = tapiDevices_.front();
            return selectedLine_;
        }
    }
    // When both device kinds are hidden, no dialog is shown, and the error is the same as when the
    // dialog is cancelled.
    if (!ShowPorts && !ShowTapiDevices)
        CheckException(this, -13930);
    // The dialog always offers unfiltered TAPI devices only, whatever the component's own filter
    // setting is.
    TDeviceSelectionForm dialog(OwnerWindow(Owner()));
    dialog.ShowTapiDevices = true;
    dialog.ShowPorts = false;
    dialog.FilterUnsupportedDevices = false;
    dialog.EnableVoice = enableVoice_;
    dialog.DeviceName = selectedDevice_;
    if (dialog.ShowModal() != mrOk)
        CheckException(this, -13930);
    selectedDevice_ = dialog.DeviceName;
    // The chosen name is looked up again, and the result can be -1 if the lookup finds no line
    // with that name.
    selectedLine_ = DeviceIDFromName(selectedDevice_);
    return selectedLine_;
}

// ---- Line and call

void TSioCustomTapiDevice::SetOpen(bool value) {
    StartTapi();
    const DWORD mediaMode = enableVoice_ ? LINEMEDIAMODE_AUTOMATEDVOICE : LINEMEDIAMODE_DATAMODEM;
    // The line is resolved on every open request, even when the line is already open, so the
    // dialog can appear here.
    if (value)
        selectedLine_ = GetSelectedLine();
    if (value == open_)
        return;
    if (!value) {
        // Closing goes through HangupCall(false), which leaves redialing allowed.
        HangupCall(false);
        return;
    }
    failReported_ = false;
    // The instance data is this, which the callback checks against LiveDevices. The privilege
    // depends on dialing_.
    CheckError(tuLineOpen(lineApp_, DWORD(selectedLine_), lineHandle_, apiVersion_, 0,
                          reinterpret_cast<DWORD_PTR>(this), LinePrivileges[dialing_], mediaMode, nullptr));
    // lineOpened_ is set before the status-message request, so if that request throws, a hangup
    // still closes the line.
    lineOpened_ = true;
    lineUsed_ = true;
    CheckError(tuLineSetStatusMessages(lineHandle_, AllLineStates, AllAddressStates));
    open_ = true;
    // Call start is logged on every open for waiting, but only on the first attempt when dialing.
    if (attempt_ == 1 || !dialing_)
        TapiLogging(ltapiCallStart);
}

void TSioCustomTapiDevice::ConfigAndOpen() {
    // Runs close, open under a wait cursor, close, and then a pass-through dial. The close just
    // before DialPrim is needed because DialPrim does nothing while lineOpened_ is set.
    AssureTapiReady();
    StartTapi();
    dialing_ = false;
    // In pass-through mode TapiStatus reports nothing and CallEnded reports no end.
    passThroughMode_ = true;
    SetOpen(false);
    {
        const TWaitCursor cursor;
        SetOpen(true);
    }
    SetOpen(false);
    DialPrim(true);
}

void TSioCustomTapiDevice::CancelCall() {
    StopWaveFile();
    TapiLogging(ltapiCancel);
    // abortRetry true ends any pending redial.
    HangupCall(true);
    waitingForCall_ = false;
}

void TSioCustomTapiDevice::DialPrim(bool passThrough) {
    // While a line is open the call does nothing and reports no error.
    if (lineOpened_)
        return;
    StartTapi();
    dialing_ = true;
    SetOpen(true);
    TLineCallParams params{};
    params.dwTotalSize = sizeof params;
    params.dwBearerMode = BearerModes[passThrough];
    params.dwMediaMode = enableVoice_ ? LINEMEDIAMODE_AUTOMATEDVOICE : LINEMEDIAMODE_DATAMODEM;
    params.dwCallParamFlags = LINECALLPARAMFLAGS_IDLE;
    params.dwAddressMode = LINEADDRESSMODE_ADDRESSID;
    params.dwAddressID = 0;
    failReported_ = false;
    TapiLogging(ltapiDial);
    const std::string number = Number.substr(0, MaxNumberLength);
    // tuLineMakeCall returns a request identifier; WaitForReply waits for the LINE_REPLY that
    // carries it.
    LONG result = WaitForReply(tuLineMakeCall(lineHandle_, callHandle_, number.c_str(), 0, &params));
    if (result == 2)
        result = LINEERR_CALLUNAVAIL; // never answered: the call is given up, not left hanging
    // 0, and 1 (a nested wait, or a line closed while waiting), both count as success.
    if (result >= 0)
        return;
    failureCode_ = result;
    TapiLogging(ltapiDialFail);
    redial_ = false;
    HangupCall(true);
    waitingForCall_ = false;
    // Without an OnTapiFail handler the failure is raised. With one, it is posted as teFail and
    // reported once through TapiFail.
    if (!OnTapiFail)
        CheckException(this, -13805);
    PostTapiEvent(teFail);
}

LONG TSioCustomTapiDevice::WaitForReply(LONG request) {
    // Returns 1 when a wait is already running, for example an accept issued from a handler while
    // DialPrim waits. The outer wait goes on waiting for its own request.
    if (waitingReply_)
        return 1;
    // A zero or negative value is the request call's own result and is returned without waiting.
    if (request <= 0)
        return request;
    TGuardFlag waiting(waitingReply_);
    // Set before pumping so that DoLineReply ignores replies to other requests.
    requestedID_ = request;
    replyReceived_ = false;
    const TDeadline deadline(ReplyTimeoutMs);
    while (!replyReceived_) {
        if (!lineOpened_)
            return 1;
        if (deadline.Passed())
            return 2;
        PumpMessages();
    }
    return replyResult_;
}

bool TSioCustomTapiDevice::WaitUntil(const std::function<bool()>& done, std::int64_t timeoutMs) {
    // Returns true once done() holds, and false on timeout or program end.
    const TDeadline deadline(timeoutMs);
    while (!done()) {
        if (deadline.Passed())
            return false;
        PumpMessages();
    }
    return true;
}

LONG TSioCustomTapiDevice::WaitForCallState(DWORD state) {
    // A nested call returns 1 at once, without clearing the outer wait's flag.
    if (waitingCallState_)
        return 1;
    callStateReceived_ = false;
    TGuardFlag waiting(waitingCallState_);
    // A state that is already current counts at once. State 0 waits for the next call-state
    // message, whatever it is.
    if (state != 0 && callState_ == state)
        return 0;
    const TDeadline deadline(ReplyTimeoutMs);
    for (;;) {
        if (callStateReceived_ && (state == 0 || callState_ == state))
            return 0;
        if (!lineOpened_)
            return 1;
        if (deadline.Passed())
            return 2;
        PumpMessages();
    }
}

bool TSioCustomTapiDevice::HangupCall(bool abortRetry) {
    // Taken before any reset, so CallEnded knows whether the call had connected.
    const bool hadConnected = callConnected_;
    // Reentry from handlers that run while the line is being released is ignored.
    if (hangingUp_)
        return true;
    // With no line open there is nothing to release: the end is reported (only if a line was ever
    // used) and every field is reset directly.
    if (!lineOpened_) {
        CallEnded(abortRetry, hadConnected, lineUsed_);
        hangingUp_ = false;
        lineOpened_ = false;
        open_ = false;
        callConnected_ = false;
        failReported_ = false;
        lineHandle_ = 0;
        callHandle_ = 0;
        return true;
    }
    hangingUp_ = true;
    // If the release throws, FinishHangup still runs, its own errors are swallowed, and the
    // original exception propagates.
    try {
        ReleaseLine();
    } catch (...) {
        try {
            FinishHangup(abortRetry, hadConnected);
        } catch (...) {
        }
        throw;
    }
    FinishHangup(abortRetry, hadConnected);
    return true;
}

// Closes the port, drops and frees the call, closes the line.
void TSioCustomTapiDevice::ReleaseLine() {
    // The port is closed before the call is dropped and the line closed.
    const bool portWasOpen = CloseTapiPort();
    if (callHandle_ != 0) {
        // A call that is not idle is dropped, then waited for until idle; each wait is bounded by
        // ReplyTimeoutMs.
        if (GetTapiState() != tsIdle) {
            WaitForReply(tuLineDrop(callHandle_, nullptr, 0));
            WaitForCallState(LINECALLSTATE_IDLE);
        }
        tuLineDeallocateCall(callHandle_);
    }
    if (lineHandle_ != 0)
        tuLineClose(lineHandle_);
    callHandle_ = 0;
    lineHandle_ = 0;
    open_ = false;
    callConnected_ = false;
    lineOpened_ = false;
    // tePortClose is posted only when a port was actually open.
    if (portWasOpen)
        PostTapiEvent(tePortClose);
    TapiLogging(ltapiDrop);
}

void TSioCustomTapiDevice::FinishHangup(bool abortRetry, bool hadConnected) {
    // The destructor clears both flags even if CallEnded throws, so later hangups are not ignored
    // by the hangingUp_ check.
    const struct TClear {
        TSioCustomTapiDevice& self;
        ~TClear() {
            self.hangingUp_ = false;
            self.lineOpened_ = false;
        }
    } clear{*this};
    CallEnded(abortRetry, hadConnected, true);
}

void TSioCustomTapiDevice::CallEnded(bool abortRetry, bool hadConnected, bool report) {
    if (abortRetry)
        redial_ = false;
    // While redialing is allowed and attempt_ is below MaxAttempts, the dial timer is armed and
    // the end is not reported.
    if (redial_ && attempt_ < MaxAttempts) {
        CreateDialTimer();
        return;
    }
    redial_ = false;
    // Pass-through calls and unreported ends stop here. Otherwise the final status is shown and
    // the end is logged; a call that never connected also posts teFail.
    if (passThroughMode_ || !report)
        return;
    TapiStatus(false, true, 0, 0, 0, 0, 0);
    TapiLogging(ltapiCallFinish);
    if (!hadConnected) {
        TapiLogging(ltapiDialFail);
        PostTapiEvent(teFail);
    }
}

TTapiState TSioCustomTapiDevice::GetTapiState() {
    // With no call the state is idle. A failed query gives tsUnknown.
    if (callHandle_ == 0)
        return tsIdle;
    TCallStatus* fetched = nullptr;
    const LONG result = tuLineGetCallStatusDyn(callHandle_, fetched);
    const TTapiBuffer<TCallStatus> status(fetched);
    if (result != 0 || !status)
        return tsUnknown;
    // Only a single-bit state maps to a value: state 4 is bit 2, which gives TTapiState(2).
    // Combined bits, or bits at tsUnknown or above, give tsUnknown.
    for (int bit = 0; bit < int(tsUnknown); ++bit)
        if (status->dwCallState == (DWORD(1) << bit))
            return TTapiState(bit);
    return tsUnknown;
}

std::int32_t TSioCustomTapiDevice::CidFromTapiDevice() {
    TVarString& id = VarStringBuf();
    // Asks for the call's comm/datamodem identifier in the shared buffer; on failure the result is
    // -1.
    if (tuLineGetID(lineHandle_, 0, callHandle_, LINECALLSELECT_CALL, id, "comm/datamodem") != 0)
        return -1;
    // The string must hold at least 4 bytes, and its offset must leave 4 bytes inside the buffer;
    // otherwise -1.
    if (id.dwStringSize < sizeof(std::int32_t) || id.dwStringOffset > id.dwTotalSize - sizeof(std::int32_t))
        return -1;
    std::int32_t handle = 0;
    std::memcpy(&handle, varStringBuf_ + id.dwStringOffset, sizeof handle);
    return handle;
}

void TSioCustomTapiDevice::UpdateCallInfo(HCALL call) {
    // The old information is dropped first, so after a failed query the party getters return empty
    // texts.
    callInfo_.reset();
    TCallInfo* fetched = nullptr;
    const LONG result = tuLineGetCallInfoDyn(call, fetched);
    TTapiBuffer<TCallInfo> info(fetched);
    if (result == 0)
        callInfo_ = std::move(info);
}

void TSioCustomTapiDevice::CopyCallInfo(TCallInfo*& out) const {
    // Null when there is no information. Otherwise the caller owns a malloc'd copy of dwTotalSize
    // bytes and must release it with free.
    out = nullptr;
    if (!callInfo_)
        return;
    out = static_cast<TCallInfo*>(std::malloc(callInfo_->dwTotalSize));
    if (!out)
        throw std::bad_alloc();
    std::memcpy(out, callInfo_.get(), callInfo_->dwTotalSize);
}

std::string TSioCustomTapiDevice::GetCallerID() const {
    // The caller's number comes from the address when flagged; the name getter below shares the
    // same flags but never takes the address branch.
    return PartyText(callInfo_.get(), &TCallInfo::dwCallerIDFlags, &TCallInfo::dwCallerIDSize,
                     &TCallInfo::dwCallerIDOffset, true);
}

std::string TSioCustomTapiDevice::GetCallerIDName() const {
    return PartyText(callInfo_.get(), &TCallInfo::dwCallerIDFlags, &TCallInfo::dwCallerIDNameSize,
                     &TCallInfo::dwCallerIDNameOffset, false);
}

std::string TSioCustomTapiDevice::GetCalledID() const {
    // Called party number, under the called-ID flags.
    return PartyText(callInfo_.get(), &TCallInfo::dwCalledIDFlags, &TCallInfo::dwCalledIDSize,
                     &TCallInfo::dwCalledIDOffset, true);
}

std::string TSioCustomTapiDevice::GetCalledIDName() const {
    return PartyText(callInfo_.get(), &TCallInfo::dwCalledIDFlags, &TCallInfo::dwCalledIDNameSize,
                     &TCallInfo::dwCalledIDNameOffset, false);
}

// ---- The line callback

void TapiLineCallback(DWORD device, DWORD message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR param2,
                      DWORD_PTR param3) {
    Guarded([&] {
        // LINE_CREATE goes to BroadcastTapiNewLine before the instance check; when the instance is
        // live, it also reaches DoLineCreate through Dispatch.
        if (message == LINE_CREATE)
            BroadcastTapiNewLine(DWORD(param1));
        auto* self = reinterpret_cast<TSioCustomTapiDevice*>(instance);
        // A null or destroyed instance drops the message.
        if (!self || !LiveDevices().count(self))
            return;
        self->Dispatch(device, message, DWORD(param1), DWORD(param2), DWORD(param3));
    });
}

void TSioCustomTapiDevice::Dispatch(DWORD device, DWORD message, DWORD param1, DWORD param2, DWORD param3) {
    using Handler = void (TSioCustomTapiDevice::*)(std::int32_t, std::int32_t, std::int32_t, std::int32_t);
    // Every known message maps to one handler. Unknown messages are ignored, and all parameters
    // are narrowed to int32.
    Handler handler = nullptr;
    switch (message) {
    case LINE_CALLINFO:
        handler = &TSioCustomTapiDevice::DoLineCallInfo;
        break;
    case LINE_CALLSTATE:
        handler = &TSioCustomTapiDevice::DoLineCallState;
        break;
    case LINE_CLOSE:
        handler = &TSioCustomTapiDevice::DoLineClose;
        break;
    case LINE_GENERATE:
        handler = &TSioCustomTapiDevice::DoLineGenerate;
        break;
    case LINE_LINEDEVSTATE:
        handler = &TSioCustomTapiDevice::DoLineDevState;
        break;
    case LINE_MONITORDIGITS:
        handler = &TSioCustomTapiDevice::DoLineMonitorDigits;
        break;
    case LINE_MONITORMEDIA:
        handler = &TSioCustomTapiDevice::DoLineMonitorMedia;
        break;
    case LINE_MONITORTONE:
        handler = &TSioCustomTapiDevice::DoLineMonitorTone;
        break;
    case LINE_REPLY:
        handler = &TSioCustomTapiDevice::DoLineReply;
        break;
    case LINE_REQUEST:
        handler = &TSioCustomTapiDevice::DoLineRequest;
        break;
    case LINE_CREATE:
        handler = &TSioCustomTapiDevice::DoLineCreate;
        break;
    default:
        return;
    }
    (this->*handler)(std::int32_t(device), std::int32_t(param1), std::int32_t(param2), std::int32_t(param3));
}

void TSioCustomTapiDevice::DoLineCallInfo(std::int32_t device, std::int32_t p1, std::int32_t p2,
                                          std::int32_t p3) {
    // For call messages the device argument carries the call handle. p1 holds the flags of what
    // changed, and caller ID is reported only when its flag is set.
    UpdateCallInfo(HCALL(device));
    if (DWORD(p1) & LINECALLINFOSTATE_CALLERID)
        TapiCallerID(Trimmed(GetCallerID()), Trimmed(GetCallerIDName()));
    TapiStatus(false, false, device, LINE_CALLINFO, p1, p2, p3);
}

void TSioCustomTapiDevice::DoLineCallState(std::int32_t device, std::int32_t p1, std::int32_t p2,
                                           std::int32_t p3) {
    const HCALL call = HCALL(device);
    const DWORD state = DWORD(p1);
    // Recorded before the switch so that a pending WaitForCallState sees the state.
    callState_ = state;
    callStateReceived_ = true;
    const auto status = [&](bool first, bool last) {
        TapiStatus(first, last, device, LINE_CALLSTATE, p1, p2, p3);
    };
    switch (state) {
    case LINECALLSTATE_IDLE:
        status(false, false);
        // Idle hangs up without abortRetry, so a pending redial can still be scheduled.
        HangupCall(false);
        break;
    case LINECALLSTATE_OFFERING:
        UpdateCallInfo(call);
        // An offered call without call information raises -13934.
        if (!callInfo_)
            CheckException(this, -13934);
        // Calls in other media modes are ignored and callHandle_ keeps its value.
        if (callInfo_->dwMediaMode & AcceptedMedia[enableVoice_]) {
            callHandle_ = call;
            status(true, false);
            WaitForReply(tuLineAccept(call, nullptr, 0));
            TapiLogging(ltapiAccept);
        }
        break;
    case LINECALLSTATE_DIALTONE:
        status(true, false);
        break;
    case LINECALLSTATE_BUSY:
        TapiLogging(ltapiBusy);
        status(false, false);
        HangupCall(false);
        break;
    case LINECALLSTATE_SPECIALINFO:
        status(false, false);
        HangupCall(false);
        break;
    case LINECALLSTATE_CONNECTED:
        // Repeated CONNECTED messages are ignored after the first.
        if (callConnected_)
            break;
        UpdateCallInfo(call);
        callConnected_ = true;
        FreeDialTimer();
        redial_ = false;
        // Voice calls get DTMF monitoring; data calls get the port.
        if (enableVoice_)
            MonitorDTMF(call, LINEDIGITMODE_DTMF);
        else
            OpenTapiPort();
        status(false, true);
        PostTapiEvent(teConnect);
        TapiLogging(ltapiConnect);
        break;
    case LINECALLSTATE_DISCONNECTED:
        // p2 is the disconnect mode; it is kept as failureCode_.
        failureCode_ = p2;
        status(false, false);
        if (DWORD(p2) == LINEDISCONNECTMODE_BUSY)
            TapiLogging(ltapiBusy);
        HangupCall(false);
        break;
    default: // ACCEPTED, DIALING, RINGBACK, PROCEEDING, ONHOLD and the rest
        status(false, false);
        break;
    }
}

void TSioCustomTapiDevice::DoLineClose(std::int32_t, std::int32_t, std::int32_t, std::int32_t) {
    // The handles are zeroed first because TAPI has closed the line, so ReleaseLine skips the drop
    // and the close.
    lineHandle_ = 0;
    callHandle_ = 0;
    HangupCall(true);
}

void TSioCustomTapiDevice::DoLineCreate(std::int32_t, std::int32_t p1, std::int32_t, std::int32_t) {
    const DWORD newId = DWORD(p1);
    // For example, with numDevices_ 3 and a new id of 3, the count becomes 4 and the listing
    // covers ids 0 to 3. EnumLineDevices then resets deviceCount_ to the listed count.
    if (DWORD(deviceCount_) <= newId)
        deviceCount_ = std::int32_t(newId + 1);
    // The registration's count grows too, so that the new line is looked at.
    numDevices_ = std::max(numDevices_, newId + 1);
    EnumLineDevices();
}

void TSioCustomTapiDevice::DoLineDevState(std::int32_t device, std::int32_t p1, std::int32_t p2,
                                          std::int32_t p3) {
    switch (DWORD(p1)) {
    case LINEDEVSTATE_RINGING:
        TapiStatus(false, false, device, LINE_LINEDEVSTATE, p1, p2, p3);
        // p3 is the ring count. The call is answered once the count reaches AnswerOnRing, and only
        // after an offered call was accepted.
        if (p3 >= AnswerOnRing && callHandle_ != 0) { // a call was offered and taken
            WaitForReply(tuLineAnswer(callHandle_, nullptr, 0));
            TapiLogging(ltapiAnswer);
        }
        break;
    case LINEDEVSTATE_OUTOFSERVICE:
    case LINEDEVSTATE_DISCONNECTED:
    case LINEDEVSTATE_MAINTENANCE:
        HangupCall(true);
        break;
    case LINEDEVSTATE_REINIT:
        // p2 0 means full reinitialization, so the registration is stopped. Otherwise p2 names the
        // message being re-sent and p3 its parameter, which is handled again.
        if (p2 == 0)
            StopTapi();
        else if (DWORD(p2) == LINE_LINEDEVSTATE)
            DoLineDevState(device, p3, 0, 0);
        else if (DWORD(p2) == LINE_CREATE)
            DoLineCreate(device, p3, 0, 0);
        break;
    default:
        break;
    }
}

void TSioCustomTapiDevice::DoLineGenerate(std::int32_t, std::int32_t, std::int32_t, std::int32_t) {}

void TSioCustomTapiDevice::DoLineMonitorDigits(std::int32_t, std::int32_t p1, std::int32_t, std::int32_t) {
    // The digit is in p1's low byte.
    TapiDTMF(char(p1 & 0xFF), 0);
    TapiLogging(ltapiReceivedDigit);
}

void TSioCustomTapiDevice::DoLineMonitorMedia(std::int32_t device, std::int32_t p1, std::int32_t p2,
                                              std::int32_t p3) {
    TapiStatus(false, false, device, LINE_MONITORMEDIA, p1, p2, p3);
}

void TSioCustomTapiDevice::DoLineMonitorTone(std::int32_t device, std::int32_t p1, std::int32_t p2,
                                             std::int32_t p3) {
    TapiStatus(false, false, device, LINE_MONITORTONE, p1, p2, p3);
}

void TSioCustomTapiDevice::DoLineReply(std::int32_t, std::int32_t p1, std::int32_t p2, std::int32_t) {
    // p1 is the request identifier and p2 its result; replies to other requests are ignored.
    if (p1 != requestedID_)
        return;
    replyReceived_ = true;
    replyResult_ = p2;
}

void TSioCustomTapiDevice::DoLineRequest(std::int32_t device, std::int32_t p1, std::int32_t p2,
                                         std::int32_t p3) {
    TapiStatus(false, false, device, LINE_REQUEST, p1, p2, p3);
}

// ---- Reports

void TSioCustomTapiDevice::TapiStatus(bool first, bool last, std::int32_t device, std::int32_t message,
                                      std::int32_t param1, std::int32_t param2, std::int32_t param3) {
    // Pass-through mode reports nothing.
    if (passThroughMode_)
        return;
    if (statusDisplay_)
        statusDisplay_->UpdateDisplay(first, last, std::uint32_t(device), std::uint32_t(message),
                                      std::uint32_t(param1), std::uint32_t(param2), std::uint32_t(param3));
    // The handler is skipped when message and all three parameters are zero, such as CallEnded's
    // final report, but the display still gets that report.
    if (OnTapiStatus && (message || param1 || param2 || param3))
        OnTapiStatus(this, first, last, device, message, param1, param2, param3);
}

void TSioCustomTapiDevice::TapiLogging(TTapiLogCode code) {
    if (tapiLog_)
        tapiLog_->UpdateLog(code);
    if (OnTapiLog)
        OnTapiLog(this, code);
}

void TSioCustomTapiDevice::TapiPortOpen() {
    if (OnTapiPortOpen)
        OnTapiPortOpen(this);
}

void TSioCustomTapiDevice::TapiPortClose() {
    if (OnTapiPortClose)
        OnTapiPortClose(this);
}

void TSioCustomTapiDevice::TapiConnect() {
    if (OnTapiConnect)
        OnTapiConnect(this);
}

void TSioCustomTapiDevice::TapiFail() {
    // Reported once per open or dial: SetOpen, DialPrim and the no-line branch of HangupCall clear
    // the flag.
    if (failReported_)
        return;
    failReported_ = true;
    if (OnTapiFail)
        OnTapiFail(this);
    if (!open_)
        waitingForCall_ = false;
}

void TSioCustomTapiDevice::TapiCallerID(const std::string& id, const std::string& idName) {
    if (OnTapiCallerID)
        OnTapiCallerID(this, id, idName);
}

void TSioCustomTapiDevice::PostTapiEvent(TTapiEvent event, LPARAM lParam) {
    // Posted so that the owner's handlers run later from the hidden window, outside the code that
    // posts.
    PostMessage(TapiWnd(), TapiEventMessage, event, lParam);
}

LRESULT TSioCustomTapiDevice::WndProc(unsigned message, WPARAM wParam, LPARAM lParam) {
    constexpr unsigned WM_QUERYENDSESSION = 0x11;
    // Answering 1 does not hold up the end of the session.
    if (message == WM_QUERYENDSESSION)
        return 1;
    // Wave device messages in this range go to WaveMessage.
    if (message >= MM_WOM_OPEN && message <= MM_WIM_DATA) {
        WaveMessage(message, wParam, lParam);
        return 0;
    }
    if (message != TapiEventMessage)
        return 0;
    switch (wParam) {
    case teConnect:
        TapiConnect();
        break;
    case tePortOpen:
        TapiPortOpen();
        break;
    case tePortClose:
        TapiPortClose();
        break;
    case teFail:
        TapiFail();
        break;
    case teNewLine:
        // lParam carries the new line's identifier.
        DoLineCreate(0, std::int32_t(lParam), 0, 0);
        break;
    default:
        break;
    }
    return 0;
}
