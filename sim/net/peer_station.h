// A scripted station on a segment: it sends the frames it is given at the
// times it is given (deferring and backing off like any station, giving a
// frame up after 16 collisions), one at a time in the order they become
// ready, and hands the frames it hears to a callback, so that a test can
// script a responder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include "sim/net/segment.h"

namespace pcether::sim {

class PeerStation : public Station {
public:
    // A flood interval: each frame is ready as soon as the previous one has
    // gone, so the station sends at wire rate.
    static constexpr Nanoseconds kBackToBack = 0;
    // Frame `index` of a flood: destination through data (or through FCS,
    // with FcsMode::AsGiven).
    using FrameMaker = std::function<FrameBytes(std::size_t index)>;
    enum class FcsMode { Append, AsGiven };

    // What became of one frame, in the order the frames finished.
    struct Outcome {
        Nanoseconds readyAt;
        Nanoseconds end;  // last bit on the wire, or end of the 16th jam
        std::size_t bytes;  // with FCS
        unsigned collisions;
        bool aborted;
    };

    PeerStation(Segment& segment, MacAddress address);
    ~PeerStation() override;

    const MacAddress& address() const { return address_; }

    // Sends `frame` once `time` has come and the frames before it have gone.
    void sendAt(Nanoseconds time, FrameBytes frame, FcsMode fcs = FcsMode::Append);
    // The same for a frame with its FCS, sent as it is: receivers are handed
    // these bytes, and the caller may fill them again once it alone holds them.
    void sendAt(Nanoseconds time, SharedFrame frame);
    // `count` frames, frame i ready at start + i * interval.
    void flood(Nanoseconds start, std::size_t count, Nanoseconds interval, FrameMaker make,
               FcsMode fcs = FcsMode::Append);
    // `count` times the same frame (its FCS appended once, unless given):
    // every copy on the wire shares its bytes.
    void flood(Nanoseconds start, std::size_t count, Nanoseconds interval, FrameBytes frame,
               FcsMode fcs = FcsMode::Append);

    // A frame from this station to `destination`, `length` bytes before the
    // FCS (at least 14): destination, this station's address, type 0x0800,
    // then bytes counting up from `fill`.
    FrameBytes frameTo(const MacAddress& destination, std::size_t length, std::uint8_t fill = 0) const;

    // Frames of the other stations that reached this one (FCS included).
    std::function<void(const FrameBytes& frameWithFcs, bool dribble)> onReceive;

    const std::vector<Outcome>& outcomes() const { return outcomes_; }
    // Off: outcomes are only counted (framesSent, framesAborted), for floods
    // that would otherwise keep a record of every frame.
    bool keepOutcomes = true;
    std::size_t framesSent() const { return sent_; }
    std::size_t framesAborted() const { return aborted_; }
    std::uint64_t collisions() const { return collisions_; }
    // Frames given and not yet finished (the one on its way included).
    std::size_t pending() const;
    bool idle() const { return pending() == 0; }

    // Station and Attachment.
    std::size_t attemptLength() override { return currentLength_; }
    void attemptCollided() override;
    const FrameBytes& frameOnWire() override { return active_ ? *current_ : *nothing(); }
    SharedFrame sharedFrameOnWire() override { return active_ ? current_ : nothing(); }
    void attemptSucceeded() override;
    void frameArrived(const FrameBytes& frameWithFcs, bool dribble) override;

private:
    struct Flood {
        Nanoseconds start;
        std::size_t count;
        Nanoseconds interval;
        FrameMaker make;
        FcsMode fcs;
        SharedFrame repeated;  // instead of make, with its FCS
        std::size_t next = 0;
        std::uint64_t order;
        Nanoseconds readyAt() const { return start + next * interval; }
    };
    struct Single {
        FrameBytes frame;
        FcsMode fcs;
        std::uint64_t order;
        SharedFrame shared = nullptr;  // sent as it is, in place of frame
    };
    void queueSingle(Nanoseconds time, Single single);

    // `eventEnds`: called as the last thing an event of this station's does.
    void pump(bool eventEnds = false);
    [[gnu::noinline]] void pumpQueued(bool eventEnds);
    void begin(Nanoseconds readyAt, bool eventEnds);
    void finish(bool aborted);
    void cancel(EventQueue::EventId& id);
    static const SharedFrame& nothing();

    Machine& machine_;
    MacAddress address_;
    // By the time each is ready; those of one time in the order given.
    std::deque<std::pair<Nanoseconds, Single>> singles_;
    std::vector<Flood> floods_;
    std::uint64_t nextOrder_ = 0;

    bool active_ = false;
    // Handed to the segment as it is. Between frames it may still hold the
    // last one, so that a flood of one frame takes no new hold on it each time.
    SharedFrame current_;
    std::size_t currentLength_ = 0;  // 0 between frames
    std::shared_ptr<FrameBytes> lastSingle_;
    Nanoseconds currentReady_ = 0;
    unsigned attemptCollisions_ = 0;
    EventQueue::EventId wakeEvent_ = 0;
    EventQueue::EventId backoffEvent_ = 0;

    std::vector<Outcome> outcomes_;
    std::size_t sent_ = 0;
    std::size_t aborted_ = 0;
    std::uint64_t collisions_ = 0;
};

}  // namespace pcether::sim
