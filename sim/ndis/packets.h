// NDIS packets as a protocol hands them down to a miniport: an NDIS_PACKET
// whose NDIS_BUFFER descriptors chain through their first word, each over
// host storage of its own, with the packet's counts not yet worked out
// (ValidCounts FALSE), so that the driver has to walk the chain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "driver/platform/ndis.h"

namespace pcether::sim {

// One buffer of a packet.
struct BufferPiece {
    std::vector<std::uint8_t> bytes;
    // Where in a 4 KB page the data starts, for tests of page spans. Unset,
    // the data gets an allocation of exactly its size, so that a sanitizer
    // sees any access past its end (an empty buffer's address points at
    // nothing).
    std::optional<std::size_t> pageOffset;
};

class NdisPacket {
public:
    // What the counts of a packet hold until NdisQueryPacket works them out.
    static constexpr UINT kStaleCount = 0xBAADF00D;

    // One buffer per piece, in order; empty pieces give empty buffers. A
    // packet without pieces has no buffer at all.
    explicit NdisPacket(std::vector<BufferPiece> pieces);
    // `data` cut at each of `cuts` (ascending, each at most data.size()):
    // n cuts give n + 1 buffers. A cut at 0 or at the end, or a repeated
    // cut, gives an empty buffer. Throws std::invalid_argument otherwise.
    static NdisPacket split(std::span<const std::uint8_t> data, std::span<const std::size_t> cuts);
    static NdisPacket split(std::span<const std::uint8_t> data, std::initializer_list<std::size_t> cuts) {
        return split(data, std::span<const std::size_t>(cuts.begin(), cuts.size()));
    }
    // The packet made again as split(data, cuts) makes one, in place (the
    // NDIS_PACKET stays where it is, its header cleared), its buffers'
    // storage kept where the new bytes fit: for a protocol that sends from
    // packets of its own again once they are completed. Throws as split()
    // does, leaving the packet as it was.
    void refill(std::span<const std::uint8_t> data, std::span<const std::size_t> cuts);
    void refill(std::span<const std::uint8_t> data, std::initializer_list<std::size_t> cuts) {
        refill(data, std::span<const std::size_t>(cuts.begin(), cuts.size()));
    }
    // Zero-filled buffers of these sizes (for a protocol's receive packet).
    static NdisPacket ofSizes(std::initializer_list<std::size_t> sizes);

    // The NDIS_PACKET and its buffers stay where they are when the object
    // is moved.
    NdisPacket(NdisPacket&&) noexcept;
    NdisPacket& operator=(NdisPacket&&) noexcept;
    ~NdisPacket();

    // The packet as the driver is given it.
    PNDIS_PACKET ndis() const;
    std::size_t bufferCount() const;
    PNDIS_BUFFER buffer(std::size_t i) const;
    std::span<std::uint8_t> bufferBytes(std::size_t i) const;
    std::size_t totalLength() const;
    // Every buffer's bytes, in chain order.
    std::vector<std::uint8_t> bytes() const;

    // Marks the counts stale again, as rechaining a buffer does.
    void invalidateCounts();

private:
    NdisPacket();  // no chain built yet
    struct Chain;
    std::unique_ptr<Chain> chain_;
};

}  // namespace pcether::sim
