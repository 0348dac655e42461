/*
 * Manages one serial port through a dispatcher object that does the device I/O, and keeps every
 * line, flow, trace and log setting in its own fields so they can be set while the port is closed
 * and are applied when it opens. InitPort builds the dispatcher through ActivateDeviceLayer, opens
 * the device, then replays every stored setting with forceApply_ set. DonePort writes out running
 * recordings, saves the triggers and closes, either at once or, when a handler is still running,
 * through a message to the hidden window. That window also receives trigger and device-lost
 * messages, which carry the port index in the high word of lParam and are turned into events.
 * portState_ goes from psClosed to psOpen, then psShuttingDown, then psClosed; user operations go
 * through OperationDispatcher, which gives null while shutting down, so they do nothing then.
 */
#include "serial/ComPort.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "serial/ErrorCodes.h"
#include "serial/Exceptions.h"
#include "serial/Win32Dispatcher.h"

namespace {

// The dispatcher option bit that SetUseEventWord passes to OptionsOn or OptionsOff.
constexpr std::uint32_t UseEventWordOption = 4;
// The ceiling SetRecordingSize puts on a log size; a trace size is capped by MaxTraceEntries
// instead.
constexpr std::uint32_t MaxLogSize = 16'000'000;
// WaitForMultiString splits at most this many alternatives out of at most MaxWaitTextLength
// characters.
constexpr std::size_t MaxWaitTexts = 127;
constexpr std::size_t MaxWaitTextLength = 255;

// Holds the port list's lock for a scope.
struct TPortListLock {
    TPortListLock() { TSioBaseDispatcher::LockPortList(); }
    ~TPortListLock() { TSioBaseDispatcher::UnlockPortList(); }
    TPortListLock(const TPortListLock&) = delete;
    TPortListLock& operator=(const TPortListLock&) = delete;
};

// The character goes through unsigned char before toupper, since a negative char value is
// undefined there; with ignoreCase, 'a' and 'A' then compare equal.
char Fold(char c, bool ignoreCase) {
    return ignoreCase ? char(std::toupper(static_cast<unsigned char>(c))) : c;
}

} // namespace

TSioCustomComPort::TSioCustomComPort(const void* owner) : TSioBaseComponent(owner) {}

// csDestroying is set first, so WindowProc drops further messages and the Deregister methods leave
// users_ alone while it is cleared here.
TSioCustomComPort::~TSioCustomComPort() {
    SetComponentState(csDestroying, true);
    try {
        DonePort();
    } catch (...) {
        // a trace or log that could not be written; the port is closed all the same
    }
    // A close left pending (from inside a handler) finishes now; the window takes no more messages.
    if (portState_ == psShuttingDown)
        FinishClose();
    // The triggers kept by DonePort's SaveTriggers are freed here, since no later open will
    // restore them.
    users_.clear();
    TSioBaseDispatcher::ClearSaveBuffers(saveTriggers_);
}

// Opening and closing.

void TSioCustomComPort::SetOpen(bool on) {
    // While designing or loading only the flag is stored, and Loaded does the real open;
    // openOnLoad_ latches an open request so Loaded still opens after open_ has been reset.
    if (ComponentState() & (csDesigning | csLoading)) {
        open_ = on;
        if (on)
            openOnLoad_ = true;
        return;
    }
    // A close cancels a reopen that was waiting on a deferred close, so the port does not come
    // back by itself.
    if (!on) {
        reopenPending_ = false;
        DonePort();
    } else if (portState_ == psClosed) {
        InitPort();
    } else if (portState_ == psShuttingDown) {
        // An open asked for during a deferred close is kept; the PortClosingMessage branch of
        // WindowProc, or the end of DonePort, opens the port once the close has finished.
        reopenPending_ = true;
    }
}

// At run time the port opens here if open_ or openOnLoad_ was set during loading. open_ is cleared
// before InitPort because InitPort sets it only after everything succeeded; an open that fails is
// handed to ApplicationHandleException and does not propagate out of loading.
void TSioCustomComPort::Loaded() {
    TSioBaseComponent::Loaded();
    if (ComponentState() & csDesigning)
        return;
    if (openOnLoad_)
        open_ = true;
    if (!open_)
        return;
    openOnLoad_ = false;
    open_ = false;
    try {
        InitPort();
    } catch (...) {
        open_ = false;
        ApplicationHandleException(std::current_exception());
    }
}

std::string TSioCustomComPort::DeviceName() const {
    // For comNumber_ 3 this gives \\.\COM3, the Win32 device-namespace form, which also opens
    // ports numbered above 9.
    return "\\\\.\\COM" + std::to_string(comNumber_);
}

void TSioCustomComPort::ValidateComport() {
    // A comNumber_ of 0 means no port was chosen: the user is asked only when promptForPort_ is
    // set, a choice of 0 counts as none, and otherwise ecNoPortSelected goes to CheckException.
    if (comNumber_ != 0)
        return;
    std::uint16_t chosen = 0;
    if (promptForPort_ && PromptForComPort(chosen) && chosen != 0)
        comNumber_ = chosen;
    else
        CheckException(this, ecNoPortSelected);
}

TSioBaseDispatcher* TSioCustomComPort::ActivateDeviceLayer() {
    // A CustomDispatcher hook takes precedence over everything else; otherwise only dlWin32 is
    // accepted, and TAPI mode wraps the handle in TapiCid. The caller takes ownership of the
    // result; nullptr comes back only where CheckException raised nothing, which InitPort treats
    // as a silent failure.
    if (CustomDispatcher)
        return CustomDispatcher(*this);
    if (deviceLayer_ != dlWin32) {
        CheckException(this, ecNullApi);
        return nullptr;
    }
    if (tapiMode_ == tmOn)
        return new TSioTAPI32Dispatcher(this, HANDLE(TapiCid));
    return new TSioWin32Dispatcher(this);
}

void TSioCustomComPort::InitializePort() {
    // DTR and RTS start at their stored levels, and hardware flow on either line adds its
    // automatic-control bit.
    std::uint32_t options = (dtr_ ? ipDtr : 0) | (rts_ ? ipRts : 0);
    if (hwFlowOptions_.Contains(hwfUseDTR))
        options |= ipDtrAuto;
    if (hwFlowOptions_.Contains(hwfUseRTS))
        options |= ipRtsAuto;
    const std::string name = DeviceName();
    // In TAPI mode no device name is passed, because the telephony layer already opened the line.
    std::int32_t r =
        dispatcher_->InitPort(tapiMode_ == tmOn ? nullptr : name.c_str(), baud_, parity_,
                              std::uint8_t(dataBits_), std::uint8_t(stopBits_), inSize_, outSize_, options);
    // Access denied means another handle holds the port and is reported as ecAlreadyOpen; a file
    // or path not found means no such port number and becomes ecBadId.
    if (r == ecAccessDenied)
        r = ecAlreadyOpen;
    else if (r == ecFileNotFound || r == ecPathNotFound)
        r = ecBadId;
    CheckException(this, r);
}

void TSioCustomComPort::InitPort() {
    // Only a non-TAPI open needs a port number; any failure after the dispatcher exists is undone
    // by the catch below and rethrown.
    if (tapiMode_ != tmOn)
        ValidateComport();
    dispatcher_.reset(ActivateDeviceLayer());
    if (!dispatcher_)
        return; // while loading, when the failure raised nothing
    dispatcher_->DeviceName = DeviceName();
    try {
        if (tapiMode_ == tmOn) {
            // The line as the telephony layer left it is what the port starts with.
            if (ValidDispatcher()->ComHandle() < 0)
                CheckException(this, ecNotOpenedByTapi);
            // The line and flow settings are read back from the dispatcher into the stored fields,
            // so the replay below sends the telephony layer's values rather than those set
            // beforehand.
            std::uint16_t parity = 0;
            std::uint8_t dataBits = 0, stopBits = 0;
            dispatcher_->GetLine(baud_, parity, dataBits, stopBits);
            parity_ = TParity(parity);
            dataBits_ = dataBits;
            stopBits_ = stopBits;
            std::uint32_t hw = 0, sw = 0, full = 0, resume = 0;
            dispatcher_->GetFlowOptions(hw, sw, full, resume, xOnChar_, xOffChar_);
            hwFlowOptions_ = {};
            // Each option o is bit 1 << o in the dispatcher's word, the same encoding HWFlowWord
            // builds.
            for (const THWFlowOptions o : {hwfUseDTR, hwfUseRTS, hwfRequireDSR, hwfRequireCTS}) {
                if (hw & (1u << o))
                    hwFlowOptions_.Include(o);
            }
            // Receive and transmit flags together give swfBoth; one alone gives that direction,
            // and neither gives swfNone.
            swFlowOptions_ = (sw & sfReceive) && (sw & sfTransmit) ? swfBoth
                             : (sw & sfReceive)                    ? swfReceive
                             : (sw & sfTransmit)                   ? swfTransmit
                                                                   : swfNone;
        }
        InitializePort();
        // psOpen is set before the setters, because each of them reaches the dispatcher only when
        // the port is open.
        portState_ = psOpen;
        UpdateHandlerFlag();
        // The flow settings reach the freshly opened port even where they did not change.
        forceApply_ = true;
        // Each setter gets its own stored value, so without forceApply_ their unchanged-value
        // checks would skip the dispatcher; a stored tlOn starts a fresh recording through the
        // recorder's Init.
        SetTracing(trace_.State);
        SetLogging(log_.State);
        SetHWFlowOptions(hwFlowOptions_);
        SetSWFlowOptions(swFlowOptions_);
        SetXOnChar(xOnChar_);
        SetXOffChar(xOffChar_);
        SetTriggerLength(triggerLength_);
        SetDTR(dtr_);
        SetRTS(rts_);
        SetUseEventWord(useEventWord_);
        SetRS485Mode(rs485Mode_);
        SetThreadBoost(threadBoost_);
        forceApply_ = false;
        // open_ is set only after every setting has reached the port, and before the users and
        // onPortOpen_ hear of it.
        open_ = true;
        RegisterComPort(true);
        // Triggers saved at the last close (or copied in by Assign) come back, so handles added
        // earlier keep working.
        if (triggersSaved_)
            dispatcher_->RestoreTriggers(saveTriggers_);
        PortOpen();
    } catch (...) {
        // Everything goes back to the closed state: the window is removed before the dispatcher is
        // destroyed, matching FinishClose.
        forceApply_ = false;
        open_ = false;
        portState_ = psClosed;
        RegisterComPort(false);
        dispatcher_.reset();
        throw;
    }
}

// Opening creates the hidden window, whose procedure forwards to WindowProc, and gives its handle
// to the dispatcher as the target for trigger messages; closing deregisters it first, while the
// dispatcher still exists.
void TSioCustomComPort::RegisterComPort(bool on) {
    if (on) {
        comWindow_ = std::make_unique<TMessageWindow>(
            [this](unsigned msg, WPARAM wParam, LPARAM lParam) { return WindowProc(msg, wParam, lParam); });
        dispatcher_->RegisterWndTriggerHandler(comWindow_->Handle());
        return;
    }
    if (!comWindow_)
        return;
    if (dispatcher_)
        dispatcher_->DeregisterWndTriggerHandler(comWindow_->Handle());
    comWindow_.reset(); // from inside its own procedure it goes once that returns
}

void TSioCustomComPort::DonePort() {
    // Only an open port is closed; a port already shutting down or closed is left as it is.
    if (portState_ != psOpen)
        return;
    // What a running trace or log holds is written out; a file that fails does not stop the close.
    std::exception_ptr dumpFailed;
    // Both recordings go through SetRecording with tlDump, which writes the file and ends at
    // tlOff; only the first failure is kept and rethrown after the close is complete.
    for (auto dump : {&TSioCustomComPort::SetTracing, &TSioCustomComPort::SetLogging}) {
        try {
            (this->*dump)(tlDump);
        } catch (...) {
            if (!dumpFailed)
                dumpFailed = std::current_exception();
        }
    }
    // psShuttingDown comes before PortClosing, so any operation a closing callback calls gets a
    // null dispatcher and does nothing.
    portState_ = psShuttingDown;
    PortClosing();
    // The triggers are copied out before DonePort so the next InitPort can restore them.
    dispatcher_->SaveTriggers(saveTriggers_);
    triggersSaved_ = true;
    dispatcher_->DonePort();
    if (dispatcher_->ClosePending()) {
        // A handler is running, and the dispatch thread waits for it: the rest waits for the window.
        PostMessage(comWindow_->Handle(), PortClosingMessage, 0, LPARAM(dispatcher_->PortIndex()) << 16);
        SafeYield();
    } else {
        FinishClose();
    }
    // The close is reported even when it is still deferred, in which case portState_ remains
    // psShuttingDown here.
    PortClose();
    // A handler that ran while the close waited for the notification to end asked for the port again.
    if (portState_ == psClosed && std::exchange(reopenPending_, false))
        InitPort();
    if (dumpFailed)
        std::rethrow_exception(dumpFailed);
}

void TSioCustomComPort::FinishClose() {
    RegisterComPort(false);
    dispatcher_.reset(); // closes what the dispatcher still holds, once its threads have ended
    portState_ = psClosed;
    open_ = false;
}

// Only an open port is affected. The failure is taken before DonePort because the dispatcher may
// be gone afterwards; the port is closed by the time the error reaches the caller, and plain read
// or write device errors close it without an exception.
void TSioCustomComPort::DeviceLost(std::int32_t code) {
    if (portState_ != psOpen)
        return;
    // What stopped the threads, for the operator: a handler's exception with its own message.
    const std::exception_ptr error = dispatcher_->TakeFailureError();
    DonePort();
    if (error)
        std::rethrow_exception(error);
    if (code != ecDeviceRead && code != ecDeviceWrite)
        CheckException(this, code);
}

void TSioCustomComPort::FireUsers(const std::function<void(const TUserListEntry&)>& each) {
    // The copy is walked from the back, so the user registered last is told first.
    const std::vector<TUserListEntry> users = users_; // a callback may change the list
    for (auto entry = users.rbegin(); entry != users.rend(); ++entry)
        each(*entry);
}

void TSioCustomComPort::TellUsersOpenOrClosed(bool opened) {
    // Window users get a synchronous SendMessage; extended callbacks get ctOpen or ctClosed, plain
    // callbacks a bool.
    FireUsers([this, opened](const TUserListEntry& e) {
        if (e.Handle)
            SendMessage(e.Handle, opened ? PortOpenMessage : PortCloseMessage, 0, 0);
        else if (e.IsEx && e.CallbackEx)
            e.CallbackEx(this, opened ? ctOpen : ctClosed);
        else if (!e.IsEx && e.Callback)
            e.Callback(this, opened);
    });
}

void TSioCustomComPort::PortOpen() {
    TellUsersOpenOrClosed(true);
    if (onPortOpen_)
        onPortOpen_(this);
}

void TSioCustomComPort::PortClose() {
    TellUsersOpenOrClosed(false);
    if (onPortClose_)
        onPortClose_(this);
}

void TSioCustomComPort::PortClosing() {
    // Only extended users hear of a close in progress; plain users learn only of the finished
    // close from PortClose.
    FireUsers([this](const TUserListEntry& e) {
        if (!e.IsEx)
            return;
        if (e.Handle)
            SendMessage(e.Handle, PortClosingMessage, 0, 0);
        else if (e.CallbackEx)
            e.CallbackEx(this, ctClosing);
    });
}

// The hidden window.

LRESULT TSioCustomComPort::WindowProc(unsigned msg, WPARAM wParam, LPARAM lParam) {
    // Any other message, or any message during destruction, returns 0 untouched.
    const bool ours = (msg >= TriggerAvailMessage && msg <= TriggerStatusMessage) ||
                      msg == PortClosingMessage || msg == DeviceLostMessage;
    if (!ours || (ComponentState() & csDestroying))
        return 0;
    TPortListLock lock;
    // The high word of lParam is the port index, e.g. 0x00030000 gives 3; a message whose index no
    // longer maps to this port's dispatcher is dropped.
    TSioBaseDispatcher* d = TSioBaseDispatcher::PortListItem(std::int32_t(std::uint32_t(lParam) >> 16));
    if (!d || d != dispatcher_.get())
        return 0; // a message for a dispatcher that has gone
    try {
        switch (msg) {
        case PortClosingMessage:
            // The closing message matters only during a deferred close. While the dispatcher's
            // threads are still active it sleeps a millisecond and reposts itself, so the window
            // polls until they end without blocking its message loop.
            if (portState_ != psShuttingDown)
                break;
            if (d->DispActive()) {
                Sleep(1); // the threads end within a few waits of theirs
                PostMessage(comWindow_->Handle(), PortClosingMessage, 0, lParam);
                break;
            }
            // FinishClose destroys the window only after this procedure returns; a reopen asked
            // for during the close happens now.
            FinishClose();
            if (reopenPending_) {
                reopenPending_ = false;
                InitPort();
            }
            break;
        case DeviceLostMessage:
            // wParam carries the error code the dispatch thread hit.
            DeviceLost(std::int32_t(std::uint32_t(wParam)));
            break;
        default:
            Notify(msg, wParam, lParam);
            break;
        }
    } catch (...) {
        // Its box stands only once the list is unlocked and the dispatch thread's send has returned.
        ApplicationHandleException(std::current_exception());
    }
    return 0;
}

void TSioCustomComPort::Notify(unsigned msg, WPARAM wParam, LPARAM lParam) {
    // Trigger messages that arrive while a close is in progress are not passed on.
    if (portState_ != psOpen)
        return; // the port is closing: nothing more is told
    const auto handle = std::uint16_t(wParam);
    // The generic event comes first. For TriggerAvailMessage its data is wParam, the byte count;
    // for the others it is lParam.
    Trigger(std::uint16_t(msg), handle, msg == TriggerAvailMessage ? handle : std::uint16_t(lParam));
    switch (msg) {
    case TriggerAvailMessage:
        TriggerAvail(handle);
        break;
    case TriggerDataMessage:
        TriggerData(handle);
        break;
    case TriggerTimerMessage:
        TriggerTimer(handle);
        break;
    default:
        TriggerStatus(handle);
        // Status triggers also fire one narrower event chosen by ClassifyStatusTrigger; kinds not
        // listed fire only TriggerStatus.
        switch (TSioBaseDispatcher::ClassifyStatusTrigger(handle)) {
        case stModem:
            TriggerModemStatus();
            break;
        case stLine: {
            // The error is read before the break state, so the event gets both from the same open
            // port.
            const std::uint16_t error = LineError();
            TriggerLineError(error, LineBreak());
            break;
        }
        case stOutBuffFree:
            TriggerOutbuffFree();
            break;
        case stOutBuffUsed:
            TriggerOutbuffUsed();
            break;
        case stOutSent:
            TriggerOutSent();
            break;
        default:
            break;
        }
        break;
    }
}

void TSioCustomComPort::Trigger(std::uint16_t msg, std::uint16_t triggerHandle, std::uint16_t data) {
    if (onTrigger_)
        onTrigger_(this, msg, triggerHandle, data);
}

void TSioCustomComPort::TriggerAvail(std::uint16_t count) {
    if (onTriggerAvail_)
        onTriggerAvail_(this, count);
}

void TSioCustomComPort::TriggerData(std::uint16_t triggerHandle) {
    if (onTriggerData_)
        onTriggerData_(this, triggerHandle);
}

void TSioCustomComPort::TriggerStatus(std::uint16_t triggerHandle) {
    if (onTriggerStatus_)
        onTriggerStatus_(this, triggerHandle);
}

void TSioCustomComPort::TriggerTimer(std::uint16_t triggerHandle) {
    if (onTriggerTimer_)
        onTriggerTimer_(this, triggerHandle);
}

void TSioCustomComPort::TriggerLineError(std::uint16_t error, bool lineBreak) {
    if (onTriggerLineError_)
        onTriggerLineError_(this, error, lineBreak);
}

void TSioCustomComPort::TriggerModemStatus() {
    if (onTriggerModemStatus_)
        onTriggerModemStatus_(this);
}

void TSioCustomComPort::TriggerOutbuffFree() {
    if (onTriggerOutbuffFree_)
        onTriggerOutbuffFree_(this);
}

void TSioCustomComPort::TriggerOutbuffUsed() {
    if (onTriggerOutbuffUsed_)
        onTriggerOutbuffUsed_(this);
}

void TSioCustomComPort::TriggerOutSent() {
    if (onTriggerOutSent_)
        onTriggerOutSent_(this);
}

void TSioCustomComPort::WaitChar(char c) {
    if (onWaitChar_)
        onWaitChar_(this, c);
}

void TSioCustomComPort::UpdateHandlerFlag() {
    // Nothing is sent unless the port is open; InitPort calls this again right after opening.
    if (portState_ != psOpen || !dispatcher_)
        return;
    // Only the ten trigger events count here; onWaitChar_, onPortOpen_ and onPortClose_ do not
    // affect the dispatcher's flag.
    const bool any = onTrigger_ || onTriggerAvail_ || onTriggerData_ || onTriggerStatus_ || onTriggerTimer_ ||
                     onTriggerLineError_ || onTriggerModemStatus_ || onTriggerOutbuffFree_ ||
                     onTriggerOutbuffUsed_ || onTriggerOutSent_;
    dispatcher_->UpdateHandlerFlags(any ? TApHandlerFlagUpdate::fuEnablePort
                                        : TApHandlerFlagUpdate::fuDisablePort);
}

void TSioCustomComPort::SetOnTrigger(TTriggerEvent handler) {
    // Each handler setter refreshes the dispatcher's flag, so clearing the last trigger handler
    // disables the port there.
    onTrigger_ = std::move(handler);
    UpdateHandlerFlag();
}

void TSioCustomComPort::SetOnTriggerAvail(TTriggerAvailEvent handler) {
    onTriggerAvail_ = std::move(handler);
    UpdateHandlerFlag();
}

void TSioCustomComPort::SetOnTriggerData(TTriggerHandleEvent handler) {
    onTriggerData_ = std::move(handler);
    UpdateHandlerFlag();
}

void TSioCustomComPort::SetOnTriggerStatus(TTriggerHandleEvent handler) {
    onTriggerStatus_ = std::move(handler);
    UpdateHandlerFlag();
}

void TSioCustomComPort::SetOnTriggerTimer(TTriggerHandleEvent handler) {
    onTriggerTimer_ = std::move(handler);
    UpdateHandlerFlag();
}

void TSioCustomComPort::SetOnTriggerLineError(TTriggerLineErrorEvent handler) {
    onTriggerLineError_ = std::move(handler);
    UpdateHandlerFlag();
}

void TSioCustomComPort::SetOnTriggerModemStatus(TNotifyEvent handler) {
    onTriggerModemStatus_ = std::move(handler);
    UpdateHandlerFlag();
}

void TSioCustomComPort::SetOnTriggerOutbuffFree(TNotifyEvent handler) {
    onTriggerOutbuffFree_ = std::move(handler);
    UpdateHandlerFlag();
}

void TSioCustomComPort::SetOnTriggerOutbuffUsed(TNotifyEvent handler) {
    onTriggerOutbuffUsed_ = std::move(handler);
    UpdateHandlerFlag();
}

void TSioCustomComPort::SetOnTriggerOutSent(TNotifyEvent handler) {
    onTriggerOutSent_ = std::move(handler);
    UpdateHandlerFlag();
}

// Setters.

void TSioCustomComPort::SetDeviceLayer(TDeviceLayer layer) {
    // The layer can change only while closed, to a different layer in ValidLayers; anything else
    // is ignored without error.
    if (portState_ != psClosed || layer == deviceLayer_ || !ValidLayers.Contains(layer))
        return;
    deviceLayer_ = layer;
    DeviceLayerChanged();
}

// Changing the number of an open port closes it and opens the new one.
void TSioCustomComPort::SetComNumber(std::uint16_t number) {
    if (number == comNumber_)
        return;
    if (portState_ != psOpen) {
        comNumber_ = number;
        return;
    }
    // The triggers go across as on every close and open; the trace and log start again.
    const TTraceLogState tracing = trace_.State, logging = log_.State;
    DonePort();
    comNumber_ = number;
    SetTracing(tracing);
    SetLogging(logging);
    SetOpen(true);
}

void TSioCustomComPort::ApplyLine() {
    // All four line values go together, so one changed field resends the whole line; a closed port
    // only keeps the fields.
    if (portState_ == psOpen)
        CheckException(
            this, dispatcher_->SetLine(baud_, parity_, std::uint8_t(dataBits_), std::uint8_t(stopBits_)));
}

void TSioCustomComPort::SetBaud(std::int32_t baud) {
    if (baud == baud_)
        return;
    baud_ = baud;
    ApplyLine();
}

void TSioCustomComPort::SetParity(TParity parity) {
    if (parity == parity_)
        return;
    parity_ = parity;
    ApplyLine();
}

void TSioCustomComPort::SetDataBits(std::uint16_t bits) {
    if (bits == dataBits_)
        return;
    dataBits_ = bits;
    ApplyLine();
}

void TSioCustomComPort::SetStopBits(std::uint16_t bits) {
    if (bits == stopBits_)
        return;
    stopBits_ = bits;
    ApplyLine();
}

void TSioCustomComPort::SetInSize(std::uint16_t size) {
    if (size == inSize_)
        return;
    inSize_ = size;
    // Both sizes go together to SetCommBuffers; on a closed port the size is applied by the next
    // InitPort.
    if (portState_ == psOpen)
        dispatcher_->SetCommBuffers(inSize_, outSize_);
}

void TSioCustomComPort::SetOutSize(std::uint16_t size) {
    if (size == outSize_)
        return;
    outSize_ = size;
    if (portState_ == psOpen)
        dispatcher_->SetCommBuffers(inSize_, outSize_);
}

void TSioCustomComPort::SetDTR(bool on) {
    if (!Applies(on != dtr_))
        return;
    // A line that hardware flow control drives keeps its state (the dispatcher gives 1).
    if (portState_ != psOpen || CheckException(this, dispatcher_->SetDtr(on)) == ecOK)
        dtr_ = on;
}

void TSioCustomComPort::SetRTS(bool on) {
    if (!Applies(on != rts_))
        return;
    if (portState_ != psOpen || CheckException(this, dispatcher_->SetRts(on)) == ecOK)
        rts_ = on;
}

// The set becomes the dispatcher's word with bit 1 << o for each option o it contains.
std::uint32_t TSioCustomComPort::HWFlowWord() const {
    std::uint32_t word = 0;
    for (const THWFlowOptions o : {hwfUseDTR, hwfUseRTS, hwfRequireDSR, hwfRequireCTS}) {
        if (hwFlowOptions_.Contains(o))
            word |= 1u << o;
    }
    return word;
}

void TSioCustomComPort::SetHWFlowOptions(THWFlowOptionSet options) {
    if (!Applies(!(options == hwFlowOptions_)))
        return;
    // The new set is swapped in only to compute its word and then put back, so a failing
    // dispatcher call leaves the old set in place.
    const THWFlowOptionSet previous = hwFlowOptions_;
    hwFlowOptions_ = options;
    const std::uint32_t word = HWFlowWord();
    hwFlowOptions_ = previous;
    // With hardware flow on, an unset or too high threshold gets a default: inSize_ 4096 gives
    // bufferFull_ 3686 and bufferResume_ 409.
    if (word != 0) {
        if (bufferFull_ == 0 || bufferFull_ > inSize_)
            bufferFull_ = std::uint16_t(inSize_ * 9 / 10);
        if (bufferResume_ == 0 || bufferResume_ > bufferFull_)
            bufferResume_ = std::uint16_t(inSize_ / 10);
    }
    if (portState_ == psOpen)
        CheckException(this, dispatcher_->HWFlowOptions(bufferFull_, bufferResume_, word));
    hwFlowOptions_ = options;
    // Hardware flow on RTS or CTS turns RS-485 mode off, the reverse of SetRS485Mode removing
    // those options.
    if (options.Contains(hwfUseRTS) || options.Contains(hwfRequireCTS))
        SetRS485Mode(false);
}

void TSioCustomComPort::SetSWFlowOptions(TSWFlowOptions options) {
    if (!Applies(options != swFlowOptions_))
        return;
    // swfNone gives a word of 0, which disables software flow instead of enabling it.
    const std::uint32_t word = options == swfReceive    ? sfReceive
                               : options == swfTransmit ? sfTransmit
                               : options == swfBoth     ? sfReceive | sfTransmit
                                                        : 0;
    // Software flow uses three quarters and one quarter: inSize_ 4096 gives bufferFull_ 3072 and
    // bufferResume_ 1024.
    if (word != 0) {
        if (bufferFull_ == 0 || bufferFull_ > inSize_)
            bufferFull_ = std::uint16_t(inSize_ * 3 / 4);
        if (bufferResume_ == 0 || bufferResume_ > bufferFull_)
            bufferResume_ = std::uint16_t(inSize_ / 4);
    }
    if (portState_ == psOpen) {
        CheckException(this, word != 0 ? dispatcher_->SWFlowEnable(bufferFull_, bufferResume_, word)
                                       : dispatcher_->SWFlowDisable());
    }
    // The option is stored only after the dispatcher call, so a failure leaves the old value.
    swFlowOptions_ = options;
}

void TSioCustomComPort::SetXOnChar(char c) {
    if (!Applies(c != xOnChar_))
        return;
    xOnChar_ = c;
    // Both characters are always sent together, whichever one changed.
    if (portState_ == psOpen)
        CheckException(this, dispatcher_->SWFlowChars(xOnChar_, xOffChar_));
}

void TSioCustomComPort::SetXOffChar(char c) {
    if (!Applies(c != xOffChar_))
        return;
    xOffChar_ = c;
    if (portState_ == psOpen)
        CheckException(this, dispatcher_->SWFlowChars(xOnChar_, xOffChar_));
}

// Both flow setups are resent with the current thresholds; forceApply_ goes back to its earlier
// value even when a setter throws.
void TSioCustomComPort::ApplyFlowAgain() {
    const bool force = forceApply_;
    forceApply_ = true;
    try {
        SetHWFlowOptions(hwFlowOptions_);
        SetSWFlowOptions(swFlowOptions_);
    } catch (...) {
        forceApply_ = force;
        throw;
    }
    forceApply_ = force;
}

void TSioCustomComPort::SetBufferFull(std::uint16_t level) {
    if (level == bufferFull_)
        return;
    // A level above inSize_ becomes nine tenths of the level: 5000 with inSize_ 4096 gives 4500,
    // which SetHWFlowOptions with hardware flow on then resets to 3686.
    bufferFull_ = level <= inSize_ ? level : std::uint16_t(level * 9 / 10);
    ApplyFlowAgain();
}

void TSioCustomComPort::SetBufferResume(std::uint16_t level) {
    if (level == bufferResume_)
        return;
    // A resume level above bufferFull_ becomes a tenth of bufferFull_, e.g. 3686 gives 368.
    bufferResume_ = level <= bufferFull_ ? level : std::uint16_t(bufferFull_ / 10);
    ApplyFlowAgain();
}

void TSioCustomComPort::SetUseEventWord(bool on) {
    if (!Applies(on != useEventWord_))
        return;
    useEventWord_ = on;
    if (portState_ != psOpen)
        return;
    if (on)
        dispatcher_->OptionsOn(UseEventWordOption);
    else
        dispatcher_->OptionsOff(UseEventWordOption);
}

// Turning RS-485 on drops hardware flow on RTS and CTS and lowers RTS; turning it off changes
// nothing else.
void TSioCustomComPort::SetRS485Mode(bool on) {
    if (!Applies(on != rs485Mode_))
        return;
    rs485Mode_ = on;
    if (portState_ == psOpen)
        dispatcher_->SetRS485Mode(on);
    if (on) {
        THWFlowOptionSet options = hwFlowOptions_;
        SetHWFlowOptions(options.Exclude(hwfUseRTS).Exclude(hwfRequireCTS));
        SetRTS(false);
    }
}

void TSioCustomComPort::SetThreadBoost(TApThreadBoost boost) {
    if (!Applies(boost != threadBoost_))
        return;
    threadBoost_ = boost;
    if (portState_ == psOpen)
        dispatcher_->SetThreadBoost(std::uint8_t(boost));
}

void TSioCustomComPort::SetTriggerLength(std::uint16_t length) {
    if (!Applies(length != triggerLength_))
        return;
    triggerLength_ = length;
    // Stored while closed; InitPort sends it on open.
    if (portState_ == psOpen)
        dispatcher_->ChangeLengthTrigger(length);
}

// Trace and log states.

struct TSioCustomComPort::TRecorder {
    std::uint32_t MaxSize;
    std::int32_t (*Init)(TSioBaseDispatcher& d, std::uint32_t size);
    void (TSioBaseDispatcher::*Start)();
    void (TSioBaseDispatcher::*Stop)();
    void (TSioBaseDispatcher::*Clear)();
    void (TSioBaseDispatcher::*Abort)();
    std::int32_t (TSioBaseDispatcher::*Dump)(const std::string& fileName, bool inHex, bool allHex);
    std::int32_t (TSioBaseDispatcher::*Append)(const std::string& fileName, bool inHex, bool allHex);

    static const TRecorder Trace, Log;
};

const TSioCustomComPort::TRecorder TSioCustomComPort::TRecorder::Trace{
    MaxTraceEntries,
    [](TSioBaseDispatcher& d, std::uint32_t size) { return d.InitTracing(size); },
    &TSioBaseDispatcher::StartTracing,
    &TSioBaseDispatcher::StopTracing,
    &TSioBaseDispatcher::ClearTracing,
    &TSioBaseDispatcher::AbortTracing,
    &TSioBaseDispatcher::DumpTrace,
    &TSioBaseDispatcher::AppendTrace,
};

// Logging's init yields no result code, so ecOK is returned for the shared CheckException call.
const TSioCustomComPort::TRecorder TSioCustomComPort::TRecorder::Log{
    MaxLogSize,
    [](TSioBaseDispatcher& d, std::uint32_t size) {
        d.InitDispatchLogging(size);
        return std::int32_t(ecOK);
    },
    &TSioBaseDispatcher::StartDispatchLogging,
    &TSioBaseDispatcher::StopDispatchLogging,
    &TSioBaseDispatcher::ClearDispatchLogging,
    &TSioBaseDispatcher::AbortDispatchLogging,
    &TSioBaseDispatcher::DumpDispatchLog,
    &TSioBaseDispatcher::AppendDispatchLog,
};

void TSioCustomComPort::SetTracing(TTraceLogState state) {
    SetRecording(TRecorder::Trace, trace_, state);
}

void TSioCustomComPort::SetLogging(TTraceLogState state) {
    SetRecording(TRecorder::Log, log_, state);
}

// Running means tlOn or tlPause. A closed port keeps only on or off, any other request counting as
// off; an open port moves between states below.
void TSioCustomComPort::SetRecording(const TRecorder& recorder, TRecording& recording, TTraceLogState state) {
    if (!Applies(state != recording.State))
        return;
    if (portState_ != psOpen) {
        recording.State = state == tlOn ? tlOn : tlOff;
        return;
    }
    TSioBaseDispatcher& d = *dispatcher_;
    const bool running = recording.State == tlOn || recording.State == tlPause;
    // Writing the file: the state changes first, so that a failure to write leaves it settled.
    const auto write = [&](bool append, TTraceLogState after) {
        (d.*recorder.Start)();
        recording.State = after;
        const std::int32_t r =
            (d.*(append ? recorder.Append : recorder.Dump))(recording.Name, recording.Hex, recording.AllHex);
        // After a plain dump or append the fresh recording is discarded; tlAppendAndContinue keeps
        // it running.
        if (after == tlOff)
            (d.*recorder.Abort)(); // off is off: the dump's fresh start is not kept
        CheckException(this, r);
    };
    switch (state) {
    case tlOff:
        if (running) {
            (d.*recorder.Abort)();
            recording.State = tlOff;
        }
        break;
    case tlOn:
        // A paused recording resumes with its contents; from off, Init starts a new one with
        // recording.Size.
        if (recording.State == tlPause)
            (d.*recorder.Start)();
        else
            CheckException(this, recorder.Init(d, recording.Size));
        recording.State = tlOn;
        break;
    case tlDump:
    case tlAppend:
    case tlAppendAndContinue:
        if (running)
            write(state != tlDump, state == tlAppendAndContinue ? tlOn : tlOff);
        break;
    case tlClear:
        if (running)
            (d.*recorder.Clear)();
        break;
    case tlPause:
        // Only a running recording can pause; a pause from off is ignored.
        if (recording.State == tlOn) {
            (d.*recorder.Stop)();
            recording.State = tlPause;
        }
        break;
    }
}

void TSioCustomComPort::SetTraceSize(std::uint32_t size) {
    SetRecordingSize(TRecorder::Trace, trace_, size);
}

void TSioCustomComPort::SetLogSize(std::uint32_t size) {
    SetRecordingSize(TRecorder::Log, log_, size);
}

void TSioCustomComPort::SetRecordingSize(const TRecorder& recorder, TRecording& recording,
                                         std::uint32_t size) {
    // The size is capped first, so a log size of 20,000,000 is kept as 16,000,000, and a capped
    // value equal to the current size changes nothing.
    size = std::min(size, recorder.MaxSize);
    if (size == recording.Size)
        return;
    recording.Size = size;
    if (portState_ == psOpen && (recording.State == tlOn || recording.State == tlPause)) {
        const TTraceLogState previous = recording.State;
        SetRecording(recorder, recording, tlOff);
        SetRecording(recorder, recording, previous); // a running one starts anew; a paused one stays off
    }
}

// The dispatcher and the line.

TSioBaseDispatcher* TSioCustomComPort::Dispatcher() {
    // With autoOpen_ set, the first request for a dispatcher outside design and loading opens the
    // port.
    if (!dispatcher_ && !(ComponentState() & (csDesigning | csLoading)) && portState_ != psOpen && autoOpen_)
        SetOpen(true);
    return dispatcher_.get();
}

// Without a dispatcher this reports ecCommNotOpen through CheckException.
TSioBaseDispatcher* TSioCustomComPort::ValidDispatcher() {
    TSioBaseDispatcher* d = Dispatcher();
    if (!d)
        CheckException(this, ecCommNotOpen);
    return d;
}

// During a deferred close operations get null and do nothing; otherwise the dispatcher may
// auto-open or raise ecCommNotOpen.
TSioBaseDispatcher* TSioCustomComPort::OperationDispatcher() {
    return portState_ == psShuttingDown ? nullptr : ValidDispatcher();
}

bool TSioCustomComPort::DSR() {
    // Every line-status reading is false, or 0, unless the port is open.
    return portState_ == psOpen && dispatcher_->CheckDSR();
}

bool TSioCustomComPort::CTS() {
    return portState_ == psOpen && dispatcher_->CheckCTS();
}

bool TSioCustomComPort::RI() {
    return portState_ == psOpen && dispatcher_->CheckRI();
}

bool TSioCustomComPort::DCD() {
    return portState_ == psOpen && dispatcher_->CheckDCD();
}

bool TSioCustomComPort::DeltaDSR() {
    return portState_ == psOpen && dispatcher_->CheckDeltaDSR();
}

bool TSioCustomComPort::DeltaCTS() {
    return portState_ == psOpen && dispatcher_->CheckDeltaCTS();
}

bool TSioCustomComPort::DeltaRI() {
    return portState_ == psOpen && dispatcher_->CheckDeltaRI();
}

bool TSioCustomComPort::DeltaDCD() {
    return portState_ == psOpen && dispatcher_->CheckDeltaDCD();
}

bool TSioCustomComPort::LineBreak() {
    return portState_ == psOpen && dispatcher_->CheckLineBreak();
}

std::uint16_t TSioCustomComPort::LineError() {
    return portState_ == psOpen ? std::uint16_t(dispatcher_->GetLineError()) : 0;
}

std::int32_t TSioCustomComPort::InBuffUsed() {
    return portState_ == psOpen ? dispatcher_->InBuffUsed() : 0;
}

std::int32_t TSioCustomComPort::InBuffFree() {
    // A closed port reports an empty buffer: DispatchBufferSize free on input, outSize_ free on
    // output.
    return portState_ == psOpen ? dispatcher_->InBuffFree() : std::int32_t(DispatchBufferSize);
}

std::int32_t TSioCustomComPort::OutBuffUsed() {
    return portState_ == psOpen ? dispatcher_->OutBuffUsed() : 0;
}

std::int32_t TSioCustomComPort::OutBuffFree() {
    return portState_ == psOpen ? dispatcher_->OutBuffFree() : outSize_;
}

std::uint16_t TSioCustomComPort::BaseAddress() {
    return portState_ == psOpen ? dispatcher_->GetBaseAddress() : 0;
}

void TSioCustomComPort::SetBaseAddress(std::uint16_t address) {
    if (portState_ == psOpen)
        dispatcher_->SetBaseAddress(address);
}

std::uint8_t TSioCustomComPort::ModemStatus() {
    // Shutting down gives 0; a closed port may auto-open or raise ecCommNotOpen.
    if (portState_ == psShuttingDown)
        return 0;
    TSioBaseDispatcher* d = ValidDispatcher();
    return d ? d->GetModemStatus() : 0;
}

TFlowControlState TSioCustomComPort::FlowState() {
    TSioBaseDispatcher* d = OperationDispatcher();
    if (!d)
        return fcOff;
    // Hardware flow state is read first; only fsOff from it falls through to software flow, and
    // the dispatcher value less one is returned as the TFlowControlState.
    std::int32_t state = CheckException(this, d->HWFlowState());
    if (state == fsOff)
        state = CheckException(this, d->SWFlowState());
    return TFlowControlState(state - 1);
}

std::uint32_t TSioCustomComPort::LastWinError() {
    // The last Windows error comes from the dispatcher while one exists, even during a deferred
    // close; otherwise 0.
    return dispatcher_ ? dispatcher_->LastWinError() : 0;
}

// Operations.

void TSioCustomComPort::PutString(const std::string& text) {
    if (TSioBaseDispatcher* d = OperationDispatcher())
        CheckException(this, d->PutString(text));
}

std::int32_t TSioCustomComPort::PutBlock(const void* buffer, std::uint32_t length) {
    if (TSioBaseDispatcher* d = OperationDispatcher())
        CheckException(this, d->PutBlock(buffer, length));
    return 0;
}

void TSioCustomComPort::PutChar(char c) {
    if (TSioBaseDispatcher* d = OperationDispatcher())
        CheckException(this, d->PutChar(std::uint8_t(c)));
}

std::int32_t TSioCustomComPort::GetBlock(void* buffer, std::uint32_t length) {
    TSioBaseDispatcher* d = OperationDispatcher();
    return d ? CheckException(this, d->GetBlock(buffer, length)) : 0;
}

std::int32_t TSioCustomComPort::PeekBlock(void* buffer, std::uint32_t length) {
    TSioBaseDispatcher* d = OperationDispatcher();
    return d ? CheckException(this, d->PeekBlock(buffer, length)) : 0;
}

char TSioCustomComPort::GetChar() {
    std::uint8_t c = 0;
    if (TSioBaseDispatcher* d = OperationDispatcher())
        CheckException(this, d->GetChar(c));
    return char(c);
}

char TSioCustomComPort::PeekChar(std::uint32_t position) {
    std::uint8_t c = 0;
    if (TSioBaseDispatcher* d = OperationDispatcher())
        CheckException(this, d->PeekChar(c, position));
    return char(c);
}

bool TSioCustomComPort::CharReady() {
    TSioBaseDispatcher* d = OperationDispatcher();
    return d && d->CharReady();
}

void TSioCustomComPort::FlushInBuffer() {
    if (TSioBaseDispatcher* d = OperationDispatcher())
        CheckException(this, d->FlushInBuffer());
}

void TSioCustomComPort::FlushOutBuffer() {
    if (TSioBaseDispatcher* d = OperationDispatcher())
        CheckException(this, d->FlushOutBuffer());
}

void TSioCustomComPort::SendBreak(std::uint32_t ticks, bool yield) {
    if (TSioBaseDispatcher* d = OperationDispatcher())
        d->SendBreak(ticks, yield);
}

void TSioCustomComPort::SetBreak(bool on) {
    if (TSioBaseDispatcher* d = OperationDispatcher())
        d->SetBreak(on);
}

void TSioCustomComPort::ProcessCommunications() {
    if (TSioBaseDispatcher* d = OperationDispatcher())
        CheckException(this, d->ProcessCommunications());
}

std::uint16_t TSioCustomComPort::AddDataTrigger(const std::string& text, bool ignoreCase) {
    TSioBaseDispatcher* d = OperationDispatcher();
    // The length is passed along with the data, so a text may contain zero bytes; 0 comes back
    // when the port is shutting down.
    return d ? std::uint16_t(CheckException(
                   this, d->AddDataTriggerLen(text.data(), ignoreCase, std::uint32_t(text.size()))))
             : 0;
}

std::uint16_t TSioCustomComPort::AddTimerTrigger() {
    TSioBaseDispatcher* d = OperationDispatcher();
    return d ? std::uint16_t(CheckException(this, d->AddTimerTrigger())) : 0;
}

std::uint16_t TSioCustomComPort::AddStatusTrigger(std::uint16_t kind) {
    TSioBaseDispatcher* d = OperationDispatcher();
    return d ? std::uint16_t(CheckException(this, d->AddStatusTrigger(kind))) : 0;
}

void TSioCustomComPort::SetTimerTrigger(std::uint16_t handle, std::int32_t ticks, bool activate) {
    if (TSioBaseDispatcher* d = OperationDispatcher())
        CheckException(this, d->SetTimerTrigger(handle, ticks, activate));
}

void TSioCustomComPort::SetStatusTrigger(std::uint16_t handle, std::uint32_t value, bool activate) {
    if (TSioBaseDispatcher* d = OperationDispatcher())
        CheckException(this, d->SetStatusTrigger(handle, value, activate));
}

void TSioCustomComPort::RemoveTrigger(std::uint16_t handle) {
    // Triggers can be removed only on an open port; at any other time the call does nothing.
    if (portState_ == psOpen)
        CheckException(this, dispatcher_->RemoveTrigger(handle));
}

void TSioCustomComPort::RemoveAllTriggers() {
    if (portState_ != psOpen)
        return;
    dispatcher_->RemoveAllTriggers();
    // The length trigger goes with the rest, so the stored length drops to 0 to match the
    // dispatcher.
    triggerLength_ = 0;
}

void TSioCustomComPort::InitTracing(std::uint32_t entries) {
    if (TSioBaseDispatcher* d = OperationDispatcher())
        CheckException(this, d->InitTracing(entries));
}

void TSioCustomComPort::DumpTrace(const std::string& fileName, bool inHex, bool allHex) {
    if (TSioBaseDispatcher* d = OperationDispatcher())
        CheckException(this, d->DumpTrace(fileName, inHex, allHex));
}

void TSioCustomComPort::AppendTrace(const std::string& fileName, bool inHex, bool allHex) {
    if (TSioBaseDispatcher* d = OperationDispatcher())
        CheckException(this, d->AppendTrace(fileName, inHex, allHex));
}

void TSioCustomComPort::ClearTracing() {
    if (TSioBaseDispatcher* d = OperationDispatcher())
        d->ClearTracing();
}

void TSioCustomComPort::AbortTracing() {
    if (TSioBaseDispatcher* d = OperationDispatcher())
        d->AbortTracing();
}

void TSioCustomComPort::StartTracing() {
    if (TSioBaseDispatcher* d = OperationDispatcher())
        d->StartTracing();
}

void TSioCustomComPort::StopTracing() {
    if (TSioBaseDispatcher* d = OperationDispatcher())
        d->StopTracing();
}

void TSioCustomComPort::AddTraceEntry(char kind, char c) {
    if (TSioBaseDispatcher* d = OperationDispatcher())
        d->AddTraceEntry(kind, std::uint8_t(c));
}

void TSioCustomComPort::InitLogging(std::uint32_t maxBytes) {
    if (TSioBaseDispatcher* d = OperationDispatcher())
        d->InitDispatchLogging(maxBytes);
}

void TSioCustomComPort::DumpLog(const std::string& fileName, bool inHex, bool allHex) {
    if (TSioBaseDispatcher* d = OperationDispatcher())
        CheckException(this, d->DumpDispatchLog(fileName, inHex, allHex));
}

void TSioCustomComPort::AppendLog(const std::string& fileName, bool inHex, bool allHex) {
    if (TSioBaseDispatcher* d = OperationDispatcher())
        CheckException(this, d->AppendDispatchLog(fileName, inHex, allHex));
}

void TSioCustomComPort::ClearLogging() {
    if (TSioBaseDispatcher* d = OperationDispatcher())
        d->ClearDispatchLogging();
}

void TSioCustomComPort::AbortLogging() {
    if (TSioBaseDispatcher* d = OperationDispatcher())
        d->AbortDispatchLogging();
}

void TSioCustomComPort::StartLogging() {
    if (TSioBaseDispatcher* d = OperationDispatcher())
        d->StartDispatchLogging();
}

void TSioCustomComPort::StopLogging() {
    if (TSioBaseDispatcher* d = OperationDispatcher())
        d->StopDispatchLogging();
}

void TSioCustomComPort::AddStringToLog(const std::string& text) {
    if (TSioBaseDispatcher* d = OperationDispatcher())
        d->AddStringToLog(text);
}

// String waits.

bool TSioCustomComPort::CheckForString(std::uint8_t& index, char c, const std::string& text,
                                       bool ignoreCase) {
    // index is how many characters of text have matched so far. On a mismatch matching starts
    // over, at 1 if the character equals the first one. With text "ab", the input a, a, b gives 1,
    // 1, then 2, which resets index to 0 and returns true.
    if (text.empty())
        return false;
    const char folded = Fold(c, ignoreCase);
    if (index < text.size() && folded == Fold(text[index], ignoreCase)) {
        if (++index == text.size()) {
            index = 0;
            return true;
        }
        return false;
    }
    index = folded == Fold(text[0], ignoreCase) ? 1 : 0;
    return false;
}

void TSioCustomComPort::PrepareWait() {
    // The event-busy state before this call is remembered, so the next WaitForTexts restores that
    // state and not the one this call set.
    if (TSioBaseDispatcher* d = OperationDispatcher()) {
        d->SetEventBusy(waitWasBusy_, true);
        waitPrepared_ = true;
    }
}

// The result is the 1-based index of the first text matched, 0 on timeout or when the port closes,
// and -1 when yielding sees WM_QUIT.
std::int32_t TSioCustomComPort::WaitForTexts(const std::vector<std::string>& texts, std::int32_t timeout,
                                             bool yield, bool ignoreCase) {
    TSioBaseDispatcher* d = OperationDispatcher();
    if (!d)
        return 0;
    bool wasBusy = false;
    d->SetEventBusy(wasBusy, true); // a close meanwhile is deferred
    // After PrepareWait the busy state from before the preparation is the one restored.
    if (waitPrepared_)
        wasBusy = waitWasBusy_;
    waitPrepared_ = false;
    EventTimer timer;
    NewTimer(timer, timeout);
    std::vector<std::uint8_t> matched(texts.size(), 0);
    std::int32_t found = 0;
    bool quit = false;
    try {
        while (found == 0 && !TimerExpired(timer)) {
            // Each pass drains every waiting character, giving each to WaitChar and then to every
            // text's matcher in order, so the earliest text in the list wins a tie.
            for (std::uint8_t c = 0; found == 0;) {
                const std::int32_t r = d->GetChar(c);
                if (r == ecBufferIsEmpty || CheckException(this, r) < 0)
                    break; // nothing waits now; any other failure is the caller's
                WaitChar(char(c));
                for (std::size_t i = 0; i < texts.size() && found == 0; ++i) {
                    if (CheckForString(matched[i], char(c), texts[i], ignoreCase))
                        found = std::int32_t(i + 1);
                }
            }
            if (found != 0)
                break;
            if (yield && SafeYield() == WM_QUIT) {
                quit = true;
                break;
            }
            // The port closed under the wait: the mark stays with the dispatcher, which the close's
            // deferred message frees whatever the mark says, and a new open starts without it.
            if (dispatcher_.get() != d || portState_ != psOpen)
                return 0;
            Sleep(1);
        }
    } catch (...) {
        // The busy state is restored only on the dispatcher that was marked, and only if it is
        // still this port's.
        if (dispatcher_.get() == d)
            d->SetEventBusy(wasBusy, wasBusy);
        throw;
    }
    // A match found just as the timer ran out still counts, because found is checked before
    // expiry.
    const bool expired = TimerExpired(timer);
    bool ignored = false;
    d->SetEventBusy(ignored, wasBusy);
    if (quit)
        return -1; // the program ends
    return expired && found == 0 ? 0 : found;
}

bool TSioCustomComPort::WaitForString(const std::string& text, std::int32_t timeout, bool yield,
                                      bool ignoreCase) {
    // An empty text counts as found at once, without reading the port.
    if (text.empty())
        return true;
    return WaitForTexts({text}, timeout, yield, ignoreCase) != 0;
}

std::int32_t TSioCustomComPort::WaitForMultiString(const std::string& texts, std::int32_t timeout, bool yield,
                                                   bool ignoreCase, char separator) {
    // Only the first MaxWaitTextLength characters are split. "OK|ERROR" with '|' gives "OK" and
    // "ERROR", and ERROR arriving returns 2; an empty piece from "||" can never match, and a
    // trailing separator adds no piece.
    const std::string all = texts.substr(0, MaxWaitTextLength);
    std::vector<std::string> alternatives;
    std::size_t start = 0;
    while (start < all.size() && alternatives.size() < MaxWaitTexts) {
        const std::size_t end = std::min(all.find(separator, start), all.size());
        alternatives.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    const std::int32_t found = WaitForTexts(alternatives, timeout, yield, ignoreCase);
    // WM_QUIT, signalled as -1, is reported here as 0, the same as a timeout.
    return found < 0 ? 0 : found;
}

// Neither needs the dispatcher.

void TSioCustomComPort::ForcePortOpen() {
    // Only with autoOpen_ set does this latch an open, which Loaded performs.
    if (autoOpen_)
        openOnLoad_ = true;
}

std::string TSioCustomComPort::ComName(std::uint16_t number) {
    // e.g. 5 gives "COM5", the name without the device-namespace prefix that DeviceName adds.
    return "COM" + std::to_string(number);
}

TSioCustomComPort* TSioCustomComPort::SearchComPort(const void* component) {
    // The search goes depth first through owned components and returns the first port found,
    // nearest branches first.
    for (TSioBaseComponent* owned : OwnedComponents(component)) {
        if (auto* port = dynamic_cast<TSioCustomComPort*>(owned))
            return port;
        if (TSioCustomComPort* port = SearchComPort(owned))
            return port;
    }
    return nullptr;
}

void TSioCustomComPort::RegisterUser(HWND window) {
    // Entries hold a window handle, a plain callback, an extended callback and the extended flag;
    // duplicates are allowed, and each one is told.
    users_.push_back({window, {}, {}, false});
}

void TSioCustomComPort::RegisterUserEx(HWND window) {
    users_.push_back({window, {}, {}, true});
}

void TSioCustomComPort::RegisterUserCallback(TPortCallback callback) {
    users_.push_back({0, callback, {}, false});
}

void TSioCustomComPort::RegisterUserCallbackEx(TPortCallbackEx callback) {
    users_.push_back({0, {}, callback, true});
}

void TSioCustomComPort::DeregisterUser(HWND window) {
    // During destruction the list is left alone, because the destructor clears it.
    if (!(ComponentState() & csDestroying))
        std::erase_if(users_, [window](const TUserListEntry& e) { return e.Handle == window; });
}

void TSioCustomComPort::DeregisterUserCallback(TPortCallback callback) {
    if (!(ComponentState() & csDestroying))
        std::erase_if(users_, [&](const TUserListEntry& e) {
            // Callbacks compare by Code alone, and window entries are never removed by a callback
            // deregistration.
            return !e.Handle && !e.IsEx && e.Callback.Code == callback.Code;
        });
}

void TSioCustomComPort::DeregisterUserCallbackEx(TPortCallbackEx callback) {
    if (!(ComponentState() & csDestroying))
        std::erase_if(users_, [&](const TUserListEntry& e) {
            return !e.Handle && e.IsEx && e.CallbackEx.Code == callback.Code;
        });
}

// This port is closed first and takes over the source's settings closed; a recording state other
// than on becomes off.
void TSioCustomComPort::Assign(const TSioCustomComPort& source) {
    if (&source == this)
        return;
    SetOpen(false);
    users_ = source.users_;
    deviceLayer_ = source.deviceLayer_;
    comNumber_ = source.comNumber_;
    baud_ = source.baud_;
    promptForPort_ = source.promptForPort_;
    parity_ = source.parity_;
    dataBits_ = source.dataBits_;
    stopBits_ = source.stopBits_;
    inSize_ = source.inSize_;
    outSize_ = source.outSize_;
    autoOpen_ = source.autoOpen_;
    open_ = false;
    dtr_ = source.dtr_;
    rts_ = source.rts_;
    hwFlowOptions_ = source.hwFlowOptions_;
    swFlowOptions_ = source.swFlowOptions_;
    xOnChar_ = source.xOnChar_;
    xOffChar_ = source.xOffChar_;
    bufferFull_ = source.bufferFull_;
    bufferResume_ = source.bufferResume_;
    useEventWord_ = source.useEventWord_;
    commNotificationLevel_ = source.commNotificationLevel_;
    rs485Mode_ = source.rs485Mode_;
    // A state other than on or off means nothing to a closed port.
    trace_ = source.trace_;
    log_ = source.log_;
    for (TRecording* recording : {&trace_, &log_})
        recording->State = recording->State == tlOn ? tlOn : tlOff;
    triggerLength_ = source.triggerLength_;
    onTrigger_ = source.onTrigger_;
    onTriggerAvail_ = source.onTriggerAvail_;
    onTriggerData_ = source.onTriggerData_;
    onTriggerStatus_ = source.onTriggerStatus_;
    onTriggerTimer_ = source.onTriggerTimer_;
    onPortOpen_ = source.onPortOpen_;
    onPortClose_ = source.onPortClose_;
    tapiMode_ = source.tapiMode_;
    // When the source is open its current triggers are copied into this port's save buffer, so
    // this port's next open restores them.
    if (source.portState_ == psOpen) {
        source.dispatcher_->SaveTriggers(saveTriggers_);
        triggersSaved_ = true;
    }
}
