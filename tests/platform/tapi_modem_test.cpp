// A line of the lines file driven by its modem (the GSM simulator on a pty): dialling, data and voice
// calls, rings, a modem that goes away and comes back, the line's configuration and its dialog.
#include <gtest/gtest.h>

#include "platform/Timer.h"
#include "tests/platform/TapiFixture.h"

namespace {

using namespace tapi_test;

// Each test gets a lines file with a single line, "GSM modem", whose modem is the GSM simulator on
// the port named COM5.
class TapiModem : public TapiLines {
protected:
    TapiModem() {
        // A 5 ms escape guard lets the data-call escape run without long waits; the destructor
        // puts the 1000 ms value back.
        SetModemEscapeGuardMs(5);
        WriteLines("GSM modem=COM5\n");
        sim.Start();
    }
    ~TapiModem() override { SetModemEscapeGuardMs(1000); }

    // Pumps until the call has been in the state.
    bool Reached(HCALL call, DWORD state) {
        // The call's whole state history is searched, so a state the call has already passed
        // through and left still counts as reached.
        return PumpUntil([&] {
            for (const auto& [s, mode] : StatesOf(call))
                if (s == state)
                    return true;
            return false;
        });
    }
    // Pulls the modem's cable: true once the modem has seen the device go, as it holds it no more.
    bool PullCable() {
        // The path is read before the pull, so the wait below checks the device that was lost.
        const std::string lost = sim.SlavePath();
        sim.PullCable();
        return PumpUntil([&] { return !HoldsOpen(lost); });
    }
    // Pulls the modem's cable under the call (meanwhile runs next): true once the call has ended, as
    // a lost device's does, with the loss said on standard error.
    bool EndsWhenTheCableIsPulled(HCALL call, const std::function<void()>& meanwhile = {}) {
        // Standard error is captured before the pull, so the message about the loss cannot be
        // missed.
        testing::internal::CaptureStderr();
        sim.PullCable();
        if (meanwhile)
            meanwhile();
        const bool ended = Reached(call, LINECALLSTATE_DISCONNECTED);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find("stopped answering"), std::string::npos) << said;
        if (ended) {
            // UNAVAIL marks a lost device, as distinct from NORMAL, which is what a far end that
            // hangs up gets.
            EXPECT_EQ(StatesOf(call).back(),
                      std::make_pair(LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_UNAVAIL));
        }
        return ended;
    }
    // Opens a line and places a call on it that the modem dials and never answers; true once it dials.
    testing::AssertionResult DialUnanswered(HLINEAPP app, HLINE& line, HCALL& call) {
        // A pending result keeps the simulator dialling and never answering, until the call is
        // dropped, the cable is pulled or the dial times out.
        sim.QueueDialResult(gsmsim::DialResult::Pending);
        line = Open(app, 0, LINECALLPRIVILEGE_NONE);
        // MakeCall returns zero on success, so any other value is reported in the failure.
        if (const LONG result = MakeCall(line, &call, LINEBEARERMODE_VOICE, "5551234"))
            return testing::AssertionFailure() << "lineMakeCall returned " << result;
        if (!PumpUntil([&] { return sim.GetCallState() == gsmsim::CallState::Dialling; }))
            return testing::AssertionFailure() << "the modem did not dial";
        return testing::AssertionSuccess();
    }
    // Drops, frees and closes, as an application ends a call.
    void EndCall(HLINE line, HCALL call) {
        // lineDrop answers asynchronously: WaitForReply waits for its result, and only after that
        // does the call reach IDLE, so it can be deallocated before the line is closed.
        EXPECT_EQ(WaitForReply(lineDrop(call, nullptr, 0)), 0);
        EXPECT_TRUE(Reached(call, LINECALLSTATE_IDLE));
        EXPECT_EQ(lineDeallocateCall(call), 0);
        EXPECT_EQ(lineClose(line), 0);
    }
    // TakeCallData hands over only what has arrived since it was last called, so the pieces are
    // added up until count bytes are in; if the pump gives up first, whatever arrived is returned
    // and the comparison fails.
    std::string CallData(std::size_t count) {
        std::string data;
        PumpUntil([&] {
            data += sim.TakeCallData();
            return data.size() >= count;
        });
        return data;
    }
    // The application handle goes unused, and device 0 is read. The result is the raw
    // configuration bytes, which are empty when none has been set.
    std::string Config(HLINEAPP) {
        TBuffer<VARSTRING> config(64);
        EXPECT_EQ(lineGetDevConfig(0, config.get(), "comm/datamodem"), 0);
        return config.Bytes(config->dwStringOffset, config->dwStringSize);
    }
    // A file that cannot be opened reads as an empty string.
    std::string FileText(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
    }

    // COM5 is the same port the lines file names, so the line's modem is this simulator.
    gsmsim::GsmSim sim{{}, "COM5"};
};

TEST_F(TapiModem, ADialledCallFollowsTheModemsResult) {
    using D = gsmsim::DialResult;
    const struct {
        const char* Name;
        D Result;
        DWORD Media;
        std::pair<DWORD, DWORD> End;
    } cases[] = {
        {"data", D::Connect, LINEMEDIAMODE_DATAMODEM, {LINECALLSTATE_CONNECTED, 0}},
        {"voice", D::Connect, LINEMEDIAMODE_INTERACTIVEVOICE, {LINECALLSTATE_CONNECTED, 0}},
        {"busy", D::Busy, LINEMEDIAMODE_DATAMODEM, {LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_BUSY}},
        {"no answer",
         D::NoAnswer,
         LINEMEDIAMODE_DATAMODEM,
         {LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_NOANSWER}},
        {"no carrier",
         D::NoCarrier,
         LINEMEDIAMODE_INTERACTIVEVOICE,
         {LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_NORMAL}},
        {"no dial tone",
         D::NoDialtone,
         LINEMEDIAMODE_DATAMODEM,
         {LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_NODIALTONE}},
    };
    const HLINEAPP app = Initialize();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Clearing the messages makes StatesOf see only the states of this case's call.
        received.clear();
        sim.QueueDialResult(c.Result);
        const HLINE line = Open(app, 0, LINECALLPRIVILEGE_NONE);
        HCALL call = 0;
        ASSERT_EQ(MakeCall(line, &call, LINEBEARERMODE_VOICE, "+7 (900) 123-45-67", c.Media), 0);
        ASSERT_TRUE(Reached(call, c.End.first));
        // The call must go from DIALING straight to the case's end, with no state in between.
        EXPECT_EQ(StatesOf(call), (std::vector<std::pair<DWORD, DWORD>>{{LINECALLSTATE_DIALING, 0}, c.End}));
        const bool voice = c.Media == LINEMEDIAMODE_INTERACTIVEVOICE;
        // The number is dialled without its spaces, parentheses and dashes; a voice call gets the
        // trailing ";" that GSM ATD uses for voice.
        EXPECT_EQ(sim.Dialled().back(), voice ? "+79001234567;" : "+79001234567");
        TBuffer<LINECALLINFO> info(1024);
        ASSERT_EQ(lineGetCallInfo(call, info.get()), 0);
        const bool data = c.End.first == LINECALLSTATE_CONNECTED && !voice;
        // Only a data call that connected reports a rate; every other case reports 0.
        EXPECT_EQ(info->dwRate, data ? 9600u : 0u);
        TBuffer<VARSTRING> id(64);
        // The call's device is handed out only for a connected data call; the descriptor it comes
        // with is closed at once, so no case leaves one open.
        EXPECT_EQ(lineGetID(line, 0, call, LINECALLSELECT_CALL, id.get(), "comm/datamodem"),
                  data ? 0 : LINEERR_INVALCALLSTATE);
        if (data)
            ::close(DescriptorIn(id));
        EndCall(line, call);
        EXPECT_EQ(sim.GetCallState(), gsmsim::CallState::None);
        // Closing the line also closes the modem's device, so the next case starts with the modem
        // disconnected.
        EXPECT_TRUE(PumpUntil([&] { return !sim.Connected(); })); // the device goes with the call
    }
    // The first command of the whole run is the first case's dial, which shows that no setup
    // command goes out ahead of it.
    EXPECT_EQ(sim.Commands().front(), "ATD+79001234567"); // no command before the call
}

TEST_F(TapiModem, AConnectedDataCallCarriesDataBothWaysAndIsDroppedWithTheEscapeAndATH) {
    // The open descriptors are noted here, so the test can check at the end that shutting down
    // leaves no new one open.
    const std::set<QString> before = OpenDescriptorNames();
    const HLINEAPP app = Initialize();
    const HLINE line = Open(app, 0, LINECALLPRIVILEGE_NONE);
    HCALL call = 0;
    ASSERT_EQ(MakeCall(line, &call, LINEBEARERMODE_VOICE, "5551234"), 0);
    ASSERT_TRUE(Reached(call, LINECALLSTATE_CONNECTED));
    TBuffer<VARSTRING> id(64);
    ASSERT_EQ(lineGetID(line, 0, call, LINECALLSELECT_CALL, id.get(), "comm/datamodem"), 0);
    const int fd = DescriptorIn(id);
    // "+1+2" contains plus signs but is not the escape sequence, so it must go through to the far
    // end unchanged; the 19 bytes below are this text.
    Write(fd, "to the far end +1+2");
    EXPECT_EQ(CallData(19), "to the far end +1+2");
    ASSERT_TRUE(sim.SendCallData("from the far end"));
    EXPECT_EQ(Read(fd, 16), "from the far end");
    ::close(fd);

    EndCall(line, call);
    EXPECT_EQ(sim.GetCallState(), gsmsim::CallState::None);
    // Only the dial and ATH reach the modem as commands; the escape that leaves data mode before
    // ATH is neither a command nor, as the next check shows, call data.
    EXPECT_EQ(sim.Commands(), (std::vector<std::string>{"ATD5551234", "ATH"}));
    EXPECT_EQ(sim.TakeCallData(), ""); // the escape was no data
    EXPECT_EQ(lineShutdown(app), 0);
    // The application is shut down here, so it is dropped from apps.
    apps.clear();
    EXPECT_TRUE(PumpUntil([&] { return OpenDescriptorNames() == before; }));
}

TEST_F(TapiModem, ACallStillBeingPlacedIsAbortedAndAVanishedModemEndsIt) {
    TFakeClock clock; // the modem's NO CARRIER to the character is its answer, not the wait for one
    const HLINEAPP app = Initialize();
    HLINE line = 0;
    HCALL call = 0;
    ASSERT_TRUE(DialUnanswered(app, line, call));
    EndCall(line, call); // the modem stops dialling at a character, then hangs up
    EXPECT_EQ(sim.Commands().back(), "ATH");
    // A call aborted while it is still dialling goes straight to IDLE and never passes through
    // DISCONNECTED.
    EXPECT_EQ(StatesOf(call),
              (std::vector<std::pair<DWORD, DWORD>>{{LINECALLSTATE_DIALING, 0}, {LINECALLSTATE_IDLE, 0}}));

    // The second round dials on a new line and this time loses the modem while it dials.
    received.clear();
    HLINE again = 0;
    ASSERT_TRUE(DialUnanswered(app, again, call));
    ASSERT_TRUE(EndsWhenTheCableIsPulled(call));
    // Even a call that ended through a lost device still has to be dropped, freed and closed.
    EndCall(again, call);
}

// A voice call, up or held, ends when the modem says the far end is gone: NO CARRIER, or BUSY as some
// modems say it.
TEST_F(TapiModem, AVoiceCallUpOrHeldEndsWhenTheModemSaysNoCarrierOrBusy) {
    const HLINEAPP app = Initialize();
    // The loop runs four cases: each word, said to a call that is up and to one that is held.
    for (const char* said : {"NO CARRIER", "BUSY"})
        for (const bool held : {false, true}) {
            SCOPED_TRACE(std::string(said) + (held ? ", held" : ""));
            received.clear();
            const HLINE line = Open(app, 0, LINECALLPRIVILEGE_NONE);
            HCALL call = 0;
            ASSERT_EQ(MakeCall(line, &call, LINEBEARERMODE_VOICE, "100", LINEMEDIAMODE_INTERACTIVEVOICE), 0);
            ASSERT_TRUE(Reached(call, LINECALLSTATE_CONNECTED));
            if (held) {
                EXPECT_EQ(WaitForReply(lineHold(call)), 0);
                ASSERT_TRUE(Reached(call, LINECALLSTATE_ONHOLD));
            }
            sim.Unsolicited(said);
            ASSERT_TRUE(Reached(call, LINECALLSTATE_DISCONNECTED));
            // Both words end the call with NORMAL, whereas a BUSY answer to a dial ends it with
            // BUSY.
            EXPECT_EQ(StatesOf(call).back(),
                      std::make_pair(LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_NORMAL));
            EndCall(line, call);
            EXPECT_TRUE(PumpUntil([&] { return !sim.Connected(); })); // the device goes with the call
        }
}

TEST_F(TapiModem, AModemThatVanishesUnderAConnectedDataCallEndsIt) {
    TFakeClock clock;
    const HLINEAPP app = Initialize();
    const HLINE line = Open(app, 0, LINECALLPRIVILEGE_NONE);
    HCALL call = 0;
    ASSERT_EQ(MakeCall(line, &call, LINEBEARERMODE_VOICE, "5551234"), 0);
    ASSERT_TRUE(Reached(call, LINECALLSTATE_CONNECTED));
    clock.Advance(5000); // the looks at the device run in it
    EXPECT_TRUE(PumpIdle());
    EXPECT_EQ(StatesOf(call).back().first, LINECALLSTATE_CONNECTED); // a quiet call goes on
    TBuffer<VARSTRING> id(64);
    ASSERT_EQ(lineGetID(line, 0, call, LINECALLSELECT_CALL, id.get(), "comm/datamodem"), 0);
    const int fd = DescriptorIn(id); // the call's device, to see it hang up
    ASSERT_TRUE(EndsWhenTheCableIsPulled(call, [&] {
        // The call's own descriptor reports the hang-up first, and the next look at the device
        // then ends the call.
        EXPECT_TRUE(PumpUntil([&] { return HungUp(fd); }));
        clock.Advance(1000); // the next look at the device
    }));
    ::close(fd);
    EndCall(line, call);
}

// The modem's own waits go on once the program's timers are halted at its end: a dial that the modem
// never answers gives up at its limit, and a line whose modem was lost opens it again once it is back.
TEST_F(TapiModem, ItsWaitsGoOnOnceTheProgramsTimersAreHalted) {
    TFakeClock clock;
    // Once the program's timers are halted, only the modem's own waits, driven by the fake clock,
    // can still end the dial or find the modem again.
    TTimer::HaltAll();
    const HLINEAPP app = Initialize();
    HLINE line = 0;
    HCALL call = 0;
    ASSERT_TRUE(DialUnanswered(app, line, call));
    // Advancing by exactly the dial-result limit gives up the unanswered dial, and the call ends
    // as unavailable.
    clock.Advance(DialResultMs);
    ASSERT_TRUE(Reached(call, LINECALLSTATE_DISCONNECTED));
    EXPECT_EQ(StatesOf(call).back(), std::make_pair(LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_UNAVAIL));
    EndCall(line, call);

    // An owner open keeps the device open to listen for rings, and that open is what the lost
    // modem is found again for.
    const HLINE listening = Open(app, 0, LINECALLPRIVILEGE_OWNER);
    ASSERT_TRUE(PumpUntil([&] { return sim.Connected(); }));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(PullCable());
    ASSERT_TRUE(sim.PlugIn());
    // 5000 ms brings the next look for the device, which reopens it now that the simulator is
    // plugged in again.
    clock.Advance(5000);
    EXPECT_TRUE(PumpUntil([&] { return sim.Connected(); }));
    // The captured loss message is discarded here; this test checks only the reconnection.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(lineClose(listening), 0);
}

TEST_F(TapiModem, AModemLostWhileListeningListensAgainOnceItsDeviceIsBack) {
    TFakeClock clock;
    const HLINEAPP app = Initialize();
    const HLINE line = Open(app, 0, LINECALLPRIVILEGE_OWNER);
    ASSERT_TRUE(PumpUntil([&] { return sim.Connected(); }));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(PullCable());
    // Three looks while the device is away open nothing, and, as the check below shows, they print
    // no "cannot open" either.
    for (int i = 0; i < 3; ++i) { // the device is away: nothing to open
        clock.Advance(5000);
        EXPECT_TRUE(PumpIdle());
    }
    ASSERT_TRUE(sim.PlugIn());
    clock.Advance(5000);
    ASSERT_TRUE(PumpUntil([&] { return sim.Connected(); }));
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("stopped answering"), std::string::npos) << said;
    EXPECT_EQ(said.find("cannot open"), std::string::npos) << said;
    ASSERT_TRUE(PumpUntil([&] { return sim.Commands().size() == 2; }));
    // Each time the device is opened for listening, AT+CLIP=1 is sent: once at the open and once
    // more at the reopen.
    EXPECT_EQ(sim.Commands(), (std::vector<std::string>{"AT+CLIP=1", "AT+CLIP=1"}));
    // A ring after the reopen reaches the line as an OFFERING call, which shows that listening has
    // really resumed.
    sim.Ring({"+79001234567", ""});
    EXPECT_NE(WaitFor(LINE_CALLSTATE, LINECALLSTATE_OFFERING), nullptr);
    EXPECT_EQ(lineClose(line), 0);
    // With no open that wants the rings, a loss is not followed up.
    const HLINE other = Open(app, 0, LINECALLPRIVILEGE_OWNER);
    ASSERT_TRUE(PumpUntil([&] { return sim.Connected(); }));
    ASSERT_TRUE(PullCable());
    EXPECT_EQ(lineClose(other), 0);
    ASSERT_TRUE(sim.PlugIn());
    clock.Advance(5000); // a look for the device would open it in here
    EXPECT_TRUE(PumpIdle());
    // With no owner open left, the device stays closed even though a look found it back.
    EXPECT_FALSE(HoldsOpen(sim.SlavePath()));
    EXPECT_FALSE(sim.Connected());
}

// A device that is back but cannot be opened yet (another program holds it) is tried again.
TEST_F(TapiModem, AModemBackButHeldElsewhereAtItsFirstReopenIsTriedAgain) {
    TFakeClock clock;
    const HLINEAPP app = Initialize();
    const HLINE line = Open(app, 0, LINECALLPRIVILEGE_OWNER);
    // The test waits for the first AT+CLIP=1 so that the device is fully set up before its cable
    // is pulled.
    ASSERT_TRUE(PumpUntil([&] { return sim.Commands().size() == 1; }));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(PullCable());
    ASSERT_TRUE(sim.PlugIn());
    // This descriptor takes an exclusive flock on the pty, so the modem's reopen finds the device
    // held and reports "cannot open".
    const int holder = ::open(sim.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    clock.Advance(5000); // the look for the device, which tries to open it
    EXPECT_TRUE(PumpIdle());
    ::close(holder);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("cannot open"), std::string::npos) << said;
    clock.Advance(5000);
    ASSERT_TRUE(PumpUntil([&] { return sim.Commands().size() == 2; }));
    EXPECT_EQ(sim.Commands().back(), "AT+CLIP=1");
    EXPECT_EQ(lineClose(line), 0);
}

TEST_F(TapiModem, AnOwnerOpenHearsTheRingsWithTheCallerAndItsAnswerConnects) {
    const HLINEAPP app = Initialize();
    const HLINE line = Open(app, 0, LINECALLPRIVILEGE_OWNER);
    // The ring waits until caller ID is on, since the caller is only reported after AT+CLIP=1.
    ASSERT_TRUE(PumpUntil([&] { return sim.ClipEnabled(); }));
    sim.Ring({"+79001234567", "Office"});
    const TReceived* offered = WaitFor(LINE_CALLSTATE, LINECALLSTATE_OFFERING);
    ASSERT_NE(offered, nullptr);
    // The OFFERING message carries the new call's handle in its device field.
    const HCALL call = HCALL(offered->Device);
    ASSERT_NE(WaitFor(LINE_CALLINFO, LINECALLINFOSTATE_CALLERID), nullptr);
    TBuffer<LINECALLINFO> info(1024);
    ASSERT_EQ(lineGetCallInfo(call, info.get()), 0);
    EXPECT_EQ(info->dwOrigin, LINECALLORIGIN_EXTERNAL);
    EXPECT_EQ(info->dwMediaMode, LINEMEDIAMODE_DATAMODEM);
    EXPECT_EQ(info->dwCallerIDFlags, LINECALLPARTYID_ADDRESS | LINECALLPARTYID_NAME);
    // Both sizes count the terminating NUL: the twelve characters of the number give 13, and
    // "Office" gives 7.
    EXPECT_EQ(info.Bytes(info->dwCallerIDOffset, info->dwCallerIDSize), std::string("+79001234567", 13));
    EXPECT_EQ(info.Bytes(info->dwCallerIDNameOffset, info->dwCallerIDNameSize), std::string("Office", 7));
    sim.Ring({"+79001234567", "Office"});
    // The ring counts are taken from the RINGING messages' third parameter: 0 for the first ring,
    // 1 for the second.
    const auto rings = [&] {
        std::vector<DWORD_PTR> counts;
        for (const TReceived& r : received)
            if (r.Message == LINE_LINEDEVSTATE && r.Param1 == LINEDEVSTATE_RINGING)
                counts.push_back(r.Param3);
        return counts;
    };
    ASSERT_TRUE(PumpUntil([&] { return rings().size() == 2; }));
    EXPECT_EQ(rings(), (std::vector<DWORD_PTR>{0, 1}));
    // A second ring from the same caller brings no new caller information.
    EXPECT_EQ(Count(LINE_CALLINFO), 1); // the same caller is told once

    EXPECT_EQ(WaitForReply(lineAnswer(call, nullptr, 0)), 0);
    ASSERT_TRUE(Reached(call, LINECALLSTATE_CONNECTED));
    EXPECT_EQ(sim.GetCallState(), gsmsim::CallState::Data);
    TBuffer<VARSTRING> id(64);
    ASSERT_EQ(lineGetID(line, 0, call, LINECALLSELECT_CALL, id.get(), "comm/datamodem"), 0);
    const int fd = DescriptorIn(id);
    ASSERT_TRUE(sim.SendCallData("hello"));
    EXPECT_EQ(Read(fd, 5), "hello");
    ::close(fd);
    EndCall(line, call);
    EXPECT_TRUE(PumpUntil([&] { return !sim.Connected(); }));
    // Listening again once the call was over, until the line closed.
    EXPECT_EQ(sim.Commands(), (std::vector<std::string>{"AT+CLIP=1", "ATA", "ATH", "AT+CLIP=1"}));
}

TEST_F(TapiModem, AWithheldCallerIsToldSoAndACallThatStopsRingingIsGone) {
    TFakeClock clock;
    const HLINEAPP app = Initialize();
    const HLINE line = Open(app, 0, LINECALLPRIVILEGE_OWNER);
    ASSERT_TRUE(PumpUntil([&] { return sim.ClipEnabled(); }));
    // A ring with no number and no name is reported as a withheld caller.
    sim.Ring({"", "", 1});
    ASSERT_NE(WaitFor(LINE_CALLINFO, LINECALLINFOSTATE_CALLERID), nullptr);
    const HCALL call = HCALL(WaitFor(LINE_CALLSTATE, LINECALLSTATE_OFFERING)->Device);
    TBuffer<LINECALLINFO> info(1024);
    ASSERT_EQ(lineGetCallInfo(call, info.get()), 0);
    EXPECT_EQ(info->dwCallerIDFlags, LINECALLPARTYID_BLOCKED);
    // One millisecond short of the ring gap leaves the call OFFERING; the last millisecond ends it
    // as a call that stopped ringing.
    clock.Advance(RingGapMs - 1);
    EXPECT_TRUE(PumpIdle());
    EXPECT_EQ(StatesOf(call).size(), 1u);
    clock.Advance(1);
    ASSERT_TRUE(Reached(call, LINECALLSTATE_DISCONNECTED));
    EXPECT_EQ(StatesOf(call).back(), std::make_pair(LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_NORMAL));
    EndCall(line, call);
}

TEST_F(TapiModem, AVoiceCallIsHeldAndTakenBackWhereTheModemAgrees) {
    const HLINEAPP app = Initialize();
    const HLINE line = Open(app, 0, LINECALLPRIVILEGE_NONE);
    HCALL call = 0;
    ASSERT_EQ(MakeCall(line, &call, LINEBEARERMODE_VOICE, "100", LINEMEDIAMODE_INTERACTIVEVOICE), 0);
    ASSERT_TRUE(Reached(call, LINECALLSTATE_CONNECTED));
    // Unholding a call that is not held is refused at once, with no reply to wait for.
    EXPECT_EQ(lineUnhold(call), LINEERR_INVALCALLSTATE); // not held
    EXPECT_EQ(WaitForReply(lineHold(call)), 0);
    ASSERT_TRUE(Reached(call, LINECALLSTATE_ONHOLD));
    EXPECT_EQ(sim.GetCallState(), gsmsim::CallState::Held);
    // A call that is already held cannot be held a second time.
    EXPECT_EQ(lineHold(call), LINEERR_INVALCALLSTATE);
    EXPECT_EQ(WaitForReply(lineUnhold(call)), 0);
    ASSERT_TRUE(PumpUntil([&] { return StatesOf(call).back().first == LINECALLSTATE_CONNECTED; }));
    EXPECT_EQ(sim.GetCallState(), gsmsim::CallState::Voice);

    sim.SetHoldSupported(false);
    // When the modem refuses the hold, the request fails in its reply, and the call stays
    // CONNECTED.
    EXPECT_EQ(WaitForReply(lineHold(call)), LINEERR_OPERATIONUNAVAIL);
    EXPECT_TRUE(PumpIdle()); // a state would have been queued with the reply
    EXPECT_EQ(StatesOf(call).back().first, LINECALLSTATE_CONNECTED);
    EXPECT_EQ(lineBlindTransfer(call, "200", 0), LINEERR_OPERATIONUNAVAIL);
    EndCall(line, call);

    // A data call cannot be held.
    const HLINE data = Open(app, 0, LINECALLPRIVILEGE_NONE);
    ASSERT_EQ(MakeCall(data, &call, LINEBEARERMODE_VOICE, "100"), 0);
    ASSERT_TRUE(Reached(call, LINECALLSTATE_CONNECTED));
    // A data call's hold is refused before anything is sent to the modem.
    EXPECT_EQ(lineHold(call), LINEERR_OPERATIONUNAVAIL);
    EndCall(data, call);
    const std::vector<std::string> commands = sim.Commands();
    // AT+CHLD=2 went out three times: for the hold, for the unhold and for the hold the modem
    // refused. The data call's refused hold never reached the modem.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "AT+CHLD=2"), 3);
}

TEST_F(TapiModem, AnOwnerOpenThatGoesAtOnceLeavesTheDeviceAlone) {
    const HLINEAPP app = Initialize();
    const HLINE tried = Open(app, 0, LINECALLPRIVILEGE_OWNER);
    EXPECT_EQ(lineClose(tried), 0);
    EXPECT_TRUE(PumpIdle()); // the open's look at the modem, once the loop is back
    EXPECT_FALSE(HoldsOpen(sim.SlavePath()));
    EXPECT_EQ(sim.Connections(), 0u);
    const HLINE kept = Open(app, 0, LINECALLPRIVILEGE_OWNER);
    ASSERT_TRUE(PumpUntil([&] { return sim.Connected() && sim.ClipEnabled(); }));
    EXPECT_EQ(sim.Connections(), 1u); // the first open never reached the modem
    EXPECT_EQ(lineClose(kept), 0);
    EXPECT_TRUE(PumpUntil([&] { return !sim.Connected(); }));
}

TEST_F(TapiModem, TheLinesConfigurationIsAppliedWhenItsDeviceOpensAndLastsAcrossStarts) {
    HLINEAPP app = Initialize();
    EXPECT_EQ(Config(app), ""); // none yet: the device as it is
    TTapiDevConfig config;
    config.dwBaudRate = 57600;
    config.ByteSize = 7;
    config.Parity = EVENPARITY;
    config.StopBits = TWOSTOPBITS;
    config.FlowControl = TapiFlowHardware;
    ASSERT_EQ(lineSetDevConfig(0, &config, sizeof config, "comm/datamodem"), 0);
    // The stored line reads speed, data bits, parity letter, stop bits and flow control, all under
    // the line's name.
    EXPECT_EQ(FileText(TapiDevConfigFile()), "GSM modem=57600,7,E,2,RTS/CTS\n");
    TTapiDevConfig unsound = config;
    unsound.ByteSize = 9;
    // Nine data bits are rejected, and so is a buffer of only three bytes; neither changes what is
    // stored.
    EXPECT_EQ(lineSetDevConfig(0, &unsound, sizeof unsound, "comm/datamodem"), LINEERR_INVALPARAM);
    EXPECT_EQ(lineSetDevConfig(0, "abc", 3, "comm/datamodem"), LINEERR_INVALPARAM);
    // Reading the configuration back gives exactly the serialized form of what was set.
    EXPECT_EQ(Config(app), TapiDevConfigBytes(config));

    const HLINE line = Open(app, 0, LINECALLPRIVILEGE_NONE);
    HCALL call = 0;
    ASSERT_EQ(MakeCall(line, &call, LINEBEARERMODE_PASSTHROUGH), 0);
    ASSERT_TRUE(Reached(call, LINECALLSTATE_CONNECTED));
    // The stored speed is applied to the device when a call opens it.
    EXPECT_EQ(sim.LineSpeed(), 57600u);
    EndCall(line, call);

    // The next start, with every application gone meanwhile, reads the lines and their
    // configurations anew.
    EXPECT_EQ(lineShutdown(app), 0);
    apps.clear();
    app = Initialize();
    EXPECT_EQ(Config(app), TapiDevConfigBytes(config));
    EXPECT_EQ(lineShutdown(app), 0);
    apps.clear();

    QFile file(TapiDevConfigFile());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // A line whose configuration does not parse is reported and read as having none. The other
    // line in the file is kept, as the rewrite below shows.
    file.write("GSM modem=fast\nOther=9600,8,N,1,none\n");
    file.close();
    testing::internal::CaptureStderr();
    app = Initialize();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("\"fast\" is no line configuration"), std::string::npos) << said;
    EXPECT_EQ(Config(app), "");
    config.dwBaudRate = 9600;
    ASSERT_EQ(lineSetDevConfig(0, &config, sizeof config, "comm/datamodem"), 0);
    // Setting a new configuration rewrites only this line's entry and leaves the other line's
    // entry as it was.
    EXPECT_EQ(FileText(TapiDevConfigFile()), "GSM modem=9600,7,E,2,RTS/CTS\nOther=9600,8,N,1,none\n");
}

TEST_F(TapiModem, TheConfigurationDialogShowsAndEditsTheLinesConfiguration) {
    Initialize();
    const auto form = [](QWidget* window) { return dynamic_cast<TTapiConfigForm*>(window); };
    // The handler runs when the form is shown, before lineConfigDialog returns, so the edits and
    // the button click drive the dialog.
    WhenShown(QStringLiteral("TapiConfigForm"), [&](QWidget* window) {
        TTapiConfigForm* f = form(window);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->Caption(), QStringLiteral("Параметры линии «GSM modem»"));
        EXPECT_EQ(f->Config(), TTapiDevConfig{}); // none yet: the default
        auto* stopBits = qobject_cast<QStandardItemModel*>(f->tcfStopBits->model());
        // 1.5 stop bits are offered only with the data size chosen at index 0, which the result
        // below shows to be 5 bits.
        EXPECT_FALSE(stopBits->item(ONE5STOPBITS)->isEnabled()); // not with 8 data bits
        f->tcfSpeed->setCurrentIndex(f->tcfSpeed->findData(19200));
        f->tcfDataBits->setCurrentIndex(0);
        EXPECT_TRUE(stopBits->item(ONE5STOPBITS)->isEnabled());
        f->tcfStopBits->setCurrentIndex(ONE5STOPBITS);
        f->tcfParity->setCurrentIndex(ODDPARITY);
        f->tcfFlowControl->setCurrentIndex(TapiFlowXonXoff);
        f->tcfOkButton->click();
    });
    EXPECT_EQ(lineConfigDialog(0, 0, "comm/datamodem"), 0);
    // The bytes the line now stores decode to the configuration that was edited in the dialog.
    const std::optional<TTapiDevConfig> edited = TapiDevConfigOf(Config(0).data(), Config(0).size());
    ASSERT_TRUE(edited);
    EXPECT_EQ(TapiDevConfigText(*edited), "19200,5,O,1.5,XON/XOFF");

    WhenShown(QStringLiteral("TapiConfigForm"), [&](QWidget* window) {
        TTapiConfigForm* f = form(window);
        EXPECT_EQ(f->Config(), *edited);
        // Choosing the data size at index 3 turns the 1.5 stop bits into 2.
        f->tcfDataBits->setCurrentIndex(3); // 1.5 stop bits go too
        EXPECT_EQ(f->Config().StopBits, TWOSTOPBITS);
        f->tcfCancelButton->click();
    });
    EXPECT_EQ(lineConfigDialog(0, 0, "comm/datamodem"), 0);
    EXPECT_EQ(Config(0), TapiDevConfigBytes(*edited)); // cancelled

    // The editing variant hands back what it was given, edited, and keeps nothing.
    TTapiDevConfig given;
    given.dwBaudRate = 250000; // a speed of its own is offered too
    for (const bool ok : {true, false}) {
        WhenShown(QStringLiteral("TapiConfigForm"), [&, ok](QWidget* window) {
            TTapiConfigForm* f = form(window);
            EXPECT_EQ(f->Config(), given);
            // A speed that is not in the list is inserted in order, right after 230400.
            EXPECT_EQ(f->tcfSpeed->itemText(f->tcfSpeed->findData(250000) - 1), QStringLiteral("230400"));
            f->tcfParity->setCurrentIndex(MARKPARITY);
            (ok ? f->tcfOkButton : f->tcfCancelButton)->click();
        });
        TBuffer<VARSTRING> out(64);
        // The edit variant always hands back a configuration. With OK it carries the form's MARK
        // parity; with Cancel it carries the NOPARITY that was given. The speed of 250000 is kept
        // either way.
        ASSERT_EQ(lineConfigDialogEdit(0, 0, "comm/datamodem", &given, sizeof given, out.get()), 0);
        const std::string bytes = out.Bytes(out->dwStringOffset, out->dwStringSize);
        const std::optional<TTapiDevConfig> back = TapiDevConfigOf(bytes.data(), bytes.size());
        ASSERT_TRUE(back) << ok;
        EXPECT_EQ(back->Parity, ok ? MARKPARITY : NOPARITY);
        EXPECT_EQ(back->dwBaudRate, 250000u);
    }
    // Neither run of the edit variant changed what the line stores.
    EXPECT_EQ(Config(0), TapiDevConfigBytes(*edited));
    TBuffer<VARSTRING> out(64);
    EXPECT_EQ(lineConfigDialogEdit(0, 0, "comm/datamodem", "abc", 3, out.get()), LINEERR_INVALPARAM);
    TBuffer<VARSTRING> small(8);
    // An 8-byte VARSTRING cannot hold the configuration, so the call reports the structure as too
    // small.
    EXPECT_EQ(lineConfigDialogEdit(0, 0, "comm/datamodem", &given, sizeof given, small.get()),
              LINEERR_STRUCTURETOOSMALL);
    // Only the "comm/datamodem" class has a dialog, so any other class is refused.
    EXPECT_EQ(lineConfigDialog(0, 0, "wave/in"), LINEERR_INVALDEVICECLASS);
}

} // namespace
