#include "sim/ndis/packets.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace pcether::sim {

struct NdisPacket::Chain {
    NDIS_PACKET packet{};
    std::vector<NDIS_BUFFER> descriptors;  // sized once: the chain points into it
    std::vector<std::unique_ptr<std::uint8_t[]>> storage;
    std::vector<std::span<std::uint8_t>> data;
};

NdisPacket::NdisPacket(std::vector<BufferPiece> pieces) : chain_(std::make_unique<Chain>()) {
    Chain& c = *chain_;
    c.descriptors.resize(pieces.size());
    for (BufferPiece& piece : pieces) {
        std::size_t length = piece.bytes.size();
        std::uint8_t* start = nullptr;
        if (piece.pageOffset) {
            std::size_t offset = *piece.pageOffset % PAGE_SIZE;
            auto block = std::make_unique<std::uint8_t[]>(PAGE_SIZE + offset + length);
            auto base = reinterpret_cast<std::uintptr_t>(block.get());
            std::uintptr_t aligned = (base + PAGE_SIZE - 1) & ~static_cast<std::uintptr_t>(PAGE_SIZE - 1);
            start = block.get() + (aligned - base) + offset;
            c.storage.push_back(std::move(block));
        } else {
            c.storage.push_back(std::make_unique<std::uint8_t[]>(length));
            start = c.storage.back().get();
        }
        std::copy(piece.bytes.begin(), piece.bytes.end(), start);
        c.data.emplace_back(start, length);
    }

    for (std::size_t i = 0; i < c.descriptors.size(); ++i) {
        NDIS_BUFFER& d = c.descriptors[i];
        d.Next = i + 1 < c.descriptors.size() ? &c.descriptors[i + 1] : nullptr;
        d.VirtualAddress = c.data[i].data();
        d.Length = static_cast<UINT>(c.data[i].size());
    }
    NDIS_PACKET_PRIVATE& p = c.packet.Private;
    p.Head = c.descriptors.empty() ? nullptr : &c.descriptors.front();
    p.Tail = c.descriptors.empty() ? nullptr : &c.descriptors.back();
    invalidateCounts();
}

NdisPacket NdisPacket::split(std::span<const std::uint8_t> data, std::span<const std::size_t> cuts) {
    std::vector<BufferPiece> pieces;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        if (cut < from || cut > data.size()) {
            throw std::invalid_argument("packet split: cut at " + std::to_string(cut) + " after " +
                                        std::to_string(from) + " in " + std::to_string(data.size()) + " bytes");
        }
        pieces.push_back({{data.begin() + static_cast<std::ptrdiff_t>(from),
                           data.begin() + static_cast<std::ptrdiff_t>(cut)},
                          std::nullopt});
        from = cut;
    }
    pieces.push_back({{data.begin() + static_cast<std::ptrdiff_t>(from), data.end()}, std::nullopt});
    return NdisPacket(std::move(pieces));
}

NdisPacket NdisPacket::ofSizes(std::initializer_list<std::size_t> sizes) {
    std::vector<BufferPiece> pieces;
    for (std::size_t size : sizes) pieces.push_back({std::vector<std::uint8_t>(size), std::nullopt});
    return NdisPacket(std::move(pieces));
}

NdisPacket::NdisPacket(NdisPacket&&) noexcept = default;
NdisPacket& NdisPacket::operator=(NdisPacket&&) noexcept = default;
NdisPacket::~NdisPacket() = default;

PNDIS_PACKET NdisPacket::ndis() const { return &chain_->packet; }

std::size_t NdisPacket::bufferCount() const { return chain_->descriptors.size(); }

PNDIS_BUFFER NdisPacket::buffer(std::size_t i) const { return &chain_->descriptors.at(i); }

std::span<std::uint8_t> NdisPacket::bufferBytes(std::size_t i) const { return chain_->data.at(i); }

std::size_t NdisPacket::totalLength() const {
    std::size_t total = 0;
    for (const auto& d : chain_->data) total += d.size();
    return total;
}

std::vector<std::uint8_t> NdisPacket::bytes() const {
    std::vector<std::uint8_t> out;
    out.reserve(totalLength());
    for (const auto& d : chain_->data) out.insert(out.end(), d.begin(), d.end());
    return out;
}

void NdisPacket::invalidateCounts() {
    NDIS_PACKET_PRIVATE& p = chain_->packet.Private;
    p.PhysicalCount = kStaleCount;
    p.TotalLength = kStaleCount;
    p.Count = kStaleCount;
    p.ValidCounts = FALSE;
}

}  // namespace pcether::sim

VOID NdisQueryBuffer(PNDIS_BUFFER Buffer, PVOID* VirtualAddress, PUINT Length) {
    if (VirtualAddress != nullptr) *VirtualAddress = Buffer->VirtualAddress;
    if (Length != nullptr) *Length = Buffer->Length;
}
