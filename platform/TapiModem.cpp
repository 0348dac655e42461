/*
 * Drives an AT-command modem on a serial device as a state machine for one telephony line. Open
 * builds a read notifier, a repeating system timer for awaited answers (Wait) and a single-shot
 * guard timer for the escape, and each of their callbacks runs through Handle so that Close knows
 * whether it may destroy them at once. Commands go out through Send. Each answer line is read byte
 * by byte in ReadAvailable, turned into a TModemResult by ParseModemLine and acted on by TakeLine
 * according to state_, while timeouts go to TimedOut and device failures to Lost. News reaches the
 * owner through the TEvents callbacks, and HangUp and SwapHold report back through the callbacks
 * they are given.
 */
#include "platform/TapiModem.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <QFile>
#include <QSocketNotifier>
#include <QTimer>

#include "platform/Cp1251.h"
#include "platform/Timer.h"
#include "platform/Warning.h"

namespace {

// Shared by all modems and changed through SetModemEscapeGuardMs: the silence kept before "+++";
// Escape waits three times it for the OK, so 1000 gives 3000 ms.
int escapeGuardMs = 1000;
constexpr std::size_t MaxLine = 256;     // of what the modem says; the rest of a longer line is dropped
constexpr std::size_t MaxPartyText = 64; // of a caller's number or name
constexpr int WriteWaitMs = 1000;        // for the device to take a command
constexpr int DataWatchMs = 1000;        // between looks at a data call's device, which the port reads
// The only characters DialString passes into an ATD command; ';' and '\r' are absent, so a number
// cannot end the command or turn a data dial into a voice one.
constexpr const char* DialCharacters = "0123456789*#+ABCDabcd,TPWtpw!@";
constexpr const char* DialFillers = " -().";

// Only spaces and tabs go; ReadAvailable never stores '\r', so lines reach here without it.
std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Only the text side is uppercased, so the prefix must be written in upper case: "+clip: 1"
// matches "+CLIP:", but a prefix with a lower-case letter never matches.
bool StartsWith(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    return true;
}

// A whole-line match under the same case rule: "ok" is OK, "OKAY" is not.
bool Is(std::string_view text, std::string_view word) {
    return text.size() == word.size() && StartsWith(text, word);
}

// Printable ASCII as it is, anything else as '?', at most MaxPartyText characters.
std::string PartyText(std::string_view text) {
    std::string out;
    for (const char c : text.substr(0, MaxPartyText))
        out += c >= 0x20 && c < 0x7F ? c : '?';
    return out;
}

// The fields of "+CLIP: <number>,<type>,<subaddr>,<satype>,<alpha>,<CLI validity>", quotes dropped.
std::vector<std::string_view> ClipFields(std::string_view text) {
    // A comma inside quotes does not split, and the loop's last pass at i == size always pushes
    // the final field, so even empty text gives one field. Example: "\"123\",129,,,\"A,B\",0"
    // gives 123, 129, two empty fields, A,B and 0.
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    bool quoted = false;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] == '"')
            quoted = !quoted;
        if (i == text.size() || (text[i] == ',' && !quoted)) {
            std::string_view field = Trimmed(text.substr(start, i - start));
            // Only a field wrapped in quotes at both ends loses them; inner quotes stay.
            if (field.size() >= 2 && field.front() == '"' && field.back() == '"')
                field = field.substr(1, field.size() - 2);
            fields.push_back(field);
            start = i + 1;
        }
    }
    return fields;
}

TModemCaller CallerOf(std::string_view text) {
    const std::vector<std::string_view> fields = ClipFields(text);
    TModemCaller caller;
    // fields[0] always exists, since ClipFields returns at least one field.
    caller.Number = PartyText(fields[0]);
    caller.Name = fields.size() > 4 ? PartyText(fields[4]) : std::string();
    const std::string_view validity = fields.size() > 5 ? fields[5] : std::string_view();
    if (validity == "1")
        caller.Flags = LINECALLPARTYID_BLOCKED;
    else if (validity == "2")
        caller.Flags = LINECALLPARTYID_UNAVAIL;
    else
        caller.Flags = (caller.Number.empty() ? 0 : LINECALLPARTYID_ADDRESS) |
                       (caller.Name.empty() ? 0 : LINECALLPARTYID_NAME);
    if (!caller.Flags)
        caller.Flags = LINECALLPARTYID_UNKNOWN;
    if (caller.Flags & (LINECALLPARTYID_BLOCKED | LINECALLPARTYID_UNAVAIL))
        caller.Number.clear(), caller.Name.clear();
    return caller;
}

// The rate a CONNECT names: its leading digits ("CONNECT 9600/RLP"), 0 for none or too many.
DWORD RateOf(std::string_view rest) {
    rest = Trimmed(rest);
    DWORD rate = 0;
    // At most nine leading digits are read, so the rate stays under 10^9 and fits a DWORD. Reading
    // stops at the first non-digit: " 9600/RLP" gives 9600, while "/9600" gives 0.
    for (std::size_t i = 0; i < rest.size() && i < 9 && rest[i] >= '0' && rest[i] <= '9'; ++i)
        rate = rate * 10 + DWORD(rest[i] - '0');
    return rate;
}

// The number as a modem dials it: what a person writes between the digits goes; nothing else may
// come into the command line.
std::optional<std::string> DialString(const std::string& number) {
    // Fillers are dropped and anything else outside DialCharacters rejects the whole number:
    // "(012) 345-67" gives "01234567", and "12;H" gives nothing.
    std::string dial;
    for (const char c : number) {
        // strchr finds the terminator when it is asked for '\0', so a NUL would otherwise count as
        // a filler or a dial character.
        if (c != 0 && std::strchr(DialFillers, c))
            continue;
        if (c == 0 || !std::strchr(DialCharacters, c))
            return std::nullopt;
        dial += c;
    }
    // A number made only of fillers is refused, so "ATD\r" is never sent.
    if (dial.empty())
        return std::nullopt;
    return dial;
}

// It may be the notifier or a timer whose signal runs now: then it goes once the event loop is back.
template <class T> void LetGo(std::unique_ptr<T>& object, bool later) {
    if (later)
        object.release()->deleteLater();
    else
        object.reset();
}

} // namespace

void SetModemEscapeGuardMs(int ms) {
    escapeGuardMs = ms;
}

// A line matching none of the forms keeps the default Kind of TModemResult. "ERROR" must be the
// whole line, whereas the +CME and +CMS errors match by prefix, whatever follows.
TModemResult ParseModemLine(std::string_view line) {
    line = Trimmed(line);
    TModemResult result;
    if (Is(line, "OK"))
        result.Kind = TModemResult::Ok;
    else if (Is(line, "ERROR") || StartsWith(line, "+CME ERROR") || StartsWith(line, "+CMS ERROR"))
        result.Kind = TModemResult::Error;
    else if (Is(line, "NO CARRIER"))
        result.Kind = TModemResult::NoCarrier;
    else if (Is(line, "BUSY"))
        result.Kind = TModemResult::Busy;
    else if (Is(line, "NO ANSWER"))
        result.Kind = TModemResult::NoAnswer;
    else if (Is(line, "NO DIALTONE") || Is(line, "NO DIAL TONE"))
        result.Kind = TModemResult::NoDialtone;
    else if (Is(line, "RING") || StartsWith(line, "+CRING:"))
        result.Kind = TModemResult::Ring;
    else if (StartsWith(line, "+CLIP:")) {
        result.Kind = TModemResult::CallerId;
        // Six characters is the length of "+CLIP:", so CallerOf gets only the fields.
        result.Caller = CallerOf(line.substr(6));
    } else if (StartsWith(line, "CONNECT") && (line.size() == 7 || line[7] == ' ' || line[7] == '/')) {
        result.Kind = TModemResult::Connect;
        result.Rate = RateOf(line.substr(7));
    }
    return result;
}

TTapiModem::TTapiModem(QString device, TEvents events)
    : device_(std::move(device)), events_(std::move(events)) {}

// Nobody is told any more: the line goes with it.
TTapiModem::~TTapiModem() {
    // Close calls hungUp_ and held_(false) when they are set; emptying them first keeps those
    // callbacks from running during destruction.
    hungUp_ = nullptr;
    held_ = nullptr;
    Close();
}

// A modem that is already open returns 0 at once, and config and lineName are then ignored.
LONG TTapiModem::Open(const std::optional<TTapiDevConfig>& config, const std::string& lineName) {
    if (fd_ >= 0)
        return 0;
    if (const LONG error = OpenTapiDevice(device_, config, lineName, &fd_))
        return error;
    // Each callback enters through Handle, so Close called from inside one defers deletion through
    // LetGo.
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated,
                     [this] { Handle(&TTapiModem::ReadAvailable); });
    // tkSystem: this timer goes on after TTimer::HaltAll. It stays disabled until Wait.
    wait_ = std::make_unique<TTimer>(nullptr, tkSystem);
    wait_->SetEnabled(false);
    wait_->SetOnTimer([this] { Handle(&TTapiModem::TimedOut); });
    guard_ = std::make_unique<QTimer>();
    guard_->setSingleShot(true);
    QObject::connect(guard_.get(), &QTimer::timeout, [this] { Handle(&TTapiModem::Escape); });
    // Idle is a reading state, so SetState enables the notifier.
    SetState(TState::Idle);
    return 0;
}

void TTapiModem::Close() {
    if (fd_ < 0)
        return;
    // Everything is disabled before LetGo, so an object whose deletion is deferred fires nothing
    // more before it goes.
    notifier_->setEnabled(false);
    wait_->SetEnabled(false);
    guard_->stop();
    // handling_ above 0 means one of these objects' signals is being handled now, and destroying
    // its sender mid-emission is what deleteLater avoids.
    LetGo(notifier_, handling_ > 0);
    LetGo(wait_, handling_ > 0);
    LetGo(guard_, handling_ > 0);
    ::close(fd_);
    fd_ = -1;
    line_.clear();
    // Completion callbacks run last, after state_ is Closed, so a callback that calls Open sees a
    // closed modem. std::exchange empties each member before the call, so a callback may set a new
    // one.
    state_ = TState::Closed;
    if (auto done = std::exchange(hungUp_, nullptr))
        done();
    if (auto done = std::exchange(held_, nullptr))
        done(false);
}

void TTapiModem::Handle(void (TTapiModem::*handler)()) {
    // A counter, not a flag, so nested handlers (a callback that re-enters the event loop) still
    // count correctly.
    ++handling_;
    (this->*handler)();
    --handling_;
}

bool TTapiModem::InCall() const {
    // Hanging-up states, Escaping and PassThrough all count as in a call.
    return state_ != TState::Closed && state_ != TState::Idle && state_ != TState::Listening;
}

bool TTapiModem::Reading() const {
    // In Data, PassThrough and Escaping the device's input belongs to someone else, so the
    // notifier is off and nothing is read.
    return state_ != TState::Closed && state_ != TState::Data && state_ != TState::PassThrough &&
           state_ != TState::Escaping;
}

// Every change of state cancels any pending wait, so callers that need a timeout call Wait after
// SetState, never before. Leaving a reading state drops any half line, so it cannot join the next
// one.
void TTapiModem::SetState(TState state) {
    state_ = state;
    if (wait_)
        wait_->SetEnabled(false);
    if (notifier_)
        notifier_->setEnabled(Reading());
    if (!Reading())
        line_.clear();
}

// Needs Open to have run. A change of interval or of Enabled restarts the period, and the timer
// repeats until disabled, as TimedOut does first.
void TTapiModem::Wait(int ms) {
    wait_->SetInterval(ms);
    wait_->SetEnabled(true);
}

// The whole text, or false: a modem that takes no command within a second is as good as gone.
bool TTapiModem::Send(const std::string& text) {
    // One deadline covers all partial writes: if an earlier poll used 600 ms, the next waits at
    // most 400. EAGAIN, EINTR or a zero-byte write lead to a poll for writability, and any other
    // write error fails at once.
    std::size_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WriteWaitMs);
    while (done < text.size()) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n > 0) {
            done += std::size_t(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd out{fd_, POLLOUT, 0};
        // Time used up, a poll timeout or a poll error all give false.
        if (left.count() <= 0 || ::poll(&out, 1, int(left.count())) <= 0)
            return false;
    }
    return true;
}

void TTapiModem::Listen() {
    // From Idle the command enabling caller ID goes out once; its OK arrives in Listening, where
    // TakeLine ignores it.
    if (state_ != TState::Idle && state_ != TState::Listening)
        return;
    if (state_ == TState::Idle)
        Send("AT+CLIP=1\r"); // without it the modem names no caller
    SetState(TState::Listening);
}

LONG TTapiModem::Dial(const std::string& number, bool voice) {
    if (state_ != TState::Idle && state_ != TState::Listening)
        return LINEERR_CALLUNAVAIL;
    const std::optional<std::string> dial = DialString(number);
    if (!dial)
        return LINEERR_INVALADDRESS;
    ::tcflush(fd_, TCIFLUSH); // what the modem said before is no answer to this
    line_.clear();
    // A trailing ';' makes a Hayes modem place a voice call, which it reports with OK rather than
    // CONNECT; TakeLine relies on voice_ to tell the two apart.
    if (!Send("ATD" + *dial + (voice ? ";\r" : "\r")))
        return LINEERR_OPERATIONFAILED;
    voice_ = voice;
    SetState(TState::Dialling);
    Wait(DialResultMs);
    return 0;
}

LONG TTapiModem::Answer() {
    // Answering is possible only after a RING has moved the modem to Ringing.
    if (state_ != TState::Ringing)
        return LINEERR_INVALCALLSTATE;
    if (!Send("ATA\r"))
        return LINEERR_OPERATIONFAILED;
    SetState(TState::Answering);
    Wait(DialResultMs);
    return 0;
}

// Any state is left without a command. The device is then not read, and HangUp from PassThrough
// only returns to Idle.
void TTapiModem::PassThrough() {
    SetState(TState::PassThrough);
}

void TTapiModem::HangUp(std::function<void()> done) {
    // A second request joins the first: the callbacks run in the order asked for, and an empty
    // later one is skipped.
    if (hungUp_) { // already on its way
        hungUp_ = [first = std::move(hungUp_), done = std::move(done)] {
            first();
            if (done)
                done();
        };
        return;
    }
    hungUp_ = std::move(done);
    switch (state_) {
    case TState::Data:
        // "+++" must follow a silence, so the guard timer calls Escape later; Escaping reads
        // nothing, leaving the call's bytes unread until then.
        SetState(TState::Escaping);
        guard_->start(escapeGuardMs);
        return;
    case TState::Dialling:
    case TState::Answering:
        SetState(TState::Aborting);
        // Under Hayes rules any character aborts a dial or answer in progress; the OK or NO
        // CARRIER that follows leads to ATH, and if none comes in time TimedOut sends ATH anyway.
        if (!Send("\r"))
            return Lost();
        Wait(ModemAnswerMs);
        return;
    case TState::Holding:
        // A swap still waiting for its answer is reported failed before the hang-up.
        if (auto held = std::exchange(held_, nullptr))
            held(false);
        return SendHangUp();
    case TState::Ringing:
    case TState::Voice:
    case TState::Held:
        return SendHangUp();
    case TState::PassThrough:
        SetState(TState::Idle);
        return HungUp();
    // Closed, Idle, Listening and the states already hanging up finish at once: the modem goes to
    // Idle unless it is Closed, and done runs now.
    default:
        return HungUp();
    }
}

void TTapiModem::SwapHold(std::function<void(bool ok)> done) {
    // A refusal calls done synchronously with false. holdFrom_ lets an OK pick the opposite state
    // and lets an error or timeout restore the old one.
    if ((state_ != TState::Voice && state_ != TState::Held) || !Send("AT+CHLD=2\r")) {
        done(false);
        return;
    }
    holdFrom_ = state_;
    held_ = std::move(done);
    SetState(TState::Holding);
    Wait(ModemAnswerMs);
}

// The silence before "+++" has passed: the escape, then the silence after it, which the modem ends
// with its OK.
void TTapiModem::Escape() {
    // The guard timer may fire after Close or Lost has changed the state, and then nothing is
    // sent.
    if (state_ != TState::Escaping)
        return;
    ::tcflush(fd_, TCIFLUSH); // the call's last bytes, which nobody reads any more
    if (!Send("+++"))
        return Lost();
    // It marks the next OK as the escape's, so TakeLine sends ATH instead of finishing.
    escaped_ = true;
    SetState(TState::HangingUp); // reading again, for the escape's OK
    Wait(3 * escapeGuardMs);     // the silence after it, and time for the OK
}

// escaped_ is cleared, so the OK that follows finishes the hang-up.
void TTapiModem::SendHangUp() {
    if (!Send("ATH\r"))
        return Lost();
    escaped_ = false;
    SetState(TState::HangingUp);
    Wait(ModemAnswerMs);
}

void TTapiModem::HungUp() {
    // Lost may already have closed the modem, and then it stays Closed.
    if (state_ != TState::Closed)
        SetState(TState::Idle);
    if (auto done = std::exchange(hungUp_, nullptr))
        done();
}

void TTapiModem::Ended(DWORD mode) {
    // The state is Idle before the event, so its handler sees a modem out of a call. Listening
    // does not resume by itself; the owner calls Listen again.
    SetState(TState::Idle);
    if (events_.Disconnected)
        events_.Disconnected(mode);
}

void TTapiModem::TimedOut() {
    // wait_ repeats, so it is stopped before anything else; a case that still needs a timeout sets
    // it again.
    wait_->SetEnabled(false);
    switch (state_) {
    case TState::Ringing: // the caller gave up
        // No RING came within RingGapMs. Returning to Listening rather than Idle keeps Listen from
        // sending the caller-ID command again.
        SetState(TState::Listening);
        if (events_.Disconnected)
            events_.Disconnected(LINEDISCONNECTMODE_NORMAL);
        return;
    case TState::Dialling:
    case TState::Answering:
        return Ended(LINEDISCONNECTMODE_UNAVAIL);
    case TState::Aborting:
        return SendHangUp();
    case TState::HangingUp:
        // Without escaped_ the wait was for ATH's OK, and its absence is taken as done.
        if (escaped_) // no OK to the escape: the modem may be back already
            return SendHangUp();
        return HungUp();
    case TState::Holding:
        SetState(holdFrom_);
        if (auto held = std::exchange(held_, nullptr))
            held(false);
        return;
    case TState::Data: // without reading: the bytes are the port's
        // events is 0, so only hang-up, error or invalid descriptor can be reported; nothing is
        // read, and the look repeats every DataWatchMs.
        if (pollfd out{fd_, 0, 0}; ::poll(&out, 1, 0) > 0 && (out.revents & (POLLHUP | POLLERR | POLLNVAL)))
            return Lost();
        return Wait(DataWatchMs);
    default:
        return;
    }
}

// One byte at a time: after the CONNECT line the rest is the port's.
void TTapiModem::ReadAvailable() {
    // Both conditions are checked again for each byte, because TakeLine may switch to Data (the
    // bytes after CONNECT must stay unread) or its callbacks may close the device.
    while (fd_ >= 0 && Reading()) {
        pollfd in{fd_, POLLIN, 0};
        if (::poll(&in, 1, 0) <= 0)
            return;
        // Readiness without POLLIN means only a hang-up or an error remains.
        if (!(in.revents & POLLIN))
            return Lost(); // hung up or failed
        char c = 0;
        const ssize_t n = ::read(fd_, &c, 1);
        // A read of -1 with EAGAIN or EINTR ends this round; 0 (end of file) or any other error is
        // a lost device.
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (n <= 0)
            return Lost();
        // '\n' ends a line and '\r' is dropped. Bytes beyond MaxLine are dropped, so a 300-byte
        // line keeps its first 256.
        if (c == '\n') {
            const std::string line = std::exchange(line_, {});
            if (!StartsWith(Trimmed(line), "AT")) // the modem's echo of a command
                TakeLine(ParseModemLine(line));
        } else if (c != '\r' && line_.size() < MaxLine) {
            line_ += c;
        }
    }
}

void TTapiModem::TakeLine(const TModemResult& result) {
    using R = TModemResult;
    // The results that end a call attempt; mode maps each to its disconnect mode, and ERROR falls
    // to UNAVAIL.
    const bool ends = result.Kind == R::NoCarrier || result.Kind == R::Busy || result.Kind == R::NoAnswer ||
                      result.Kind == R::NoDialtone || result.Kind == R::Error;
    const auto mode = [&] {
        switch (result.Kind) {
        case R::Busy:
            return LINEDISCONNECTMODE_BUSY;
        case R::NoAnswer:
            return LINEDISCONNECTMODE_NOANSWER;
        case R::NoDialtone:
            return LINEDISCONNECTMODE_NODIALTONE;
        case R::NoCarrier:
            return LINEDISCONNECTMODE_NORMAL;
        default:
            return LINEDISCONNECTMODE_UNAVAIL;
        }
    };
    switch (state_) {
    case TState::Listening:
    case TState::Ringing:
        if (result.Kind == R::Ring) {
            // A RING from Listening starts a new call and forgets the last caller. Every RING
            // restarts the RingGapMs wait, so the timeout counts from the latest RING.
            if (state_ == TState::Listening)
                caller_ = {};
            SetState(TState::Ringing);
            Wait(RingGapMs);
            if (events_.Ring)
                events_.Ring();
        } else if (result.Kind == R::CallerId && state_ == TState::Ringing && result.Caller != caller_) {
            caller_ = result.Caller;
            if (events_.Caller)
                events_.Caller(caller_);
        }
        return;
    case TState::Dialling:
    case TState::Answering:
        // OK means connected only for a voice dial or in answering, since a data dial's OK is not
        // its connection. voice_ is set from the result, so an answered call learns its kind here.
        if (result.Kind == R::Connect || (result.Kind == R::Ok && (voice_ || state_ == TState::Answering))) {
            const bool data = result.Kind == R::Connect;
            voice_ = !data;
            SetState(data ? TState::Data : TState::Voice);
            if (data)
                Wait(DataWatchMs);
            if (events_.Connected)
                events_.Connected(result.Rate, data);
        } else if (ends) {
            Ended(mode());
        }
        return;
    case TState::Voice:
    case TState::Held:
        // Only NO CARRIER and BUSY end a voice call; other lines are ignored here.
        if (result.Kind == R::NoCarrier || result.Kind == R::Busy)
            Ended(LINEDISCONNECTMODE_NORMAL);
        return;
    case TState::Holding:
        if (result.Kind == R::Ok || result.Kind == R::Error) {
            // OK swaps between Voice and Held; ERROR restores holdFrom_.
            SetState(result.Kind == R::Ok ? (holdFrom_ == TState::Voice ? TState::Held : TState::Voice)
                                          : holdFrom_);
            if (auto held = std::exchange(held_, nullptr))
                held(result.Kind == R::Ok);
        }
        return;
    case TState::Aborting:
        // The abort's OK, or any ending result, leads to ATH.
        if (result.Kind == R::Ok || ends)
            SendHangUp();
        return;
    case TState::HangingUp:
        if (result.Kind == R::Ok && escaped_) // the escape's: now the hang-up
            return SendHangUp();
        if (result.Kind == R::Ok || ends)
            HungUp();
        return;
    default:
        return;
    }
}

// The device failed: a call on it ends, and the device is let go.
void TTapiModem::Lost() {
    // Taken before Close, which sets Closed. Aborting, HangingUp, Escaping and PassThrough are not
    // counted, so losing the device in those states reports Gone rather than Disconnected. Close
    // runs any hang-up or hold callbacks before the event.
    const bool inCall = state_ == TState::Ringing || state_ == TState::Dialling ||
                        state_ == TState::Answering || state_ == TState::Voice || state_ == TState::Held ||
                        state_ == TState::Holding || state_ == TState::Data;
    PlatformWarning(QStringLiteral("telephony: %1 stopped answering").arg(device_));
    Close();
    if (inCall && events_.Disconnected)
        events_.Disconnected(LINEDISCONNECTMODE_UNAVAIL);
    else if (!inCall && events_.Gone)
        events_.Gone();
}
