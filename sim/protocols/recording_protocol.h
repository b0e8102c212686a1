// A protocol for tests and scenarios that keeps every frame indicated to it:
// the header and lookahead as shown, and, when asked, the rest of the frame
// fetched through TransferData inside the indication. A hook runs inside the
// indication too, after the transfer, so a test can send from there.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "sim/machine/time.h"
#include "sim/ndis/protocol.h"

namespace pcether::sim {

class RecordingProtocol : public Protocol {
public:
    enum class Transfer {
        None,   // keep what the indication showed
        Rest,   // ask for everything past the lookahead
        Whole,  // ask for the whole frame behind the header, from offset 0
    };

    struct Frame {
        std::vector<std::uint8_t> header;
        std::vector<std::uint8_t> lookahead;
        UINT packetSize = 0;
        bool transferAsked = false;
        NDIS_STATUS transferStatus = NDIS_STATUS_SUCCESS;
        UINT transferred = 0;
        std::vector<std::uint8_t> transferredBytes;
        // Header and data as far as the protocol has them: the whole frame
        // (without FCS) when the transfer gave everything.
        std::vector<std::uint8_t> bytes;
        bool complete = false;  // bytes.size() == 14 + packetSize
        Nanoseconds time = 0;
    };

    explicit RecordingProtocol(Transfer transfer = Transfer::Rest) : transfer_(transfer) {}

    void setTransfer(Transfer t) { transfer_ = t; }
    // Sizes of the buffers of the packet TransferData fills; empty: one
    // buffer exactly as large as the request.
    void setTransferBuffers(std::vector<std::size_t> sizes) { bufferSizes_ = std::move(sizes); }
    // Runs inside the indication, after the transfer.
    std::function<void(ProtocolBinding&, const Frame&)> onFrame;

    void receive(ProtocolBinding& binding, NDIS_HANDLE receiveContext, std::span<const std::uint8_t> header,
                 std::span<const std::uint8_t> lookahead, UINT packetSize) override;
    void receiveComplete(ProtocolBinding& binding) override;
    void sendComplete(ProtocolBinding& binding, PNDIS_PACKET packet, NDIS_STATUS status) override;

    std::vector<Frame> frames;
    int receiveCompletes = 0;
    struct Completion {
        PNDIS_PACKET packet;
        NDIS_STATUS status;
    };
    std::vector<Completion> sendCompletions;

private:
    Transfer transfer_;
    std::vector<std::size_t> bufferSizes_;
};

}  // namespace pcether::sim
