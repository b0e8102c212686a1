/*
 * Builds packet chains in host memory: each Piece owns one buffer's bytes and its descriptor, and
 * link() writes the pointers that join them. The chain sits behind a unique_ptr, so moving an
 * NdisPacket moves one pointer and leaves the addresses given to a driver alone. The public
 * constructor and refill() keep the same order: put in the pieces, link them, then mark the counts
 * stale.
 */
#include "sim/ndis/packets.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace pcether::sim {

namespace {
// One buffer: its descriptor, and the storage the descriptor points at.
struct Piece {
    NDIS_BUFFER descriptor{};
    std::unique_ptr<std::uint8_t[]> storage;
    // What the descriptor will show; in a buffer placed at a page offset it starts some way into
    // storage.
    std::span<std::uint8_t> data;
    // How much of the storage from its start a refill may use: 0 for a
    // buffer placed at a page offset, which a refill does not keep.
    std::size_t capacity = 0;

    // `length` bytes into storage of its own, at its start.
    void fill(const std::uint8_t* bytes, std::size_t length) {
#if defined(__SANITIZE_ADDRESS__)
        const bool fits = storage && length == capacity;  // exact, so that an overrun is still seen
#else
        // Without storage nothing fits, not even length 0, so an empty buffer still gets an
        // address. Storage of 100 bytes refilled with 60 keeps capacity 100, and a later 90 fits
        // again.
        const bool fits = storage && length <= capacity;
#endif
        if (!fits) {
            // Uninitialized: every byte is copied in below.
            storage = std::make_unique_for_overwrite<std::uint8_t[]>(length);
            capacity = length;
        }
        descriptor = {};
        // An empty source may have a null pointer, which memcpy must not be given even for length
        // 0.
        if (length) std::memcpy(storage.get(), bytes, length);
        data = {storage.get(), length};
    }
};
}  // namespace

struct NdisPacket::Chain {
    NDIS_PACKET packet{};
    std::vector<Piece> pieces;  // the chain points into it: linked again whenever it is resized

    void add(const std::uint8_t* bytes, std::size_t length, std::optional<std::size_t> pageOffset) {
        Piece& piece = pieces.emplace_back();
        if (!pageOffset) {
            piece.fill(bytes, length);
            return;
        }
        std::size_t offset = *pageOffset % PAGE_SIZE;
        // The extra page leaves room to round the start up to a page boundary, which can skip at
        // most PAGE_SIZE - 1 bytes. With 4096-byte pages, offset 4090 and length 20 put 6 bytes on
        // one page and 14 on the next.
        piece.storage = std::make_unique<std::uint8_t[]>(PAGE_SIZE + offset + length);
        auto base = reinterpret_cast<std::uintptr_t>(piece.storage.get());
        // Rounds up to a page boundary: base 0x12345 becomes 0x13000, so 0xCBB bytes are skipped.
        std::uintptr_t aligned = (base + PAGE_SIZE - 1) & ~static_cast<std::uintptr_t>(PAGE_SIZE - 1);
        std::uint8_t* start = piece.storage.get() + (aligned - base) + offset;
        if (length) std::memcpy(start, bytes, length);
        piece.data = {start, length};
    }

    // Once every piece is in: the descriptors chained in order.
    void link() {
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            NDIS_BUFFER& d = pieces[i].descriptor;
            d.Next = i + 1 < pieces.size() ? &pieces[i + 1].descriptor : nullptr;
            d.VirtualAddress = pieces[i].data.data();
            d.Length = static_cast<UINT>(pieces[i].data.size());
        }
        NDIS_PACKET_PRIVATE& p = packet.Private;
        p.Head = pieces.empty() ? nullptr : &pieces.front().descriptor;
        p.Tail = pieces.empty() ? nullptr : &pieces.back().descriptor;
    }
};

NdisPacket::NdisPacket(std::vector<BufferPiece> pieces) : chain_(std::make_unique<Chain>()) {
    chain_->pieces.reserve(pieces.size());
    for (const BufferPiece& piece : pieces) chain_->add(piece.bytes.data(), piece.bytes.size(), piece.pageOffset);
    chain_->link();
    invalidateCounts();
}

NdisPacket::NdisPacket() : chain_(std::make_unique<Chain>()) {}

NdisPacket NdisPacket::split(std::span<const std::uint8_t> data, std::span<const std::size_t> cuts) {
    NdisPacket packet;
    packet.refill(data, cuts);
    return packet;
}

void NdisPacket::refill(std::span<const std::uint8_t> data, std::span<const std::size_t> cuts) {
    // The cuts are all checked before anything changes, which is what leaves the packet intact
    // when this throws. `data` must not lie in this packet's own buffers, since fill() may free or
    // overwrite them.
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        if (cut < from || cut > data.size()) {
            throw std::invalid_argument("packet split: cut at " + std::to_string(cut) + " after " +
                                        std::to_string(from) + " in " + std::to_string(data.size()) + " bytes");
        }
        from = cut;
    }
    Chain& c = *chain_;
    c.packet = {};
    // Growing may move the descriptors, so buffer pointers taken before a refill must be fetched
    // again.
    c.pieces.resize(cuts.size() + 1);
    from = 0;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
        // The last piece runs to the end of the data: 10 bytes cut at 4 and 4 give lengths 4, 0
        // and 6.
        const std::size_t to = i < cuts.size() ? cuts[i] : data.size();
        c.pieces[i].fill(data.data() + from, to - from);
        from = to;
    }
    c.link();
    invalidateCounts();
}

NdisPacket NdisPacket::ofSizes(std::initializer_list<std::size_t> sizes) {
    std::vector<BufferPiece> pieces;
    for (std::size_t size : sizes) pieces.push_back({std::vector<std::uint8_t>(size), std::nullopt});
    return NdisPacket(std::move(pieces));
}

// Defaulted here and not in the header, because destroying the unique_ptr needs the complete
// Chain.
NdisPacket::NdisPacket(NdisPacket&&) noexcept = default;
NdisPacket& NdisPacket::operator=(NdisPacket&&) noexcept = default;
NdisPacket::~NdisPacket() = default;

PNDIS_PACKET NdisPacket::ndis() const { return &chain_->packet; }

std::size_t NdisPacket::bufferCount() const { return chain_->pieces.size(); }

// An index past the last buffer throws std::out_of_range.
PNDIS_BUFFER NdisPacket::buffer(std::size_t i) const { return &chain_->pieces.at(i).descriptor; }

std::span<std::uint8_t> NdisPacket::bufferBytes(std::size_t i) const { return chain_->pieces.at(i).data; }

std::size_t NdisPacket::totalLength() const {
    std::size_t total = 0;
    for (const Piece& p : chain_->pieces) total += p.data.size();
    return total;
}

std::vector<std::uint8_t> NdisPacket::bytes() const {
    std::vector<std::uint8_t> out;
    out.reserve(totalLength());
    for (const Piece& p : chain_->pieces) out.insert(out.end(), p.data.begin(), p.data.end());
    return out;
}

// Has to come after refill() clears the header, or the counts would read as zero.
void NdisPacket::invalidateCounts() {
    NDIS_PACKET_PRIVATE& p = chain_->packet.Private;
    p.PhysicalCount = kStaleCount;
    p.TotalLength = kStaleCount;
    p.Count = kStaleCount;
    p.ValidCounts = FALSE;
}

}  // namespace pcether::sim

// Either output may be null when the caller does not want it; Buffer itself must not be.
VOID NdisQueryBuffer(PNDIS_BUFFER Buffer, PVOID* VirtualAddress, PUINT Length) {
    if (VirtualAddress != nullptr) *VirtualAddress = Buffer->VirtualAddress;
    if (Length != nullptr) *Length = Buffer->Length;
}
