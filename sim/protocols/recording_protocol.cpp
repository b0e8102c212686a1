/*
 * Copies what an indication shows into a Frame before receive returns, then, depending on
 * transfer_, asks the wrapper for more of the packet into buffers it allocates for that call. The
 * frame is stored first and handed to onFrame second, so the hook finds it already in frames.
 * Completions are counted or listed as they arrive.
 */
#include "sim/protocols/recording_protocol.h"

#include "sim/ndis/packets.h"
#include "sim/ndis/wrapper.h"

namespace pcether::sim {

void RecordingProtocol::receive(ProtocolBinding& binding, NDIS_HANDLE receiveContext,
                                std::span<const std::uint8_t> header, std::span<const std::uint8_t> lookahead,
                                UINT packetSize) {
    Wrapper& wrapper = *binding.block->wrapper;
    Frame f;
    f.header.assign(header.begin(), header.end());
    f.lookahead.assign(lookahead.begin(), lookahead.end());
    f.packetSize = packetSize;
    f.time = wrapper.machine().now();
    f.bytes = f.header;

    UINT offset = 0;
    UINT wanted = 0;
    if (transfer_ == Transfer::Rest) {
        f.bytes.insert(f.bytes.end(), f.lookahead.begin(), f.lookahead.end());
        offset = static_cast<UINT>(f.lookahead.size());
        // With packetSize 100 and a lookahead of 60 this asks for 40 bytes at offset 60. The
        // comparison keeps the unsigned difference from wrapping.
        wanted = packetSize > offset ? packetSize - offset : 0;
    } else if (transfer_ == Transfer::Whole) {
        wanted = packetSize;
    } else {
        f.bytes.insert(f.bytes.end(), f.lookahead.begin(), f.lookahead.end());
    }
    if (transfer_ != Transfer::None && wanted > 0) {
        std::vector<BufferPiece> pieces;
        if (bufferSizes_.empty()) pieces.push_back({std::vector<std::uint8_t>(wanted, 0), std::nullopt});
        for (std::size_t n : bufferSizes_) pieces.push_back({std::vector<std::uint8_t>(n, 0), std::nullopt});
        NdisPacket packet(std::move(pieces));
        f.transferAsked = true;
        f.transferStatus = wrapper.transferData(binding, receiveContext, offset, wanted, packet.ndis(), &f.transferred);
        std::vector<std::uint8_t> all = packet.bytes();
        if (f.transferStatus == NDIS_STATUS_SUCCESS && f.transferred <= all.size())
            f.transferredBytes.assign(all.begin(), all.begin() + f.transferred);
        f.bytes.insert(f.bytes.end(), f.transferredBytes.begin(), f.transferredBytes.end());
    }
    f.complete = f.bytes.size() == f.header.size() + packetSize;
    frames.push_back(std::move(f));
    // The reference points into frames, so it lasts only until that vector grows or is cleared.
    if (onFrame) onFrame(binding, frames.back());
}

void RecordingProtocol::receiveComplete(ProtocolBinding&) { ++receiveCompletes; }

void RecordingProtocol::sendComplete(ProtocolBinding&, PNDIS_PACKET packet, NDIS_STATUS status) {
    sendCompletions.push_back({packet, status});
}

}  // namespace pcether::sim
