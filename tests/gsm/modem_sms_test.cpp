// The SMS on the SIM through the GSM modem window and gsm-sim: every decoded SMS checked once, in the
// order read, also while a box is open; what does not decode, or is not in the 7-bit alphabet, logged
// and deleted; a reply cut short read again; a late reply never taken for another cell's; and the same
// reading against the replies of real modems.
#include <array>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <QRegularExpression>

#include <gtest/gtest.h>

#include "core/MainForm.h"
#include "core/ObjectRegistry.h"
#include "platform/Cp1251.h"
#include "serial/ComPort.h"
#include "tests/gsm/GsmFixture.h"
#include "tests/platform/TestSupport.h"
#include "tools/bench-common/BenchStates.h"

namespace {

using gsmsim::Bytes;

const uint8_t Version[4] = {1, 5, 0, 0};

// The box for an SMS of object 5 (ID 258) keyed with the modem ID 259.
const QString IdMismatchBox = QStringLiteral("ID контроллера с номером телефона +71230000000 (259)\r\n не "
                                             "совпадает с ID, указанным в адресной книге (258)");

// A radio modem's answer to GetHwInfo, keyed with the factory key, its inputs 1 and 2 on.
std::string HwInfoAnswer(uint16_t modemId) {
    return gsmsim::ModemAnswerText(modemId, FactoryKey, gsmsim::HwInfoAnswerItem(Version, 0x3));
}

using GsmSmsTest = GsmModemTest;

// A check never waits for a box: while the first box stands, every SMS read after it is checked, in
// the order read, and its object gets what it answered. The box of a later check comes after the
// standing one, never over it.
TEST_F(GsmSmsTest, EveryDecodedSmsIsCheckedOnceInTheOrderReadWhileABoxIsOpen) {
    ASSERT_EQ(sim.AddSms("+71230000000", HwInfoAnswer(259)), 1); // another modem's ID: a box
    ASSERT_EQ(sim.AddSms("+71230000000", HwInfoAnswer(258)), 2);
    ASSERT_EQ(sim.AddSms("+71230000000", "hello"), 3);
    ASSERT_EQ(sim.AddSms("+71230000000", gsmsim::ModemAnswerText(258, FactoryKey, {})), 4); // a box
    StartWithModem();
    TObjectStates* o = AddModemObject();
    const auto checks = [&] {
        return LogLines().filter(
            QRegularExpression(QStringLiteral("^MD: (TE SMS|ID's|incorrect|SMS error)")));
    };
    const QStringList inOrder{
        QStringLiteral("MD: TE SMS OK - 00600800"), QStringLiteral("MD: ID's matching error - 258 - 259"),
        QStringLiteral("MD: TE SMS OK - 00600800"), QStringLiteral("MD: incorrect TE SMS"),
        QStringLiteral("MD: TE SMS OK - 00000000"), QStringLiteral("MD: SMS error - no cmd")};
    bool checkedWhileOpen = false;
    dialogs->Expect(mtError, IdMismatchBox, mrOk, [&] {
        checkedWhileOpen = RunCycle([&] { return sim.Cells().empty() && checks().size() >= inOrder.size(); });
        EXPECT_EQ(checks(), inOrder);
        EXPECT_GT(LogIndex("MD: incorrect TE SMS"), LogIndex("MD: SMS in cell 3 is deleted"));
        EXPECT_EQ(o->HwVersion, (std::array<uint8_t, 4>{1, 5, 0, 0}));
        EXPECT_EQ(o->InputStates, (std::array<int32_t, 4>{1, 1, 0, 0}));
        EXPECT_NE(o->LastDataTime, 0.0);
        clock->Advance(1000); // the later box waits for this one
        EXPECT_TRUE(PumpIdle());
        EXPECT_EQ(dialogs->Shown().size(), 1u) << "no box over the standing one";
    });
    dialogs->Expect(
        mtError,
        QStringLiteral("Не удалось декодировать данные SMS-сообщения\r\nВозможно, неправильно указан "
                       "тип контроллера для объекта 5"),
        mrOk);
    ASSERT_TRUE(RunCycle([&] { return dialogs->Pending() == 0; }));
    EXPECT_TRUE(checkedWhileOpen);
    clock->Advance(1000); // nothing is left to check or show
    EXPECT_EQ(checks(), inOrder);
    EXPECT_EQ(dialogs->Shown().size(), 2u);
}

// An SMS whose cell is deleted is gone from the SIM: it is checked even when the modem goes away before
// its check, or goes away and comes back while the box of an earlier SMS is open.
TEST_F(GsmSmsTest, DeletedSmsIsCheckedAlsoWhenTheModemGoesAway) {
    const auto closed = [&] { return ModemState == msClosed && !gsm->SioComPort1->Open(); };
    const auto checks = [&] { return LogLines().filter(QStringLiteral("MD: TE SMS OK - 00600800")).size(); };
    ASSERT_EQ(sim.AddSms("+71230000000", HwInfoAnswer(258)), 1);
    StartWithModem();
    AddModemObject();
    ASSERT_TRUE(RunCycle([&] { return LogIndex("MD: SMS in cell 1 is deleted") >= 0; }));
    ModemDisconnectRequested = true;
    gsm->Disconnect();
    EXPECT_EQ(checks(), 1) << "checked before the port goes";
    ASSERT_TRUE(PumpUntil(closed));
    clock->Advance(100);
    EXPECT_EQ(checks(), 1);

    ASSERT_EQ(sim.AddSms("+71230000000", HwInfoAnswer(259)), 1);
    ASSERT_EQ(sim.AddSms("+71230000000", HwInfoAnswer(258)), 2);
    bool backAgain = false;
    dialogs->Expect(mtError, IdMismatchBox, mrOk, [&] {
        if (!RunCycle([&] { return sim.Cells().empty() && LogIndex("MD: SMS in cell 2 is deleted") >= 0; }))
            return;
        ModemDisconnectRequested = true;
        gsm->Disconnect();
        backAgain = PumpUntil(closed) && gsm->Connect() && RunCycle([] { return ModemState == msReady; });
        EXPECT_EQ(checks(), 3); // the one deleted while the box stands too
    });
    ASSERT_TRUE(gsm->Connect());
    ASSERT_TRUE(RunCycle([&] { return dialogs->Pending() == 0 && checks() == 3; }));
    EXPECT_TRUE(backAgain);
    EXPECT_EQ(LogLines().filter(QStringLiteral("MD: ID's matching error")).size(), 1);
    clock->Advance(1000);
    EXPECT_EQ(checks(), 3);
}

// A signal's exit that comes between the deleting of an SMS and its check: the check runs before the
// GSM port closes, its box is logged instead of waiting in the exit's pumps, and what it told the
// object is in the exit's save.
class GsmSmsExitTest : public GsmModemTest, public testing::WithParamInterface<uint16_t> {};

TEST_P(GsmSmsExitTest, SmsDeletedAsTheSignalComesIsCheckedBeforeThePortCloses) {
    const bool mismatch = GetParam() != 258;
    ASSERT_EQ(sim.AddSms("+71230000000", HwInfoAnswer(GetParam())), 1);
    StartWithModem();
    AddModemObject();
    ASSERT_TRUE(RunCycle([&] { return LogIndex("MD: SMS in cell 1 is deleted") >= 0; }));
    ASSERT_TRUE(gsm->ProcessSMSTimer.Enabled()) << "its check is still to come";
    form->ExitOnSignal(SIGTERM);
    ASSERT_TRUE(WaitForExit());
    EXPECT_FALSE(gsm->SioComPort1->Open());
    const QStringList lines = LogLines();
    const qsizetype checked = lines.indexOf(QStringLiteral("MD: TE SMS OK - 00600800"));
    EXPECT_GT(checked, lines.indexOf(QStringLiteral("CH: SIGTERM received - exiting")));
    EXPECT_LT(checked, lines.indexOf(QStringLiteral("Modem is disconnected")));
    EXPECT_EQ(lines.back(), "CH: Gelvorant is closed");
    EXPECT_EQ(lines.contains(QStringLiteral("message not shown at exit - ") +
                             QString(IdMismatchBox).replace(QStringLiteral("\r\n"), QStringLiteral(" "))),
              mismatch);
    const TObjectList saved = SavedObjects(DataFile("States.bin"));
    ASSERT_EQ(saved.size(), 1u);
    const std::array<uint8_t, 4> version = mismatch ? std::array<uint8_t, 4>{} : std::to_array(Version);
    EXPECT_EQ(saved[0]->HwVersion, version);
}

INSTANTIATE_TEST_SUITE_P(Senders, GsmSmsExitTest, testing::Values(258, 259), [](const auto& info) {
    return info.param == 258 ? std::string("OfTheObject") : std::string("OfAnotherModem");
});

// A delivery report, an SMS-SUBMIT in storage and an SMS-DELIVER short of its user data are read whole
// but do not decode: each is logged with its reply's lines and deleted, and the SMS behind them is read.
TEST_F(GsmSmsTest, SmsThatDoesNotDecodeIsLoggedAndDeleted) {
    gsmsim::DeliverSpec deliver;
    deliver.sender = "+79990000000";
    deliver.text = "hello";
    Bytes shortDeliver = gsmsim::EncodeDeliver(deliver);
    shortDeliver.pop_back();
    ASSERT_EQ(sim.AddPdu(gsmsim::ToHex(gsmsim::EncodeStatusReport({})), gsmsim::CellStatus::Unread, 1), 1);
    ASSERT_EQ(sim.AddPdu("0011000B916407281553F80000AA0AE8329BFD4697D9EC37", gsmsim::CellStatus::Unsent, 2),
              2);
    ASSERT_EQ(sim.AddPdu(gsmsim::ToHex(shortDeliver), gsmsim::CellStatus::Unread, 4), 4);
    const std::vector<gsmsim::Cell> stored = sim.Cells();
    ASSERT_EQ(sim.AddSms(deliver, 5), 5);
    StartWithModem();
    ASSERT_TRUE(RunUntilCommand("AT+CPMS?", 2));
    EXPECT_TRUE(sim.Cells().empty());
    const std::string log = LogText();
    for (const gsmsim::Cell& c : stored) {
        SCOPED_TRACE(c.index);
        const std::string cell = "MD: SMS in cell " + std::to_string(c.index);
        const std::size_t logged =
            log.find(cell + " is not decoded\r\n+CMGR: " + std::to_string(int(c.status)) + ",," +
                     std::to_string(c.tpduLength) + "\r\n" + gsmsim::ToHex(c.pdu) + "\r\n");
        ASSERT_NE(logged, std::string::npos);
        EXPECT_GT(log.find(cell + " is deleted"), logged);
    }
    EXPECT_GE(LogIndex("MD: SMS from +79990000000"), 0);
    EXPECT_EQ(LogLines().filter(QStringLiteral("MD: SMS from")).size(), 1);
    EXPECT_EQ(CountCommands("AT+CMGR="), 5); // and none beyond the last SMS

    // A modem fallen back into text mode: the sender and the text stay in the log.
    sim.Inject(gsmsim::Fault::TextMode);
    ASSERT_EQ(sim.AddSms("+79990000000", "typed"), 1);
    ASSERT_TRUE(RunCycle([&] { return sim.Cells().empty(); }));
    EXPECT_NE(LogText().find(
                  "MD: SMS in cell 1 is not decoded\r\n+CMGR: \"REC UNREAD\",\"+79990000000\",,\"24/03/15,"
                  "12:00:00+12\"\r\ntyped\r\n"),
              std::string::npos);
}

// A reply cut short leaves its SMS on the SIM for the next pass; cut short again, the SMS is logged
// with what came of its reply and deleted.
TEST_F(GsmSmsTest, SmsWhoseReplyWasCutShortIsReadAgainOnTheNextPass) {
    StartWithModem();
    ASSERT_TRUE(RunCycle([] { return ModemState == msReady; }));
    for (int cuts : {1, 2}) {
        SCOPED_TRACE(cuts);
        ASSERT_EQ(sim.AddSms("+79990000000", "cut " + std::to_string(cuts)), 1);
        const std::string pdu = gsmsim::ToHex(sim.Cells()[0].pdu);
        sim.Inject(gsmsim::Fault::CutReply, "AT+CMGR=", cuts);
        const int reads = CountCommands("AT+CMGR=1");
        const int passes = CountCommands("AT+CPMS?");
        ASSERT_TRUE(RunCycle([&] { return sim.Cells().empty(); }));
        EXPECT_EQ(CountCommands("AT+CMGR=1") - reads, 2);
        EXPECT_EQ(CountCommands("AT+CPMS?") - passes, 2); // the second reading in the next pass
        const std::string log = LogText();
        const std::string cut = "MD: SMS in cell 1 is cut short\r\n+CMGR: 1,,24\r\n";
        const std::size_t at = log.find(cut);
        if (cuts == 1) {
            EXPECT_EQ(at, std::string::npos);
            EXPECT_NE(LogText().find("MD: SMS from +79990000000\r\ncut 1\r\n"), std::string::npos);
        } else {
            ASSERT_NE(at, std::string::npos);
            const std::size_t from = at + cut.size();
            const std::string came = log.substr(from, log.find("\r\n", from) - from);
            EXPECT_FALSE(came.empty());
            EXPECT_EQ(pdu.rfind(came, 0), 0u) << came;
            EXPECT_EQ(LogLines().filter(QStringLiteral("MD: SMS from")).size(), 1);
        }
    }
}

// A slow modem's reply that comes after its time-out, whole or the rest of one cut short, and the late
// replies that may follow it, are never taken for another cell's: every SMS is logged once, and the
// cell deleted after its log line is its own.
TEST_F(GsmSmsTest, ReplyThatComesLateIsNeverTakenForAnotherCells) {
    struct {
        const char* Name;
        std::vector<std::pair<gsmsim::Fault, const char*>> Late;
    } cases[] = {
        {"read", {{gsmsim::Fault::LateReply, "AT+CMGR=1"}}},
        {"rest of a read cut short",
         {{gsmsim::Fault::LateRest, "AT+CMGR=1"}, {gsmsim::Fault::LateReply, "AT+CMGR=2"}}},
        {"delete", {{gsmsim::Fault::LateReply, "AT+CMGD=1"}, {gsmsim::Fault::LateReply, "AT+CMGR=2"}}},
    };
    StartWithModem();
    ASSERT_TRUE(RunCycle([] { return ModemState == msReady; }));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::size_t from = LogText().size();
        const std::string texts[] = {c.Name + std::string(" 1"), c.Name + std::string(" 2"),
                                     c.Name + std::string(" 3")};
        for (const std::string& text : texts)
            ASSERT_NE(sim.AddSms("+79990000000", text), 0);
        for (const auto& [fault, command] : c.Late)
            sim.Inject(fault, command, 1);
        ASSERT_TRUE(RunCycle([&] { return sim.Cells().empty(); }));
        ASSERT_TRUE(RunUntilCommand("AT+CPMS?"));
        const std::string log = LogText().substr(from);
        for (int cell = 1; cell <= 3; ++cell) {
            const std::string sms = "MD: SMS from +79990000000\r\n" + texts[cell - 1] + "\r\n";
            const std::size_t at = log.find(sms);
            ASSERT_NE(at, std::string::npos) << cell;
            EXPECT_EQ(log.find(sms, at + 1), std::string::npos) << cell;
            const std::string deleted = "SMS in cell "; // deleted, or an error deleting it
            const std::size_t next = log.find(deleted, at);
            ASSERT_NE(next, std::string::npos) << cell;
            EXPECT_EQ(std::atoi(log.c_str() + next + deleted.size()), cell);
        }
    }
}

// A cell the modem refuses to read, every time, is logged once and deleted as any other: the SMS behind
// it are read, and the passes after it no more read it, nor every cell up to the storage's end.
class GsmUnreadCellTest : public GsmModemTest {
protected:
    GsmUnreadCellTest()
        : GsmModemTest([] {
              gsmsim::GsmConfig config;
              config.capacity = 9; // no cell number begins with another's
              return config;
          }()) {}
};

TEST_F(GsmUnreadCellTest, CellThatTheModemWillNotReadIsLoggedOnceAndDeleted) {
    ASSERT_EQ(sim.AddSms("+79990000000", "unread"), 1);
    ASSERT_EQ(sim.AddSms("+79990000000", "hello"), 2);
    sim.Inject(gsmsim::Fault::Error, "AT+CMGR=1");
    StartWithModem();
    ASSERT_TRUE(RunCycle([&] { return sim.Cells().empty(); }));
    ASSERT_TRUE(RunUntilCommand("AT+CPMS?"));
    EXPECT_EQ(LogLines().count(QStringLiteral("MD: error reading SMS in cell 1")), 1);
    EXPECT_LT(LogIndex("MD: error reading SMS in cell 1"), LogIndex("MD: SMS in cell 1 is deleted"));
    EXPECT_NE(LogText().find("MD: SMS from +79990000000\r\nhello\r\n"), std::string::npos);
    EXPECT_EQ(LogLines().filter(QStringLiteral("MD: SMS from")).size(), 1);
    const int reads = CountCommands("AT+CMGR=");
    ASSERT_TRUE(RunUntilCommand("AT+CPMS?", 2));
    EXPECT_EQ(CountCommands("AT+CMGR="), reads);

    // One the modem will not delete either stays, and its reading's failure is not logged again.
    ASSERT_EQ(sim.AddSms("+79990000000", "kept", 3), 3);
    sim.Inject(gsmsim::Fault::Error, "AT+CMGR=3");
    sim.Inject(gsmsim::Fault::Error, "AT+CMGD=3");
    const auto deleteErrors = [&] {
        return LogLines().count(QStringLiteral("MD: error deleting SMS in cell 3"));
    };
    ASSERT_TRUE(RunCycle([&] { return deleteErrors() == 3; })); // three passes
    EXPECT_EQ(LogLines().count(QStringLiteral("MD: error reading SMS in cell 3")), 1);
}

// An SMS not in the 7-bit alphabet is no modem's answer, and its text is not all of it: its reply's
// lines go to the log before its cell is deleted. It is checked as any other.
TEST_F(GsmSmsTest, SmsNotInThe7BitAlphabetIsLoggedWithItsPduLine) {
    gsmsim::DeliverSpec ucs2;
    ucs2.sender = "+79990000000";
    ucs2.dcs = 0x08;
    ucs2.text = "Баланс: 100 р. 中"; // the last not in Windows-1251
    gsmsim::DeliverSpec data;
    data.sender = "+71230000000";
    data.dcs = 0x04;
    data.text = "\x01\x02"
                "data";
    ASSERT_EQ(sim.AddSms(ucs2), 1);
    ASSERT_EQ(sim.AddSms(data), 2);
    ASSERT_EQ(sim.AddSms("+79990000000", "hello"), 3);
    const std::vector<gsmsim::Cell> stored = sim.Cells();
    StartWithModem();
    AddModemObject();
    ASSERT_TRUE(RunCycle([&] { return sim.Cells().empty() && LogIndex("MD: incorrect TE SMS") >= 0; }));
    const std::string log = LogText();
    for (int cell : {1, 2}) {
        const gsmsim::Cell& c = stored[std::size_t(cell - 1)];
        const std::string name = "MD: SMS in cell " + std::to_string(cell);
        const std::size_t logged =
            log.find(name + " is not in the 7-bit alphabet\r\n+CMGR: 0,," + std::to_string(c.tpduLength) +
                     "\r\n" + gsmsim::ToHex(c.pdu) + "\r\n");
        ASSERT_NE(logged, std::string::npos) << cell;
        EXPECT_GT(log.find(name + " is deleted"), logged) << cell;
    }
    EXPECT_EQ(LogLines().filter(QStringLiteral("is not in the 7-bit alphabet")).size(), 2);
    EXPECT_EQ(LogLines().filter(QStringLiteral("MD: SMS from")).size(), 3);
    EXPECT_TRUE(FromCp1251(log).contains(QStringLiteral("MD: SMS from +79990000000\r\nБаланс: 100 р. ?")));
    EXPECT_EQ(LogLines().filter(QStringLiteral("MD: incorrect TE SMS")).size(), 1); // the data of object 5
}

// Modems differ in their replies; the SMS are read, decoded, checked and deleted all the same.
struct TModemKind {
    const char* Name;
    gsmsim::GsmConfig Config;
    bool NewSmsInReply; // a "+CMTI:" line inside every "+CMGR:" reply
};

void PrintTo(const TModemKind& kind, std::ostream* out) {
    *out << kind.Name;
}

gsmsim::GsmConfig Kind(bool echo, bool lfOnly, bool blankLine, bool emptyReadIsError) {
    gsmsim::GsmConfig c;
    c.echo = echo;
    c.lfOnly = lfOnly;
    c.blankLineBeforePdu = blankLine;
    c.emptyReadIsError = emptyReadIsError;
    return c;
}

const TModemKind ModemKinds[] = {
    {"EchoOn", Kind(true, false, false, false), false},
    {"EchoOff", Kind(false, false, false, false), false},
    {"LfOnly", Kind(true, true, false, false), false},
    {"BlankLineBeforePdu", Kind(true, false, true, false), false},
    {"EmptyCellIsCmsError321", Kind(true, false, false, true), false},
    {"NewSmsAnnouncedInsideTheReply", Kind(true, false, false, false), true},
    {"AllOfThem", Kind(false, true, true, true), true},
};

class GsmRepliesTest : public GsmModemTest, public testing::WithParamInterface<TModemKind> {
protected:
    GsmRepliesTest() : GsmModemTest(GetParam().Config) {}
};

TEST_P(GsmRepliesTest, SmsBehindAGapAreReadCheckedAndDeleted) {
    ASSERT_EQ(sim.AddSms("+79990000000", "hello"), 1);
    ASSERT_EQ(sim.AddSms("+71230000000", HwInfoAnswer(258), 3), 3);
    if (GetParam().NewSmsInReply)
        sim.Inject(gsmsim::Fault::UnsolicitedInReply, "AT+CMGR=");
    StartWithModem();
    TObjectStates* o = AddModemObject();
    ASSERT_TRUE(RunCycle([&] { return sim.Cells().empty() && LogIndex("MD: TE SMS OK - 00600800") >= 0; }));
    EXPECT_EQ(ModemState, msReady);
    EXPECT_NE(LogText().find("MD: SMS from +79990000000\r\nhello\r\n"), std::string::npos);
    EXPECT_EQ(CountCommands("AT+CMGR="), 3);
    EXPECT_EQ(CountCommands("AT+CMGD="), 2);
    EXPECT_EQ(LogLines().filter(QStringLiteral("is not decoded")).size(), 0);
    EXPECT_EQ(o->HwVersion, (std::array<uint8_t, 4>{1, 5, 0, 0}));
    EXPECT_TRUE(dialogs->Shown().empty());
}

INSTANTIATE_TEST_SUITE_P(RealModems, GsmRepliesTest, testing::ValuesIn(ModemKinds),
                         [](const testing::TestParamInfo<TModemKind>& info) { return info.param.Name; });

} // namespace
