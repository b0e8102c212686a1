// How fast the simulated PC runs the driver: raw port accesses through the
// HAL, and a whole initialization and halt of one card (media selection,
// probe, the 16 KB memory test, open), which is dominated by port accesses.
#include <benchmark/benchmark.h>

#include "driver/handlers.h"
#include "sim/card/card.h"
#include "sim/ndis/wrapper.h"

namespace {

using namespace pcether::sim;

void PortAccessThroughTheHal(benchmark::State& state) {
    Machine machine(1);
    CardDescription d;
    Card card(machine, d);
    Machine::Binding bind(machine);
    PUCHAR isr = PortAddress(d.ioBase + 0x07);
    for (auto _ : state) {
        benchmark::DoNotOptimize(READ_PORT_UCHAR(isr));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PortAccessThroughTheHal);

void InitializeAndHaltOneCard(benchmark::State& state) {
    bool traced = state.range(0) != 0;
    for (auto _ : state) {
        Machine machine(1);
        machine.trace().enable(traced);
        CardDescription d;
        Card card(machine, d);
        Wrapper wrapper(machine);
        Wrapper::Binding bind(wrapper);
        wrapper.loadDriver(DriverEntry);
        AdapterConfig config;
        config.name = "Pcether1";
        config.setDword("IoBaseAddress", d.ioBase).setDword("InterruptNumber", static_cast<std::uint32_t>(d.irq));
        MiniportBlock& block = wrapper.addAdapter(config);
        if (wrapper.initializeAdapter(block) != NDIS_STATUS_SUCCESS) {
            state.SkipWithError("initialization failed");
            break;
        }
        wrapper.haltAdapter(block);
        state.counters["virtual_ms"] = static_cast<double>(machine.now()) / 1e6;
        state.counters["trace_records"] = static_cast<double>(machine.trace().records().size());
    }
}
BENCHMARK(InitializeAndHaltOneCard)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
