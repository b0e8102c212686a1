// An opened adapter in normal operation with a recording protocol bound above
// it, for tests that call the receive functions directly. Frames reach the
// card through its receiver (card.receiveFromWire), or are written into the
// ring as raw headers and bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/handlers.h"
#include "nic/control.h"
#include "nic/registers.h"
#include "receive/receive.h"
#include "sim/card/crc32.h"
#include "sim/protocols/recording_protocol.h"
#include "tests/support/testbed.h"

namespace pcether::test::receive {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kStation[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr std::uint8_t kPeer[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};

// A frame of `length` bytes (no FCS) to `destination`: addresses, type 0x0800,
// then a pattern that differs from frame to frame by `seed`.
inline Bytes MakeFrame(std::size_t length, std::uint8_t seed = 0, const std::uint8_t* destination = kStation) {
    Bytes f(length);
    for (std::size_t i = 0; i < length; ++i) f[i] = static_cast<std::uint8_t>(seed * 7 + i * 3 + (i >> 8));
    std::memcpy(f.data(), destination, 6);
    std::memcpy(f.data() + 6, kPeer, 6);
    f[12] = 0x08;
    f[13] = 0x00;
    return f;
}

inline Bytes WithFcs(Bytes frame) {
    std::uint32_t fcs = sim::frameCheckSequence(frame.data(), frame.size());
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<std::uint8_t>(fcs >> (8 * i)));
    return frame;
}

class ReceiveFixture : public ::testing::Test {
protected:
    ReceiveFixture() {
        std::memcpy(a.StationAddress, kStation, 6);
        a.ReceiveConfig = RCR_AB;
        block.context = &a;
        block.ports.push_back({static_cast<std::uint16_t>(a.IoBaseAddress), NIC_PORT_COUNT});
        block.state = sim::MiniportBlock::State::Running;
        tb.wrapper().loadDriver(DriverEntry);
        EXPECT_TRUE(NicOpen(&a));
        NicWriteRegister(a.IoPort, NIC_TCR, TCR_NORMAL);
        NicWriteRegister(a.IoPort, NIC_ISR, ISR_ACK_ALL);
        binding.packetFilter = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST;
        block.filterAddress = sim::MacAddress{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
    }

    // An empty ring whose next frame goes to `page`.
    void RingAt(UCHAR page) {
        NicWriteRegister(a.IoPort, NIC_CR, CR_PAGE1_START_ABORT);
        NicWriteRegister(a.IoPort, NIC_CURR, page);
        NicWriteRegister(a.IoPort, NIC_CR, CR_START_ABORT);
        a.NextRxPage = a.CurrentRxPage = page;
        UpdateBoundary(&a);
    }
    void Arrive(const Bytes& frame) { tb.card().receiveFromWire(WithFcs(frame)); }

    // Card address of a ring page.
    static std::uint16_t PageAddress(UCHAR page) { return static_cast<std::uint16_t>(page << 8); }
    UCHAR Curr() { return tb.card().controller().registers().curr; }
    UCHAR Bnry() { return tb.card().controller().registers().bnry; }

    Testbed tb;
    Adapter& a = tb.adapter();
    sim::MiniportBlock& block = *tb.wrapper().findAdapter(a.MiniportAdapterHandle);
    sim::RecordingProtocol protocol;
    sim::ProtocolBinding& binding = tb.wrapper().bindProtocol(block, protocol, "recorder");
};

}  // namespace pcether::test::receive
