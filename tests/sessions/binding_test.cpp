// Modems connecting to the real server: authentication, binding to their objects, double connections,
// connections that end, the address book changing under them, the server opening and closing.
#include "tests/sessions/SessionFixture.h"

#include <algorithm>
#include <cstring>

#include "core/ObjectRegistry.h"
#include "core/Settings.h"
#include "platform/Cp1251.h"
#include "tests/platform/TestSupport.h"

namespace {

using modemsim::LinkState;

// Copies exactly 16 bytes and no terminator. Every key passed in the table below is a 16-character
// literal, so the whole array is filled.
void SetKey(uint8_t (&key)[16], const char* text) {
    std::memcpy(key, text, 16);
}

// One row of the key table. The modem is expected to end up bound exactly when bound is true, and
// refused and closed otherwise.
struct KeyCase {
    const char* name;
    int securityMode;
    const char* settingsPassword; // the system key in modes 2 and 3
    const char* objectKey;        // the object's own key (mode 4)
    const char* modemKey;
    bool bound;
    bool authFlag; // false only for the factory key
};

class KeyTest : public SessionTest, public ::testing::WithParamInterface<KeyCase> {};

// Both the system password and the object's key are set before PrepareKeys is called, so that call
// sees the values of this case.
TEST_P(KeyTest, ModemIsBoundExactlyWhenItsKeyOpensTheAuth) {
    const KeyCase& k = GetParam();
    AppSettings->SecurityMode = k.securityMode;
    AppSettings->Password = MakePassword(k.settingsPassword);
    TObjectStates* object = AddObject(5);
    object->Password = MakePassword(k.objectKey);
    main->PrepareKeys();

    modemsim::ModemConfig config = Config(5);
    SetKey(config.key, k.modemKey);
    // These version bytes come back as the object's HwVersion {2, 7, 0, 0}, which is checked once
    // the modem is bound.
    config.version[0] = 2;
    config.version[1] = 7;
    const size_t i = pool->Add(config);
    pool->Open(i);
    // What the test waits for depends on the case. A bound modem must reach Ready and its object
    // must show Connected. For a refused modem, the wait lasts until the server has closed its
    // connection.
    ASSERT_TRUE(RunUntil([&] {
        return k.bound ? pool->Modem(i).State() == LinkState::Ready && object->Connected : !pool->IsOpen(i);
    }));

    EXPECT_TRUE(Logged("SM: new connection (IP: 127.0.0.1)"));
    EXPECT_TRUE(Logged("SM: InitIp OK"));
    // The AUTH frame is 41 bytes long. Object -1 shows that no object is bound yet when it
    // arrives.
    EXPECT_TRUE(Logged("SM: received 41 bytes (IP: 127.0.0.1, object: -1)"));
    if (k.bound) {
        EXPECT_TRUE(Logged("SM: AcceptIpMsg and QryIP OK - 00000010"));
        EXPECT_TRUE(Logged("SM: CreateIpMsg OK - 00008000"));
        EXPECT_TRUE(Logged("CH: new object connected (object №5)"));
        TServerConnection* c = SessionOf(5);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->AuthFlag, k.authFlag);
        EXPECT_EQ(c->BoundModemId, 5);
        EXPECT_EQ(object->HwVersion, (std::array<uint8_t, 4>{2, 7, 0, 0}));
    } else {
        EXPECT_TRUE(Logged("SM: auth. error, closing connection"));
        EXPECT_FALSE(object->Connected);
        EXPECT_EQ(SessionOf(5), nullptr);
        // A refused modem never bound object 5, so its close must not log a disconnect notice for
        // that object.
        EXPECT_FALSE(Logged("CH: the object disconnected (№5)"));
    }
}

// FactoryKey and NotTheFactoryKey show that smNone takes the factory key, with AuthFlag false, and
// refuses any other key. SystemKey passes on the settings password while the object still holds
// the factory key. OwnKey and WrongOwnKey check the object's own key under smManyPasswords. The
// lambda turns each row's name into the test's suffix.
INSTANTIATE_TEST_SUITE_P(Keys, KeyTest,
                         ::testing::Values(KeyCase{"FactoryKey", smNone, "8888888888888888",
                                                   "8888888888888888", "8888888888888888", true, false},
                                           KeyCase{"SystemKey", smOnePassword, "SystemKey0123456",
                                                   "8888888888888888", "SystemKey0123456", true, true},
                                           KeyCase{"OwnKey", smManyPasswords, "8888888888888888",
                                                   "ObjectKey0123456", "ObjectKey0123456", true, true},
                                           KeyCase{"WrongOwnKey", smManyPasswords, "8888888888888888",
                                                   "ObjectKey0123456", "WrongKey01234567", false, false},
                                           KeyCase{"NotTheFactoryKey", smNone, "8888888888888888",
                                                   "8888888888888888", "WrongKey01234567", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ID 0x63 is object 99, and only object 5 is in the address book. The log prints the ID in hex as
// 0063h, and no session is left afterwards.
TEST_F(SessionTest, ModemWithoutAnObjectIsNotBound) {
    AddObject(5);
    const size_t i = pool->Add(Config(0x63));
    pool->Open(i);
    ASSERT_TRUE(RunUntil([&] { return !pool->IsOpen(i); }));
    EXPECT_TRUE(Logged("SM: disconnecting the object with bad ID: 0063h"));
    EXPECT_FALSE(Logged("CH: new object connected (object №99)"));
    EXPECT_EQ(CountLogged("CH: the object disconnected"), 0);
    EXPECT_EQ(SessionCount(), 0);
}

// Each kind logs its own unprocessed-states value. Neither kind binds its object.
TEST_F(SessionTest, ModemsOfKinds0And1StayUnbound) {
    AddObject(5);
    AddObject(6);
    for (auto [id, kind, line] : {std::tuple{5, 0, "SM: unprocessed states - 00000001"},
                                  std::tuple{6, 1, "SM: unprocessed states - 00000008"}}) {
        modemsim::ModemConfig config = Config(uint16_t(id));
        config.authKind = uint8_t(kind);
        const size_t i = pool->Add(config);
        pool->Open(i);
        ASSERT_TRUE(RunUntil([&, line = line] { return Logged(line); }))
            << kind; // clang 14 captures no bindings
        EXPECT_EQ(SessionOf(id), nullptr);
        EXPECT_FALSE(FindObjectByNum(id)->Connected);
    }
    // Both connections stay open although unbound, so two sessions remain.
    EXPECT_EQ(SessionCount(), 2);
}

// The second config differs only in its seed. Its binding closes the first connection, yet the
// object stays Connected throughout.
TEST_F(SessionTest, SecondConnectionOfAnObjectClosesTheOlderWithoutDisconnectNotice) {
    TObjectStates* object = AddObject(5);
    const size_t first = ConnectModem(Config(5));
    modemsim::ModemConfig again = Config(5);
    again.seed = 77;
    const size_t second = ConnectModem(again);
    ASSERT_TRUE(RunUntil([&] { return !pool->IsOpen(first); }));

    EXPECT_TRUE(Logged("SM: disabling double connection (IP: 127.0.0.1, object №5, ID:5)"));
    EXPECT_FALSE(Logged("CH: the object disconnected (№5)"));
    EXPECT_TRUE(object->Connected);
    EXPECT_EQ(SessionCount(), 1);
    // The newer connection serves the object.
    EXPECT_EQ(form->QueryHwInfo(5), 2);
    // The query reaches the second modem, which shows that the newer connection is the one now
    // serving object 5.
    ASSERT_TRUE(RunUntil([&] { return pool->Modem(second).Stats().commands[CMD_GET_HW_INFO] == 1; }));
}

// Connections are looked up by their object through an index: the first bound one in the server's
// list answers, whatever order they were bound in, and one that is unbound or ends leaves it.
TEST_F(SessionTest, ConnectionOfAnObjectIsTheFirstBoundInListOrder) {
    // Three raw peers that never authenticate. c[i] follows the server's connection list order,
    // not the order of binding.
    std::vector<std::unique_ptr<TRawPeer>> peers;
    for (int i = 0; i < 3; ++i)
        peers.push_back(std::make_unique<TRawPeer>(port));
    ASSERT_TRUE(RunUntil([&] { return SessionCount() == 3; }, 0));
    TServerConnection* c[3];
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(c[i] = Session(form->ServerSocket.Connections(i)), nullptr);

    // Trace of the lookup. Binding c[2] to 5 makes it the answer. Binding c[0] to 5 then wins,
    // because c[0] comes earlier in the list. Moving c[0] to 6 lets c[2] answer for 5 again.
    // Finally, c[1] joins 6 and c[2] is unbound with -1, which leaves nobody for 5.
    form->SetObjectNumber(c[2], 5);
    EXPECT_EQ(SessionOf(5), c[2]);
    form->SetObjectNumber(c[0], 5);
    EXPECT_EQ(SessionOf(5), c[0]) << "first in the list, though bound last";
    form->SetObjectNumber(c[0], 6);
    EXPECT_EQ(SessionOf(5), c[2]);
    EXPECT_EQ(SessionOf(6), c[0]);
    form->SetObjectNumber(c[1], 6);
    form->SetObjectNumber(c[2], -1);
    EXPECT_EQ(SessionOf(5), nullptr);

    // Closing peer 0 removes c[0], so c[1], the other connection bound to 6, must now answer for
    // object 6.
    peers[0].reset();
    ASSERT_TRUE(RunUntil([&] { return SessionCount() == 2; }, 0));
    EXPECT_EQ(SessionOf(6), c[1]);
}

// The waiting peer has sent nothing and has no object. Binding object 0 must not count it as a
// second connection of object 0 and close it.
TEST_F(SessionTest, BindingObject0LeavesConnectionsStillAuthenticating) {
    AddObject(0);
    TRawPeer waiting(port); // connected, has sent nothing yet
    ASSERT_TRUE(RunUntil([&] { return SessionCount() == 1; }));
    ConnectModem(Config(0));
    ASSERT_TRUE(RunUntil([&] { return FindObjectByNum(0)->Connected != 0; }));
    // One more pump, so that a close of the waiting peer would already have taken place before the
    // checks below.
    PumpOnce();
    EXPECT_TRUE(waiting.StillOpen());
    EXPECT_EQ(SessionCount(), 2);
    EXPECT_EQ(CountLogged("SM: disabling double connection"), 0);
}

class EndTest : public SessionTest, public ::testing::WithParamInterface<int> {};

// The profile editor's Tag is set to the object's number, so the end of that object's connection
// must reach the editor as ConnectionLost.
TEST_P(EndTest, EndOfABoundConnectionTellsTheMainWindowAndReleasesTheProfileEditor) {
    const int n = GetParam();
    TObjectStates* object = AddObject(n);
    const size_t i = ConnectModem(Config(uint16_t(n)));
    profile->Tag = n;
    profile->show();
    pool->Close(i);
    ASSERT_TRUE(RunUntil([&] { return !object->Connected; }));
    EXPECT_TRUE(Logged(QStringLiteral("CH: the object disconnected (№%1)").arg(n)));
    ASSERT_TRUE(RunUntil([&] { return profile->Calls.contains("ConnectionLost"); }));
}

// Object 0 is run next to an ordinary number to show that 0 is handled like any other object.
INSTANTIATE_TEST_SUITE_P(Objects, EndTest, ::testing::Values(0, 7));

// A modem that changes the ID in its frame headers after the AUTH moves nothing to the object of that
// ID, and closes nobody's session by it.
TEST_F(SessionTest, LaterHeadersWithAnotherIdStayWithTheBoundObject) {
    TObjectStates* bound = AddObject(5);
    TObjectStates* other = AddObject(6);
    TManualModem modem(port, Config(5));
    manual.push_back(&modem);
    modem.Connect();
    // The modem is pumped through manual only until it is Ready. After that, clearing manual
    // leaves its output in the test's hands for TakeOutput.
    ASSERT_TRUE(RunUntil([&] { return bound->Connected && modem.Modem.State() == LinkState::Ready; }));
    manual.clear();

    // Inputs 0b0101 set inputs 1 and 3. They arrive as the states {1, 0, 1, 0} checked below.
    modem.Modem.SetInputs(0b0101, true, modemsim::MonotonicMs());
    Bytes frame = modem.TakeOutput();
    ASSERT_GE(frame.size(), size_t(LNK_HEADER_SIZE));
    // Header bytes 2 and 3 are rewritten to ID 6. The CRC8 at byte 6 is then recomputed over bytes
    // 2 to 5, so the frame stays valid and only its ID differs.
    frame[2] = 0;
    frame[3] = 6;
    frame[6] = Crc8(frame.data() + 2, 4);
    modem.Write(frame);
    ASSERT_TRUE(RunUntil([&] { return bound->InputStates[0] != 0; }));
    EXPECT_EQ(bound->InputStates, (std::array<int32_t, 4>{1, 0, 1, 0}));
    // Object 6 received neither the input states nor any data time.
    EXPECT_EQ(other->InputStates, (std::array<int32_t, 4>{}));
    EXPECT_EQ(other->LastDataTime, 0.0);

    // A real modem for object 6 now binds. The first connection is bound to 5 through its AUTH, so
    // it must not be closed as a double connection of 6.
    ConnectModem(Config(6));
    PumpOnce();
    EXPECT_TRUE(modem.Read());
    EXPECT_TRUE(bound->Connected);
    EXPECT_EQ(CountLogged("SM: disabling double connection"), 0);
}

// This sets up three sessions: one bound to 5, one bound to 6 and one unbound peer.
TEST_F(SessionTest, ChangedAddressBookClosesSessionsThatNoLongerMatch) {
    AddObject(5);
    AddObject(6);
    const size_t kept = ConnectModem(Config(5));
    const size_t gone = ConnectModem(Config(6));
    TRawPeer unbound(port);
    ASSERT_TRUE(RunUntil([&] { return SessionCount() == 3; }));

    // Objects were added as 5 and then 6, so index 1 is object 6.
    ObjectList.erase(ObjectList.begin() + 1); // object 6 leaves the address book
    main->PrepareKeys();
    // Both the connection bound to 6 and the unbound peer, logged as object -1 with ID 0, no
    // longer match and are closed. Only the session of object 5 is left.
    form->UpdateConnections();

    EXPECT_TRUE(Logged("SM: disabling changed connection, object №6, ID:6)"));
    EXPECT_TRUE(Logged("SM: disabling changed connection, object №-1, ID:0)"));
    EXPECT_TRUE(Logged("CH: the object disconnected (№6)"));
    ASSERT_TRUE(RunUntil([&] { return !pool->IsOpen(gone); }));
    EXPECT_TRUE(pool->IsOpen(kept));
    EXPECT_FALSE(unbound.StillOpen());
    EXPECT_EQ(SessionCount(), 1);
}

TEST_F(SessionTest, ClosingTheServerEndsEverySessionAndOnlyAnOpenServerReportsIt) {
    TObjectStates* object = AddObject(5);
    const size_t i = ConnectModem(Config(5));
    // Closing an open server ends the bound session and logs "port closed" once. A second close,
    // on a server already shut, returns false and adds no line.
    EXPECT_TRUE(form->ClosePort(true));
    EXPECT_FALSE(object->Connected);
    EXPECT_TRUE(Logged("CH: the object disconnected (№5)"));
    EXPECT_EQ(CountLogged("CH: the TCP port is closed"), 1);
    ASSERT_TRUE(RunUntil([&] { return !pool->IsOpen(i); }));

    EXPECT_FALSE(form->ClosePort(false));
    EXPECT_EQ(CountLogged("CH: the TCP port is closed"), 1);
}

TEST_F(SessionTest, PortInUseIsReportedAndNotOpened) {
    // The blocker holds the port, so the server's attempt to open that same port fails.
    TServerSocket blocker;
    ASSERT_TRUE(blocker.Open());
    form->ClosePort(false);
    AppSettings->TcpPort = blocker.LocalPort();
    form->ApplyInternetSettings();
    // The count of "opened" lines is taken as a snapshot here, so only an opening after this point
    // would change it.
    const int opened = CountLogged("CH: TCP port is opened");
    dialogs->Expect(
        mtError,
        QStringLiteral("Ошибка открытия порта!\r\nНевозможно открыть TCP-порт %1").arg(AppSettings->TcpPort),
        mrOk);
    form->OpenPort();
    ASSERT_TRUE(PumpIdle()); // the box comes once the opening has returned
    EXPECT_FALSE(form->ServerSocket.Active());
    EXPECT_EQ(CountLogged("CH: TCP port is opened"), opened);
    EXPECT_TRUE(Logged(QStringLiteral("CH: error opening TCP port %1").arg(AppSettings->TcpPort)));
}

// closes is whether the error is expected to end the connection.
struct ErrorCase {
    TErrorEvent kind;
    int code;
    const char* line;
    bool closes;
};

class SocketErrorTest : public SessionTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(SocketErrorTest, ErrorsAreLoggedSuppressedAndEndTheConnectionUnlessItIsClosing) {
    const ErrorCase& e = GetParam();
    AddObject(5);
    ConnectModem(Config(5));
    TServerConnection* c = SessionOf(5);
    ASSERT_NE(c, nullptr);
    // The code goes through a local copy because ServerSocketClientError takes it by reference.
    // The test expects the handler to zero it.
    int code = e.code;
    form->ServerSocketClientError(c, e.kind, code);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(Logged(e.line)) << LogLines().join("\n").toStdString();
    EXPECT_EQ(c->Connected(), !e.closes);
}

// The codes in the log lines are the Winsock values: 10054 for WSAECONNRESET, 10053 for
// WSAECONNABORTED, 10060 for WSAETIMEDOUT and 10052 for WSAENETRESET. Only the error raised while
// closing leaves the connection as it is.
INSTANTIATE_TEST_SUITE_P(
    Errors, SocketErrorTest,
    ::testing::Values(
        ErrorCase{eeReceive, WSAECONNRESET,
                  "SM: Socket error while receiving data code:10054 (object N5, IP:127.0.0.1)", true},
        ErrorCase{eeSend, WSAECONNABORTED,
                  "SM: Socket error while sending data code:10053 (object N5, IP:127.0.0.1)", true},
        ErrorCase{eeDisconnect, WSAECONNRESET,
                  "SM: Socket error while closing a connection code:10054 (object N5, IP:127.0.0.1)", false},
        ErrorCase{eeReceive, WSAETIMEDOUT,
                  "SM: Socket error while receiving data code:10060 (object N5, IP:127.0.0.1)", true},
        ErrorCase{eeGeneral, WSAENETRESET,
                  "SM: Socket error (general error) code:10052 (object N5, IP:127.0.0.1)", true}));

} // namespace
