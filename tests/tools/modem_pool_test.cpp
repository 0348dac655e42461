// The simulator over TCP on loopback: the pool and the modem-sim program against a small router side
// in the test (a listening socket and RouterPeer frames).
#include "tests/tools/RouterPeer.h"
#include "tools/modem-sim/ModemClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/platform/ChildProcess.h"

using namespace modemsim;

namespace {

// Passed to peer.Reply after every AUTH, so each connection gets the same sixteen bytes.
const uint8_t kNonce[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// One connection of the test's router: answers the AUTH, asks for the hardware information while
// sending data to the modem, takes the modem's data and acknowledges everything.
struct RouterConn {
    // Every connection's peer starts from kFactoryKey, so an AUTH that does not open under that
    // key leaves an error on the connection.
    explicit RouterConn(int f) : fd(f), peer(kFactoryKey) {}

    int fd;
    RouterPeer peer;
    // Holds bytes received but not yet cut into whole frames; Read appends to it and removes each
    // frame once it has been handled.
    Bytes in;
    // Take sets authed after a good AUTH, hwInfo on a 0x8B answer and dataAck on a 0x85 answer;
    // CountDone needs the last two.
    bool authed = false, hwInfo = false, dataAck = false;
    Bytes dataFromModem;
    // Empty while all is well; a later failure overwrites an earlier one, and Errors() joins these
    // strings across connections.
    std::string error;

    void Send(const Bytes& b) {
        // MSG_NOSIGNAL keeps a send to a connection the modem has already closed from raising
        // SIGPIPE in the test process; a partial send counts as failure and is not retried.
        if (send(fd, b.data(), b.size(), MSG_NOSIGNAL) != ssize_t(b.size()))
            error = "short send";
    }

    // Size of the frame at the front of in, 0 while it is incomplete.
    size_t FrontFrame() const {
        if (in.size() < 7)
            return 0;
        // Both the type and the length field come from fixed header bytes, so at least 7 bytes
        // must be present first.
        const uint8_t type = in[5] & 7, length = in[4] >> 1 & 63;
        // A type 4 frame is 41 bytes. Types 0 and 5 carry length+1 blocks of 16 bytes between a
        // 7-byte head and 4 trailing bytes, so a length field of 1 gives 7 + 32 + 4 = 43. Any
        // other type is the bare 7 bytes.
        const size_t size = type == 4 ? 41 : (type == 0 || type == 5) ? 7 + 16 * (length + 1) + 4 : 7;
        return in.size() >= size ? size : 0;
    }

    void Take(const PeerFrame& f) {
        if (f.type == 4) {
            // A type 4 frame is handled as the AUTH. Once it opens, the router replies with the
            // nonce and at once sends a command carrying the eight bytes "to modem", which the
            // first test later expects in each modem's ReceivedData.
            if (!peer.TakeAuth(f)) {
                error = "AUTH does not open";
                return;
            }
            authed = true;
            Send(peer.Reply(kNonce));
            Send(peer.Command(Cat({11, 4, 0, 0, 0, 8}, Bytes{'t', 'o', ' ', 'm', 'o', 'd', 'e', 'm'})));
            return;
        }
        if (f.type != 0)
            return;
        if (!f.opened || f.ns != peer.vr) {
            error = "bad I frame";
            return;
        }
        // The receive counter wraps modulo 8, so 7 becomes 0.
        peer.vr = uint8_t((peer.vr + 1) & 7);
        bool data = false;
        // Answer records are scanned until the payload ends or a 0xFF byte appears. Each record's
        // length depends on its code, so an unknown code stops the scan because the next record
        // could not be found.
        for (size_t pos = 0; pos < f.payload.size() && f.payload[pos] != 0xFF;) {
            const uint8_t code = f.payload[pos];
            if (code == 0x8B) {
                hwInfo = true;
                // This record gives its own length in its third byte: 3 head bytes plus that many.
                pos += 3 + f.payload[pos + 2];
            } else if (code == 0x85) {
                dataAck = true;
                pos += 4;
            } else if (code == 0x86) {
                // This record carries a big-endian 16-bit count in its bytes 4 and 5 and its data
                // from byte 8. For example, 00 0A gives ten bytes ("from modem") and a record of
                // 18 bytes.
                const size_t n = size_t(f.payload[pos + 4] << 8 | f.payload[pos + 5]);
                dataFromModem.insert(dataFromModem.end(), f.payload.begin() + ptrdiff_t(pos) + 8,
                                     f.payload.begin() + ptrdiff_t(pos + 8 + n));
                data = true;
                pos += 8 + n;
            } else {
                error = "unexpected answer";
                return;
            }
        }
        if (data) // taken: the acknowledgement travels with the TxDataAck
            Send(peer.Info(5, 0, peer.vr, {7, 0, 0, uint8_t(dataFromModem.size())}));
        else
            Send(peer.Supervisory(1, peer.vr));
    }

    // Reads what arrived; false when the modem closed the connection.
    bool Read() {
        // Each call does one recv; the socket is nonblocking, so Read may run when nothing has
        // arrived.
        uint8_t buf[2048];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0)
            return false;
        // EAGAIN (nothing yet) and EINTR keep the connection; any other error ends it just as a
        // close does.
        if (n < 0)
            return errno == EAGAIN || errno == EINTR;
        in.insert(in.end(), buf, buf + n);
        // Every whole frame at the front is cut off in turn. A frame is erased even when Split
        // rejects it, so one bad frame cannot stall the stream.
        while (size_t size = FrontFrame()) {
            std::vector<PeerFrame> frames;
            std::string why;
            // Split gets exactly one frame's bytes, which is why only frames[0] is handed to Take.
            if (!peer.Split(Bytes(in.begin(), in.begin() + ptrdiff_t(size)), &frames, &why))
                error = why;
            else
                Take(frames[0]);
            in.erase(in.begin(), in.begin() + ptrdiff_t(size));
        }
        return true;
    }

    // Takes a by value so the joined result is built in that copy.
    static Bytes Cat(Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
};

// Plays the router side of a test: one nonblocking loopback listener and one RouterConn per
// accepted socket. Connections are served only when Poll is called, so a test must keep calling it
// while it waits on the modems.
class TestRouter {
public:
    TestRouter() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        // The port is left at 0 so the kernel picks a free one; getsockname then reads it back
        // into port.
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // The backlog of 64 is larger than the 20 modems that connect together in the first test.
        listen(listener_, 64);
        socklen_t len = sizeof addr;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~TestRouter() {
        CloseAll();
        close(listener_);
    }

    // Accepts and reads what is there, waiting at most timeoutMs.
    void Poll(int timeoutMs) {
        std::vector<pollfd> fds = {{listener_, POLLIN, 0}};
        for (auto& c : conns)
            fds.push_back({c.first, POLLIN, 0});
        // poll only waits here; the accepting and reading below are tried whichever descriptor
        // woke it.
        poll(fds.data(), fds.size(), timeoutMs);
        for (;;) {
            sockaddr_in from = {};
            socklen_t fromLen = sizeof from;
            // The listener is nonblocking, so an empty queue ends this loop. Accepted sockets are
            // nonblocking too, so Read's recv never blocks.
            const int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&from), &fromLen, SOCK_NONBLOCK);
            if (fd < 0)
                break;
            conns.emplace(fd, std::make_unique<RouterConn>(fd));
            ++accepted;
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            ++fromAddress[text];
        }
        for (auto it = conns.begin(); it != conns.end();) {
            // Connections the modem ended move to ended instead of being destroyed, so CountDone
            // and Errors still see what they received.
            if (!it->second->Read()) {
                close(it->first);
                ended.push_back(std::move(it->second));
                it = conns.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Connections, open or ended, that saw the hardware information, the data acknowledgement and the
    // expected data.
    size_t CountDone(const Bytes& expected) const {
        size_t n = 0;
        for (const RouterConn* c : All())
            n += c->hwInfo && c->dataAck && c->dataFromModem == expected;
        return n;
    }

    std::string Errors() const {
        std::string all;
        for (const RouterConn* c : All())
            all += c->error;
        return all;
    }

    std::vector<const RouterConn*> All() const {
        std::vector<const RouterConn*> all;
        for (const auto& c : conns)
            all.push_back(c.second.get());
        for (const auto& c : ended)
            all.push_back(c.get());
        return all;
    }

    // Closes the router's side of every open connection. These are dropped, not moved to ended, so
    // CountDone afterwards counts only connections the modem had already closed.
    void CloseAll() {
        for (auto& c : conns)
            close(c.first);
        conns.clear();
    }

    uint16_t port = 0;
    size_t accepted = 0;
    std::map<std::string, int> fromAddress; // connections accepted from each peer address
    // Keyed by socket descriptor; the unique_ptr keeps each RouterConn at one address while the
    // map changes.
    std::map<int, std::unique_ptr<RouterConn>> conns;
    std::vector<std::unique_ptr<RouterConn>> ended; // closed by the modem

private:
    int listener_ = -1;
};

} // namespace

TEST(ModemPool, ModemsAuthenticateAnswerAndExchangeDataOverLoopback) {
    TestRouter router;
    ModemPool pool("127.0.0.1", router.port);
    constexpr int kModems = 20;
    const Bytes fromModem = {'f', 'r', 'o', 'm', ' ', 'm', 'o', 'd', 'e', 'm'};
    for (int i = 0; i < kModems; ++i) {
        ModemConfig cfg;
        // IDs run from 100 to 119, and each modem queues the ten bytes "from modem" before any
        // connection opens.
        cfg.id = uint16_t(100 + i);
        pool.Modem(pool.Add(cfg)).QueueData(fromModem.data(), fromModem.size(), 0);
    }
    pool.OpenAll();
    const uint32_t start = MonotonicMs();
    // Pool and router share this thread and take turns with 1 ms waits. The loop ends when all 20
    // connections are done or after 10 s, and the assertions below tell which happened.
    while (router.CountDone(fromModem) < kModems && MonotonicMs() - start < 10000) {
        pool.Poll(1);
        router.Poll(1);
    }
    EXPECT_EQ(router.Errors(), "");
    ASSERT_EQ(router.CountDone(fromModem), size_t(kModems));
    // The router is still served inside the predicate. Each modem must have no data pending and
    // exactly the eight bytes of the router's command.
    EXPECT_TRUE(pool.RunUntil(
        [&] {
            router.Poll(0);
            for (size_t i = 0; i < pool.Size(); ++i)
                if (pool.Modem(i).PendingData() || pool.Modem(i).ReceivedData().size() != 8)
                    return false;
            return true;
        },
        5000));
    EXPECT_EQ(pool.CountReady(), size_t(kModems));
    for (size_t i = 0; i < pool.Size(); ++i)
        EXPECT_EQ(pool.Modem(i).ReceivedData(), (Bytes{'t', 'o', ' ', 'm', 'o', 'd', 'e', 'm'}));

    // The router ends every connection: the pool closes its side and the modems go offline.
    router.CloseAll();
    EXPECT_TRUE(pool.RunUntil([&] { return pool.CountOpen() == 0; }, 5000));
    // One close is counted for each modem's connection.
    EXPECT_EQ(pool.ClosedCount(), uint32_t(kModems));
    EXPECT_EQ(pool.Modem(0).State(), LinkState::Offline);
}

TEST(ModemPool, ClosedConnectionIsOpenedAgainAfterTheDelay) {
    TestRouter router;
    // A host name is given instead of an address, so the pool has to resolve it.
    ModemPool pool("localhost", router.port);
    // The 50 ms delay keeps the reopening well inside the 5 s wait.
    pool.SetReconnectMs(50);
    pool.Add(ModemConfig{});
    pool.OpenAll();
    ASSERT_TRUE(pool.RunUntil(
        [&] {
            router.Poll(0);
            return pool.CountReady() == 1;
        },
        5000));
    router.CloseAll();
    ASSERT_TRUE(pool.RunUntil(
        [&] {
            router.Poll(0);
            // A second accept shows that the pool opened a new connection, and that connection
            // must reach ready as well.
            return router.accepted == 2 && pool.CountReady() == 1;
        },
        5000));
    // Only the router's close is counted; the reopened connection is still open.
    EXPECT_EQ(pool.ClosedCount(), 1u);
}

TEST(ModemPool, RefusedConnectionIsReported) {
    uint16_t port;
    {
        TestRouter gone; // a port that was free a moment ago
        port = gone.port;
    }
    // Nothing listens on the port once gone is destroyed, so the loopback connect is refused.
    ModemPool pool("127.0.0.1", port);
    pool.Add(ModemConfig{});
    pool.OpenAll();
    EXPECT_TRUE(pool.RunUntil([&] { return pool.ClosedCount() == 1; }, 5000));
    EXPECT_FALSE(pool.IsOpen(0));
    EXPECT_NE(pool.LastError().find("refused"), std::string::npos) << pool.LastError();
}

TEST(ModemPool, ConnectionsComeFromTheSourceAddressesInTurn) {
    TestRouter router;
    ModemPool pool("127.0.0.1", router.port);
    pool.SetSourceAddresses({"127.0.0.2", "127.0.0.3", "127.0.0.9"});
    for (int i = 0; i < 6; ++i)
        pool.Add(ModemConfig{});
    pool.OpenAll();
    ASSERT_TRUE(pool.RunUntil(
        [&] {
            router.Poll(0);
            return pool.CountReady() == 6;
        },
        5000))
        << pool.LastError();
    EXPECT_EQ(router.fromAddress,
              (std::map<std::string, int>{{"127.0.0.2", 2}, {"127.0.0.3", 2}, {"127.0.0.9", 2}}));
}

TEST(ModemPool, SourceAddressThatCannotBeBoundIsReported) {
    TestRouter router;
    const struct {
        const char* source;
        const char* error;
    } cases[] = {
        {"not an address", "bad source address not an address"},
        {"192.0.2.1", "bind 192.0.2.1: Cannot assign requested address"}, // not this host's
    };
    for (const auto& c : cases) {
        ModemPool pool("127.0.0.1", router.port);
        pool.SetSourceAddresses({c.source});
        pool.Add(ModemConfig{});
        pool.OpenAll();
        // This is checked right after OpenAll with no polling, so a bad source address must fail
        // within OpenAll itself.
        EXPECT_EQ(pool.ClosedCount(), 1u) << c.source;
        EXPECT_FALSE(pool.IsOpen(0)) << c.source;
        // rfind from position 0 is a prefix test: LastError must start with the expected text and
        // may go on after it.
        EXPECT_EQ(pool.LastError().rfind(c.error, 0), 0u) << pool.LastError();
    }
    router.Poll(0);
    // No connection reached the router in either case.
    EXPECT_EQ(router.accepted, 0u);
}

namespace {

// The program's output, its standard error too, into a file.
TChildProcess::TOptions OutputTo(const std::string& path) {
    TChildProcess::TOptions options;
    // Standard error joins the same file, so a failed check can print everything the program said.
    options.OutputFile = path;
    options.ErrorsToOutput = true;
    return options;
}

std::string ReadFile(const std::string& path) {
    std::string text;
    // A file that cannot be opened reads as empty.
    if (FILE* f = fopen(path.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, n);
        fclose(f);
    }
    return text;
}

std::string TempPath(const char* name) {
    // The process id in the name keeps test runs going on at the same time from sharing a file.
    return testing::TempDir() + name + std::to_string(getpid());
}

} // namespace

TEST(ModemSimProgram, HelpListsTheOptions) {
    const std::string out = TempPath("help");
    TChildProcess program({MODEM_SIM_PATH, "--help"}, OutputTo(out));
    ASSERT_TRUE(program.EndsWithin());
    EXPECT_EQ(program.ExitCode(), 0);
    const std::string text = ReadFile(out);
    // Each option name, and each fault name, must appear somewhere in the help text.
    for (const char* opt :
         {"--port", "--id", "--key", "--count", "--send", "--fault", "bad-crc", "wrong-key",
          "out-of-sequence", "duplicate", "--garbage", "--silent", "--never-ack", "--until"})
        EXPECT_NE(text.find(opt), std::string::npos) << opt;
    unlink(out.c_str());
}

TEST(ModemSimProgram, UsageErrorsExitWithTwo) {
    const std::string out = TempPath("usage");
    // No arguments at all, a short key, and an unknown fault kind must each end with exit code 2;
    // the cases reuse one output file.
    for (const std::vector<std::string>& args : {std::vector<std::string>{MODEM_SIM_PATH},
                                                 {MODEM_SIM_PATH, "--port", "1", "--key", "short"},
                                                 {MODEM_SIM_PATH, "--port", "1", "--fault", "nonsense"}}) {
        TChildProcess program(args, OutputTo(out));
        ASSERT_TRUE(program.EndsWithin()) << args.back();
        EXPECT_EQ(program.ExitCode(), 2) << args.back();
    }
    unlink(out.c_str());
}

TEST(ModemSimProgram, ModemsDeliverTheirDataAndExit) {
    TestRouter router;
    const std::string out = TempPath("run");
    // Well past the simulator's own 20 s, so that its exit code tells what kept it.
    TChildProcess program({MODEM_SIM_PATH, "--port", std::to_string(router.port), "--id", "0x200", "--count",
                           "3", "--send", "from modem", "--until", "sent", "--duration", "20", "--print"},
                          OutputTo(out));
    // The router is served every 5 ms while the program runs, and the program's output goes into
    // any failure message.
    ASSERT_TRUE(program.EndsWithin(30'000, [&] { router.Poll(5); })) << ReadFile(out);
    EXPECT_EQ(program.ExitCode(), 0) << ReadFile(out);
    EXPECT_EQ(router.Errors(), "");
    EXPECT_EQ(router.CountDone(Bytes{'f', 'r', 'o', 'm', ' ', 'm', 'o', 'd', 'e', 'm'}), 3u) << ReadFile(out);
    const std::string text = ReadFile(out);
    // --print makes the program write its progress into the output file read here.
    EXPECT_NE(text.find("modem 0202: authenticated"), std::string::npos) << text;
    unlink(out.c_str());
}
