// lwIP's own cost per 60-byte frame, wall time: a datagram sent (through UDP,
// IP and Ethernet output to the netif), a frame received and dropped after
// demultiplexing, and an echo request received and answered. The station's
// frames go nowhere, so nothing but lwIP and the station glue is measured.
#include <benchmark/benchmark.h>

#include "sim/protocols/ip_station.h"

namespace {

using namespace pcether::sim;

class BenchStation : public IpStation {
public:
    BenchStation(Machine& machine, std::uint8_t n) : IpStation(machine, "bench", ipFor(n)) {
        start({0x02, 0, 0, 0, 0x0B, n});
    }
    static IpConfig ipFor(std::uint8_t n) {
        IpConfig c;
        c.address = {10, 9, 0, n};
        return c;
    }
    void take(const std::vector<std::uint8_t>& frame) { input(frame); }
    std::vector<std::uint8_t> last;
    std::uint64_t sent = 0;

protected:
    void transmit(std::vector<std::uint8_t>& frame) override {
        ++sent;
        last = std::move(frame);
    }
};

// 14 + 20 + 8 + 18: a 60-byte frame.
const std::vector<std::uint8_t> kPayload(18, 0x42);

void LwipSendsA60ByteDatagram(benchmark::State& state) {
    Machine machine(1);
    BenchStation s(machine, 1);
    for (auto _ : state) s.sendUdp({255, 255, 255, 255}, 9, kPayload, 9);
    if (s.last.size() != 60) state.SkipWithError("the frame is not 60 bytes");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LwipSendsA60ByteDatagram);

void LwipReceivesA60ByteDatagram(benchmark::State& state) {
    Machine machine(1);
    BenchStation sender(machine, 1), receiver(machine, 2);
    sender.sendUdp({255, 255, 255, 255}, 9, kPayload, 9);  // to a port nobody opened
    std::vector<std::uint8_t> frame = sender.last;
    for (auto _ : state) receiver.take(frame);
    if (receiver.results().framesReceived != static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("frames went missing");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LwipReceivesA60ByteDatagram);

void LwipAnswersA60ByteEchoRequest(benchmark::State& state) {
    Machine machine(1);
    BenchStation sender(machine, 1), receiver(machine, 2);
    // Resolve the receiver's address without a wire: hand over the request
    // and the reply by hand.
    sender.ping({10, 9, 0, 2}, 18);
    receiver.take(sender.last);  // ARP request
    sender.take(receiver.last);  // ARP reply; the queued echo request leaves
    std::vector<std::uint8_t> request = sender.last;
    std::uint64_t before = receiver.sent;
    for (auto _ : state) receiver.take(request);
    if (request.size() != 60 || receiver.sent - before != static_cast<std::uint64_t>(state.iterations()))
        state.SkipWithError("the request was not answered");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LwipAnswersA60ByteEchoRequest);

}  // namespace
