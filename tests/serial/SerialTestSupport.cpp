/*
 * Support for the serial tests. TComFolder makes a temporary root, points XDG_DATA_HOME at it and
 * maps a COM number to a device as a symlink under root/com. The destructor restores the variable
 * and removes the root. TPtyPair opens a nonblocking pseudo-terminal master and names its slave.
 * Its Write and Read work on the master, giving up at a deadline.
 */
#include "tests/serial/SerialTestSupport.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Clamped at 0, because a negative timeout would make poll wait for ever.
int RemainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? int(left.count()) : 0;
}

} // namespace

std::vector<std::uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

TComFolder::TComFolder() {
    char pattern[] = "/tmp/serial-test-XXXXXX";
    // mkdtemp fills in the X's in place; the folder name is copied into root_.
    root_ = mkdtemp(pattern);
    std::filesystem::create_directories(root_ + "/com");
    // The old value is kept, so the destructor can put it back or unset the variable.
    if (const char* old = std::getenv("XDG_DATA_HOME")) {
        hadDataHome_ = true;
        savedDataHome_ = old;
    }
    setenv("XDG_DATA_HOME", root_.c_str(), 1);
}

TComFolder::~TComFolder() {
    if (hadDataHome_)
        setenv("XDG_DATA_HOME", savedDataHome_.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
    std::error_code ignored;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(root_, ignored);
}

void TComFolder::Map(std::uint32_t n, const std::string& device) {
    const std::string entry = root_ + "/com/COM" + std::to_string(n);
    // Removing any old entry first lets Map remap a number, since symlink fails on an existing
    // name.
    unlink(entry.c_str());
    ASSERT_EQ(symlink(device.c_str(), entry.c_str()), 0) << entry;
}

void TComFolder::Unmap(std::uint32_t n) {
    unlink((root_ + "/com/COM" + std::to_string(n)).c_str());
}

TPtyPair::TPtyPair() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        return;
    }
    char name[PATH_MAX];
    ptsname_r(master_, name, sizeof name);
    slave_ = name;
    // Nonblocking, so Write and Read wait in poll with a timeout instead of blocking in write or
    // read.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

TPtyPair::~TPtyPair() {
    CloseMaster();
}

termios TPtyPair::SlaveSettings() const {
    termios t{};
    tcgetattr(master_, &t); // a master reports its slave's settings
    return t;
}

void TPtyPair::CloseMaster() {
    if (master_ >= 0)
        close(master_);
    master_ = -1;
}

void TPtyPair::Write(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // Partial writes go on from where they stopped. When nothing is written, it waits up to 10 ms
    // for room, for 3 seconds at most.
    while (done < bytes.size() && RemainingMs(deadline) > 0) {
        const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += std::size_t(n);
            continue;
        }
        pollfd out{master_, POLLOUT, 0};
        poll(&out, 1, 10);
    }
    EXPECT_EQ(done, bytes.size());
}

// Returns what arrived before the deadline, which may be fewer bytes than count. Since a read
// takes up to 1024 bytes, it may also be more.
std::vector<std::uint8_t> TPtyPair::Read(std::size_t count, int timeoutMs) {
    std::vector<std::uint8_t> bytes;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (bytes.size() < count) {
        pollfd in{master_, POLLIN, 0};
        if (poll(&in, 1, RemainingMs(deadline)) <= 0)
            break;
        std::uint8_t chunk[1024];
        const ssize_t n = read(master_, chunk, sizeof chunk);
        // End of file or an error stops the reading, as a timeout does.
        if (n <= 0)
            break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}
