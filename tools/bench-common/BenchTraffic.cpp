/*
 * Queues every traffic block due by now, handing them to the senders in turn, so each sender gets
 * one block a second.
 */
#include "tools/bench-common/BenchTraffic.h"

void QueueDueBlocks(modemsim::ModemPool& pool, std::size_t senders, std::uint32_t start, std::uint32_t now,
                    std::uint64_t& sent) {
    static const std::uint8_t block[TrafficBlock] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Block k is due k*1000/senders ms after start; with 4 senders that is 0, 250, 500 and 750 ms,
    // then block 4 goes back to modem 0 at 1000 ms. The signed difference keeps this right across
    // the 32-bit clock's wrap.
    for (; int32_t(now - start - std::uint32_t(sent * 1000 / senders)) >= 0; ++sent)
        pool.Modem(std::size_t(sent % senders)).QueueData(block, TrafficBlock, now);
}
