// The barrier the other tests stand on: PumpIdle comes back only when the event loop has nothing left,
// also when what it served made more work.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <QObject>
#include <QSocketNotifier>

#include "tests/platform/TestSupport.h"

namespace {

// How one link of a chain sets off the next.
enum class TLink { Posted, Descriptor };

struct ChainCase {
    const char* Name;
    std::vector<TLink> Links;
};

void PrintTo(const ChainCase& c, std::ostream* os) {
    *os << c.Name;
}

class PumpIdleChain : public ::testing::TestWithParam<ChainCase> {
protected:
    PumpIdleChain() {
        EXPECT_EQ(::pipe2(pipe_, O_NONBLOCK | O_CLOEXEC), 0);
        readable_ = std::make_unique<QSocketNotifier>(pipe_[0], QSocketNotifier::Read);
        QObject::connect(readable_.get(), &QSocketNotifier::activated, [this] {
            char byte; // one a turn: the next link may be a byte in the same pipe
            if (::read(pipe_[0], &byte, 1) == 1)
                Served();
        });
    }
    ~PumpIdleChain() override {
        readable_.reset();
        ::close(pipe_[0]);
        ::close(pipe_[1]);
    }

    // Sets off the next link of the chain.
    void Start(TLink link) {
        if (link == TLink::Posted) {
            QMetaObject::invokeMethod(
                &receiver_, [this] { Served(); }, Qt::QueuedConnection);
        } else {
            ASSERT_EQ(::write(pipe_[1], "x", 1), 1);
        }
    }
    void Served() {
        const std::vector<TLink>& links = GetParam().Links;
        if (++served < int(links.size()))
            Start(links[std::size_t(served)]);
    }

    int served = 0;

private:
    QObject receiver_; // what is still posted to it goes with it
    int pipe_[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> readable_;
};

TEST_P(PumpIdleChain, ServesWhatTheEventsItServedSetOff) {
    ASSERT_TRUE(PumpIdle()); // what earlier tests left
    const std::vector<TLink>& links = GetParam().Links;
    Start(links[0]);
    ASSERT_TRUE(PumpIdle());
    EXPECT_EQ(served, int(links.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Chains, PumpIdleChain,
    ::testing::Values(ChainCase{"PostedEventsEachPostingTheNext",
                                {TLink::Posted, TLink::Posted, TLink::Posted, TLink::Posted}},
                      ChainCase{"ADescriptorMadeReadyByAPostedEvent",
                                {TLink::Posted, TLink::Descriptor, TLink::Posted, TLink::Descriptor,
                                 TLink::Posted}},
                      ChainCase{"ADescriptorMadeReadyByTheLastOnesReader",
                                {TLink::Descriptor, TLink::Descriptor, TLink::Descriptor}}),
    [](const auto& info) { return std::string(info.param.Name); });

} // namespace
