#include "sim/net/peer_station.h"

#include <algorithm>

namespace pcether::sim {

PeerStation::PeerStation(Segment& segment, MacAddress address) : machine_(segment.machine()), address_(address) {
    // An attempt's frame is current_, which nothing changes until the attempt
    // has been reported (a station sending takes no other frame).
    heldFrameOnWire_ = &current_;
    segment.attach(*this);
}

PeerStation::~PeerStation() {
    cancel(wakeEvent_);
    cancel(backoffEvent_);
    if (segment()) segment()->detach(*this);
}

void PeerStation::cancel(EventQueue::EventId& id) {
    if (id) machine_.events().cancel(id);
    id = 0;
}

const SharedFrame& PeerStation::nothing() {
    static const SharedFrame empty = std::make_shared<const FrameBytes>();
    return empty;
}

std::size_t PeerStation::pending() const {
    std::size_t n = singles_.size() + (active_ ? 1 : 0);
    for (const Flood& f : floods_) n += f.count - f.next;
    return n;
}

FrameBytes PeerStation::frameTo(const MacAddress& destination, std::size_t length, std::uint8_t fill) const {
    FrameBytes f(std::max<std::size_t>(length, 14));
    for (std::size_t i = 14; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(fill + (i - 14));
    std::copy(destination.begin(), destination.end(), f.begin());
    std::copy(address_.begin(), address_.end(), f.begin() + 6);
    f[12] = 0x08;
    f[13] = 0x00;
    return f;
}

void PeerStation::sendAt(Nanoseconds time, FrameBytes frame, FcsMode fcs) {
    queueSingle(time, Single{std::move(frame), fcs, nextOrder_++});
}

void PeerStation::sendAt(Nanoseconds time, SharedFrame frame) {
    queueSingle(time, Single{{}, FcsMode::AsGiven, nextOrder_++, std::move(frame)});
}

void PeerStation::queueSingle(Nanoseconds time, Single single) {
    // After every frame of its time or earlier; most come in time order, and
    // go at the back (into an empty queue too, where emplace() would take
    // a new block at the front).
    if (singles_.empty() || singles_.back().first <= time) {
        singles_.emplace_back(time, std::move(single));
    } else {
        auto at = std::upper_bound(singles_.begin(), singles_.end(), time,
                                   [](Nanoseconds t, const auto& queued) { return t < queued.first; });
        singles_.emplace(at, time, std::move(single));
    }
    pump();
}

void PeerStation::flood(Nanoseconds start, std::size_t count, Nanoseconds interval, FrameMaker make, FcsMode fcs) {
    if (count == 0) return;
    floods_.push_back(Flood{start, count, interval, std::move(make), fcs, nullptr, 0, nextOrder_++});
    pump();
}

void PeerStation::flood(Nanoseconds start, std::size_t count, Nanoseconds interval, FrameBytes frame, FcsMode fcs) {
    if (count == 0) return;
    if (fcs == FcsMode::Append) ethernet::appendFcs(frame);
    auto repeated = std::make_shared<const FrameBytes>(std::move(frame));
    floods_.push_back(Flood{start, count, interval, nullptr, FcsMode::AsGiven, std::move(repeated), 0, nextOrder_++});
    pump();
}

// Takes the next ready frame onto the wire, or waits for the next one to
// become ready. Frames ready at the same time go in the order they were given.
void PeerStation::pump(bool eventEnds) {
    if (active_ || !segment()) return;
    if (singles_.empty() && floods_.size() == 1 && floods_[0].repeated) [[likely]] {
        // A flood of one frame and nothing else given, its next copy ready
        // and not its last: the flood at wire rate, in a few steps.
        Flood& f = floods_[0];
        const Nanoseconds readyAt = f.readyAt();
        if (readyAt <= machine_.now() && f.next + 1 < f.count) {
            if (current_ != f.repeated) current_ = f.repeated;
            ++f.next;
            return begin(readyAt, eventEnds);
        }
    }
    pumpQueued(eventEnds);
}

// pump() for every other case: the earliest of the frames given.
void PeerStation::pumpQueued(bool eventEnds) {
    const Single* single = singles_.empty() ? nullptr : &singles_.begin()->second;
    Nanoseconds singleAt = single ? singles_.begin()->first : 0;
    Flood* flood = nullptr;
    for (Flood& f : floods_) {
        if (!flood || f.readyAt() < flood->readyAt() || (f.readyAt() == flood->readyAt() && f.order < flood->order))
            flood = &f;
    }
    if (!single && !flood) return;
    bool takeSingle = single && (!flood || singleAt < flood->readyAt() ||
                                 (singleAt == flood->readyAt() && single->order < flood->order));
    Nanoseconds readyAt = takeSingle ? singleAt : flood->readyAt();
    if (readyAt > machine_.now()) {
        cancel(wakeEvent_);
        wakeEvent_ = machine_.events().schedule(readyAt, [this] {
            wakeEvent_ = 0;
            pump(true);
        });
        return;
    }
    if (takeSingle && singles_.front().second.shared) {
        current_ = std::move(singles_.front().second.shared);
        singles_.pop_front();
    } else if (takeSingle) {
        auto it = singles_.begin();
        FrameBytes frame = std::move(it->second.frame);
        if (it->second.fcs == FcsMode::Append) ethernet::appendFcs(frame);
        singles_.erase(it);
        current_.reset();
        // Into the last single's holder when no receiver kept that frame.
        if (lastSingle_ && lastSingle_.use_count() == 1) *lastSingle_ = std::move(frame);
        else lastSingle_ = std::make_shared<FrameBytes>(std::move(frame));
        current_ = lastSingle_;
    } else {
        if (flood->repeated) {
            if (current_ != flood->repeated) current_ = flood->repeated;
        } else {
            FrameBytes frame = flood->make(flood->next);
            if (flood->fcs == FcsMode::Append) ethernet::appendFcs(frame);
            // A new buffer for every frame: receivers may keep the last one.
            current_ = std::make_shared<const FrameBytes>(std::move(frame));
        }
        if (++flood->next == flood->count) {
            floods_.erase(floods_.begin() + (flood - floods_.data()));
        }
    }
    begin(readyAt, eventEnds);
}

// current_ is the next frame, ready since `readyAt`: its first attempt.
void PeerStation::begin(const Nanoseconds readyAt, const bool eventEnds) {
    currentReady_ = readyAt;
    currentLength_ = current_->size();
    attemptCollisions_ = 0;
    active_ = true;
    if (eventEnds) segment()->requestStartAsEventEnds(*this);
    else segment()->requestStart(*this);
}

void PeerStation::attemptCollided() {
    ++attemptCollisions_;
    ++collisions_;
    if (attemptCollisions_ == ethernet::kMaxAttempts) {
        finish(true);
        return;
    }
    Nanoseconds at = machine_.now() + ethernet::backoff(machine_.random(), attemptCollisions_);
    backoffEvent_ = machine_.events().schedule(at, [this] {
        backoffEvent_ = 0;
        if (segment()) segment()->requestStartAsEventEnds(*this);
    });
}

void PeerStation::attemptSucceeded() { finish(false); }

void PeerStation::finish(bool aborted) {
    if (keepOutcomes)
        outcomes_.push_back(Outcome{currentReady_, machine_.now(), current_->size(), attemptCollisions_, aborted});
    if (aborted) ++aborted_;
    else ++sent_;
    active_ = false;
    currentLength_ = 0;
    pump();
}

void PeerStation::frameArrived(const FrameBytes& frameWithFcs, bool dribble) {
    if (onReceive) onReceive(frameWithFcs, dribble);
}

}  // namespace pcether::sim
