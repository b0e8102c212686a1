// What the card-side and caller-side targets share: one simulated PC with a
// card brought up through Initialize once per process, a protocol bound above
// it, and the way back to that point before each input.
//
// The point is kept as three snapshots, each by the part that owns the state:
// the card's (controller registers and run state, its 16 KB of RAM, the fault
// plan), the wrapper's per-adapter state (interrupt tallies, sends,
// indications, requests, the bindings' filters, the error log) and the
// driver's record, which is plain data and copied back whole. Restoring costs
// a copy of the RAM and the record and a few containers: a few microseconds,
// where an Initialize costs the memory test and the media selection.
//
// Virtual time is not turned back: the card's transmitter and the wrapper
// measure only intervals, so an input run later behaves as one run earlier.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/adapter.h"
#include "driver/handlers.h"
#include "fuzz/fuzz_check.h"
#include "nic/registers.h"
#include "sim/card/card.h"
#include "sim/machine/machine.h"
#include "sim/ndis/protocol.h"
#include "sim/ndis/wrapper.h"

namespace pcether::fuzz {

// The cause bits the interrupt loop serves; none may be left once it returns.
constexpr UCHAR kCaseBits = ISR_PRX | ISR_PTX | ISR_RXE | ISR_TXE | ISR_OVW | ISR_CNT;

class RunningAdapter {
public:
    explicit RunningAdapter(sim::Protocol& protocol) : card_(machine_, sim::CardDescription{}) {
        FUZZ_CHECK(wrapper_.loadDriver(DriverEntry) == NDIS_STATUS_SUCCESS, "DriverEntry failed");
        sim::AdapterConfig config;
        config.name = "Pcether1";
        const sim::CardDescription& d = card_.description();
        config.setDword("IoBaseAddress", d.ioBase).setDword("InterruptNumber", static_cast<std::uint32_t>(d.irq));
        block_ = &wrapper_.addAdapter(config);
        FUZZ_CHECK(wrapper_.initializeAdapter(*block_) == NDIS_STATUS_SUCCESS, "Initialize failed");
        binding_ = &wrapper_.bindProtocol(*block_, protocol, "Fuzzer");
        // Every frame the card takes reaches the protocol.
        ULONG filter = NDIS_PACKET_TYPE_PROMISCUOUS | NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST;
        ULONG read = 0, needed = 0;
        FUZZ_CHECK(wrapper_.setInformation(*binding_, OID_GEN_CURRENT_PACKET_FILTER, &filter, sizeof filter, &read,
                                           &needed) == NDIS_STATUS_SUCCESS,
                   "the packet filter was refused");
        wrapper_.run(sim::milliseconds(1));
        FUZZ_CHECK(!card_.controller().transmitting(), "the card is still transmitting after Initialize");
        allocations_ = wrapper_.allocations().size();
        cardPoint_ = card_.snapshot();
        wrapperPoint_ = wrapper_.snapshotAdapter(*block_);
        std::memcpy(&recordPoint_, &adapter(), sizeof(Adapter));
        checkState("after Initialize");
    }

    sim::Machine& machine() { return machine_; }
    sim::Wrapper& wrapper() { return wrapper_; }
    sim::Card& card() { return card_; }
    sim::MiniportBlock& block() { return *block_; }
    sim::ProtocolBinding& binding() { return *binding_; }
    Adapter& adapter() { return *static_cast<Adapter*>(block_->context); }

    // Lets time pass; deferred handling that a handler running past the end
    // left queued for the next run is done too, so none is left between steps.
    void run(sim::Nanoseconds duration) {
        wrapper_.run(duration);
        wrapper_.runDeferred();
    }

    // Back to the point taken after Initialize.
    void restore() {
        card_.restore(cardPoint_);
        wrapper_.restoreAdapter(*block_, wrapperPoint_);
        std::memcpy(&adapter(), &recordPoint_, sizeof(Adapter));
        card_.controller().updateInterruptLine();
        checkedIndications_ = block_->indications.size();
    }

    // What must hold between handler calls, whatever the card reported or
    // the protocol asked.
    void checkState(const char* when) {
        const std::string at = std::string(" (") + when + ")";
        FUZZ_CHECK(wrapper_.verifierFaults().empty(), "verifier faults" + at + ":" + joined(wrapper_.verifierFaults()));
        FUZZ_CHECK(wrapper_.memoryFaults().empty(), "memory faults" + at + ":" + joined(wrapper_.memoryFaults()));
        FUZZ_CHECK(wrapper_.allocations().size() == allocations_, "allocations changed while running" + at);
        FUZZ_CHECK(block_->activeHandlers == 0 && block_->dpcQueued == 0, "a handler is still running or queued" + at);
        const Adapter& a = adapter();
        FUZZ_CHECK(a.NextRxPage >= a.RxFirstPage && a.NextRxPage < a.RxStopPage,
                   "NextRxPage " + std::to_string(a.NextRxPage) + " is outside the ring" + at);
        FUZZ_CHECK(a.CurrentRxPage >= a.RxFirstPage && a.CurrentRxPage < a.RxStopPage,
                   "CurrentRxPage " + std::to_string(a.CurrentRxPage) + " is outside the ring" + at);
        FUZZ_CHECK(a.NextTxPage < TRANSMIT_PAGES, "NextTxPage " + std::to_string(a.NextTxPage) + at);
        FUZZ_CHECK(a.OldestTxPage < TRANSMIT_PAGES, "OldestTxPage " + std::to_string(a.OldestTxPage) + at);
        FUZZ_CHECK(a.ActiveTxPage == -1 || a.ActiveTxPage == static_cast<LONG>(a.OldestTxPage),
                   "ActiveTxPage " + std::to_string(a.ActiveTxPage) + " with OldestTxPage " +
                       std::to_string(a.OldestTxPage) + at);
        FUZZ_CHECK((a.InterruptStatus & kCaseBits) == 0,
                   "InterruptStatus 0x" + std::to_string(a.InterruptStatus) + " keeps a cause" + at);
        FUZZ_CHECK(!a.OverflowRecovery, "an overflow recovery left unfinished" + at);
        FUZZ_CHECK(a.IoPort == recordPoint_.IoPort && a.MiniportAdapterHandle == recordPoint_.MiniportAdapterHandle &&
                       a.RxFirstPage == recordPoint_.RxFirstPage && a.RxStopPage == recordPoint_.RxStopPage &&
                       a.TxStartPage == recordPoint_.TxStartPage,
                   "the record's fixed settings changed" + at);
        // Indications since the last check, under the lookahead in force for them.
        for (std::size_t k = checkedIndications_; k < block_->indications.size(); ++k) {
            const sim::ReceiveIndication& r = block_->indications[k];
            std::size_t frame = r.packetSize + r.header.size();
            FUZZ_CHECK(r.header.size() == 14 && frame >= 60 && frame <= 1514,
                       "a " + std::to_string(frame) + "-byte frame was indicated" + at);
            FUZZ_CHECK(r.lookahead.size() <= a.CurrentLookahead && r.lookahead.size() <= r.packetSize,
                       "more lookahead indicated than asked for" + at);
        }
        checkedIndications_ = block_->indications.size();
    }

private:
    sim::Machine machine_{1};
    sim::Wrapper wrapper_{machine_};
    sim::Wrapper::Binding bound_{wrapper_};
    sim::Card card_;
    sim::MiniportBlock* block_ = nullptr;
    sim::ProtocolBinding* binding_ = nullptr;
    std::size_t allocations_ = 0;
    std::size_t checkedIndications_ = 0;
    sim::Card::Snapshot cardPoint_;
    sim::Wrapper::AdapterSnapshot wrapperPoint_;
    Adapter recordPoint_;
};

}  // namespace pcether::fuzz
