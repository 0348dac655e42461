// The modems' own traffic, as the benchmarks of the program and of the sessions play it alike, so that
// their figures per frame can be set side by side.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tools/modem-sim/ModemClient.h"

// The size of a modem's block of application data.
inline constexpr int TrafficBlock = 64;

// Each of the first senders modems of the pool queues a block once a second, the blocks spread evenly
// over each second from start (milliseconds of modemsim::MonotonicMs), as a fleet of modems on their own
// schedules sends: queues those due by now; sent counts the blocks queued so far.
void QueueDueBlocks(modemsim::ModemPool& pool, std::size_t senders, std::uint32_t start, std::uint32_t now,
                    std::uint64_t& sent);
