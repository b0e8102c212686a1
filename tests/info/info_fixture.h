// A simulated PC with one card whose driver is loaded and initialized through
// the wrapper, and helpers that call the driver's query and set handlers with
// sentinel-filled buffers and counts, so that what a handler leaves alone shows.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "driver/adapter.h"
#include "driver/handlers.h"
#include "tests/support/testbed.h"

namespace pcether::test {

constexpr std::uint8_t kBufferFill = 0xA5;
constexpr ULONG kUntouched = 0xDEADBEEFu;

using Bytes = std::vector<std::uint8_t>;
using sim::MacAddress;

inline Bytes le32(ULONG v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

inline Bytes addressBytes(std::initializer_list<MacAddress> list) {
    Bytes out;
    for (const MacAddress& a : list) out.insert(out.end(), a.begin(), a.end());
    return out;
}

struct RequestResult {
    NDIS_STATUS status = 0;
    ULONG count = kUntouched;   // BytesWritten or BytesRead
    ULONG needed = kUntouched;  // BytesNeeded
    Bytes buffer;               // the whole buffer after the call
};

inline sim::CardDescription infoCard() {
    sim::CardDescription d;
    d.ioBase = 0x300;
    d.irq = 10;
    d.stationAddress = {0x02, 0x1A, 0x2B, 0x12, 0x34, 0x56};
    return d;
}

inline sim::AdapterConfig infoAdapterConfig(const std::string& name, const std::string& extra = "") {
    std::string text = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" + name +
                       "\\Parameters]\n\"IoBaseAddress\"=dword:00000300\n\"InterruptNumber\"=dword:0000000a\n" +
                       extra;
    return sim::Registry::parse(text, "info.reg").adapters().at(0);
}

// The driver loaded and one card brought up by the wrapper, as in a run.
class InfoPc {
public:
    explicit InfoPc(const std::string& registryExtra = "", sim::CardDescription card = infoCard(),
                    std::uint64_t seed = 1)
        : tb_(card, seed) {
        EXPECT_EQ(tb_.wrapper().loadDriver(DriverEntry), STATUS_SUCCESS);
        block_ = &tb_.wrapper().addAdapter(infoAdapterConfig("Pcether1", registryExtra));
        EXPECT_EQ(tb_.wrapper().initializeAdapter(*block_), NDIS_STATUS_SUCCESS);
        adapter_ = static_cast<Adapter*>(block_->context);
    }
    ~InfoPc() {
        if (block_->state == sim::MiniportBlock::State::Running) tb_.wrapper().haltAdapter(*block_);
        EXPECT_TRUE(tb_.wrapper().verifierFaults().empty()) << ::testing::PrintToString(tb_.wrapper().verifierFaults());
        EXPECT_TRUE(tb_.wrapper().memoryFaults().empty());
    }
    InfoPc(const InfoPc&) = delete;
    InfoPc& operator=(const InfoPc&) = delete;

    Testbed& tb() { return tb_; }
    sim::Wrapper& wrapper() { return tb_.wrapper(); }
    sim::Card& card() { return tb_.card(); }
    sim::MiniportBlock& block() { return *block_; }
    Adapter& adapter() { return *adapter_; }
    const sim::ControllerRegisters& registers() { return tb_.card().controller().registers(); }

    // The driver's handlers called as NDIS calls them, serialized with the rest.
    // The buffer has guard bytes behind the length given, which must stay untouched.
    RequestResult query(NDIS_OID oid, std::size_t length) {
        constexpr std::size_t kGuard = 16;
        RequestResult r;
        Bytes backing(length + kGuard, kBufferFill);
        r.status = wrapper().callHandler(block_, "QueryInformation", [&] {
            return CardQueryInformation(adapter_, oid, backing.data(), static_cast<ULONG>(length), &r.count,
                                        &r.needed);
        });
        r.buffer.assign(backing.begin(), backing.begin() + static_cast<long>(length));
        EXPECT_EQ(Bytes(backing.begin() + static_cast<long>(length), backing.end()), Bytes(kGuard, kBufferFill))
            << "written beyond the buffer's length";
        return r;
    }
    RequestResult set(NDIS_OID oid, Bytes data) {
        RequestResult r;
        r.buffer = std::move(data);
        r.status = wrapper().callHandler(block_, "SetInformation", [&] {
            return CardSetInformation(adapter_, oid, r.buffer.empty() ? nullptr : r.buffer.data(),
                                      static_cast<ULONG>(r.buffer.size()), &r.count, &r.needed);
        });
        return r;
    }
    NDIS_STATUS setFilter(ULONG filter) { return set(OID_GEN_CURRENT_PACKET_FILTER, le32(filter)).status; }
    NDIS_STATUS setList(std::initializer_list<MacAddress> list) {
        return set(OID_802_3_MULTICAST_LIST, addressBytes(list)).status;
    }

private:
    Testbed tb_;
    sim::MiniportBlock* block_ = nullptr;
    Adapter* adapter_ = nullptr;
};

}  // namespace pcether::test
