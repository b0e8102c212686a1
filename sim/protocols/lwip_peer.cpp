/*
 * Joins an lwIP station directly to a simulated segment: outgoing frames are padded, given an FCS
 * and sent through the adapter, while arriving ones must pass the length, FCS and address checks
 * before input() gets them without the FCS.
 */
#include "sim/protocols/lwip_peer.h"

#include <algorithm>

namespace pcether::sim {
namespace {

constexpr std::size_t kMinFrame = ethernet::kMinFrameWithFcs - ethernet::kFcsBytes;

}  // namespace

LwipPeer::LwipPeer(Segment& segment, const PeerConfig& config)
    : IpStation(segment.machine(), config.name, config.ip), adapter_(segment, config.mac) {
    adapter_.onReceive = [this](const FrameBytes& frame, bool) { arrived(frame); };
    start(config.mac);
}

LwipPeer::~LwipPeer() { adapter_.onReceive = nullptr; }

void LwipPeer::transmit(std::vector<std::uint8_t>& frame) {
    std::shared_ptr<FrameBytes>& bytes = sent_[nextSent_];
    nextSent_ = (nextSent_ + 1) % sent_.size();
    // A use count above 1 means something else still holds this buffer, so the slot gets a new one
    // instead of changing bytes in use.
    if (!bytes || bytes.use_count() != 1) bytes = std::make_shared<FrameBytes>();
    // The frame's storage goes on the wire; the holder's comes back for a later frame.
    bytes->swap(frame);
    // Padding comes first because the FCS must cover it.
    if (bytes->size() < kMinFrame) bytes->resize(kMinFrame, 0);
    ethernet::appendFcs(*bytes);
    adapter_.sendAt(machine().now(), bytes);
}

bool LwipPeer::wanted(const FrameBytes& frame) const {
    MacAddress to;
    std::copy_n(frame.begin(), to.size(), to.begin());
    if (to == mac()) return true;
    if (std::all_of(to.begin(), to.end(), [](std::uint8_t b) { return b == 0xFF; })) return true;
    const auto& groups = multicastList();
    return (to[0] & 1) && std::find(groups.begin(), groups.end(), to) != groups.end();
}

void LwipPeer::arrived(const FrameBytes& frameWithFcs) {
    // Guarantees the full MAC header that wanted() reads.
    if (frameWithFcs.size() < 14 + ethernet::kFcsBytes) return;
    if (!ethernet::fcsGood(frameWithFcs)) {
        ++badFrames_;
        return;
    }
    if (!wanted(frameWithFcs)) return;
    input(std::span<const std::uint8_t>(frameWithFcs.data(), frameWithFcs.size() - ethernet::kFcsBytes));
}

}  // namespace pcether::sim
