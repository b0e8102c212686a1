#include "sim/net/segment.h"

#include <algorithm>
#include <cassert>

namespace pcether::sim {

Attachment::~Attachment() {
    if (segment_) segment_->detach(*this);
}

SharedFrame Station::sharedFrameOnWire() {
    const FrameBytes& bytes = frameOnWire();
    if (lastShared_ && lastShared_.use_count() == 1) *lastShared_ = bytes;
    else lastShared_ = std::make_shared<FrameBytes>(bytes);
    return lastShared_;
}

Segment::Segment(Machine& machine) : Segment(machine, Settings{}) {}

Segment::Segment(Machine& machine, Settings settings) : machine_(machine), settings_(settings) {}

Segment::~Segment() {
    cancel(activityEvent_);
    cancel(wakeEvent_);
    for (Attachment* a : attachments_) a->segment_ = nullptr;
}

void Segment::cancel(EventQueue::EventId& id) {
    if (id) machine_.events().cancel(id);
    id = 0;
}

void Segment::attach(Attachment& a) {
    if (a.segment_ == this) return;
    if (a.segment_) a.segment_->detach(a);
    a.segment_ = this;
    attachments_.push_back(&a);  // beyond the end of a delivery under way
}

void Segment::detach(Attachment& a) {
    if (a.segment_ != this) return;
    drop(&a);  // no callback reaches the leaving one
    listChanging();
    attachments_.erase(std::remove(attachments_.begin(), attachments_.end(), &a), attachments_.end());
    a.segment_ = nullptr;
}

bool Segment::deferring(const Station& station) const {
    return std::find(deferring_.begin(), deferring_.end(), &station) != deferring_.end();
}

// Inline in both its callers: it runs for every attempt.
[[gnu::always_inline]] inline void Segment::join(Station& station) {
    assert(state_ == State::Contention);
    ++stats_.attempts;
    Contender c{&station, machine_.now(), station.attemptLength(), station.attemptCollides()};
    contenders_.push_back(c);
    station.attemptStarted();
}

// Only picks the case, each a routine of its own: the common one here, a
// deferral as a frame ends, then saves no registers on the way.
void Segment::requestStart(Station& station) {
    const Nanoseconds now = machine_.now();
    if (state_ == State::Idle) {
        if (now >= clearAt_) return beginContention(station, now);
    } else if (state_ == State::Contention && now <= contentionStart_ + settings_.collisionWindow) {
        return joinLate(station);
    }
    defer(station);
}

void Segment::joinLate(Station& station) { join(station); }

void Segment::defer(Station& station) {
    if (deferring_.empty()) [[likely]] {
        // Mostly the station that has just sent, alone.
        deferring_.push_back(&station);
        ++stats_.deferrals;
        return scheduleWake();
    }
    if (!deferring(station)) {
        deferring_.push_back(&station);
        ++stats_.deferrals;
    }
    scheduleWake();
}

void Segment::beginContention(Station& station, const Nanoseconds now) {
    state_ = State::Contention;
    contentionStart_ = now;
    join(station);
    if (eventEnding_ && settings_.collisionWindow == 0) {
        // The event that began this contention decides, as it ends, whether
        // the resolution can follow at once.
        resolveOrder_ = machine_.events().reserveOrder();
        resolveOwed_ = true;
        return;
    }
    activityEvent_ = machine_.events().schedule(now + settings_.collisionWindow, [this] { resolve(); });
}


// The contention interval has passed: one clean attempt carries its frame,
// anything else is a collision.
void Segment::resolve() {
    activityEvent_ = 0;
    if (contenders_.empty()) {
        state_ = State::Idle;
        return;
    }
    Nanoseconds now = machine_.now();
    if (contenders_.size() == 1 && !contenders_[0].forcedCollision) {
        state_ = State::Frame;
        const Contender& c = contenders_[0];
        if (machine_.trace().enabled()) [[unlikely]]
            traceMedium(MediumActivity::Frame, c.length);
        Nanoseconds end = std::max(now, c.start + ethernet::wireTime(c.length));
        frameEnd_ = end;
        activityEvent_ = machine_.events().schedule(end, [this] { endFrame(); });
        return;
    }
    ++stats_.collisions;
    state_ = State::Jam;
    if (machine_.trace().enabled()) [[unlikely]]
        traceMedium(MediumActivity::Collision);
    Nanoseconds lastStart = contenders_.back().start;
    Nanoseconds end = std::max(now, lastStart + ethernet::kCollisionTime);
    activityEvent_ = machine_.events().schedule(end, [this] { endJam(); });
}

void Segment::endFrame() {
    activityEvent_ = 0;
    assert(state_ == State::Frame && contenders_.size() == 1);
    Station* sender = contenders_[0].station;
    contenders_.clear();
    state_ = State::Idle;
    if (machine_.trace().enabled()) [[unlikely]]
        traceMedium(MediumActivity::Idle);
    clearAt_ = machine_.now() + ethernet::kInterframeGap;
    scheduleWake();
    // The frame is kept apart from the sender, unless the sender keeps it
    // itself: a receiver may reset or stop the sender.
    const SharedFrame* held = sender->heldFrameOnWire_;
    const SharedFrame kept = held ? SharedFrame() : sender->sharedFrameOnWire();
    const SharedFrame& frame = held ? *held : kept;
    if (!frame->empty()) {
        ++stats_.frames;
        deliver(*sender, frame);
    }
    if (sender->segment_ == this) sender->attemptSucceeded();
}

// Every attachment but the sender gets the frame, in the list as it stood
// when delivery began: a receiver may answer at once, plug in or unplug.
// The list is copied only if that happens.
void Segment::deliver(const Station& sender, const SharedFrame& frame) {
    if (delivering_) {
        // A frame delivered from inside another's delivery: a copy of its own.
        const std::vector<Attachment*> others(attachments_);
        for (Attachment* a : others) {
            if (a != &sender && a->segment_ == this) a->frameArrivedShared(frame, false);
        }
        return;
    }
    struct Delivering {
        Segment& s;
        explicit Delivering(Segment& segment) : s(segment) { s.delivering_ = true; }
        ~Delivering() {
            s.delivering_ = false;
            s.listCopied_ = false;
        }
    } delivering{*this};
    const std::size_t n = attachments_.size();
    for (std::size_t i = 0; i < n; ++i) {
        Attachment* a = listCopied_ ? receivers_[i] : attachments_[i];
        if (a != &sender && a->segment_ == this) a->frameArrivedShared(frame, false);
    }
}

// Before an attachment leaves the list: a delivery under way keeps the list
// it began with.
void Segment::listChanging() {
    if (!delivering_ || listCopied_) return;
    receivers_.assign(attachments_.begin(), attachments_.end());
    listCopied_ = true;
}

void Segment::endJam() {
    activityEvent_ = 0;
    assert(state_ == State::Jam);
    std::vector<Contender> collided;
    collided.swap(contenders_);
    state_ = State::Idle;
    if (machine_.trace().enabled()) [[unlikely]]
        traceMedium(MediumActivity::Idle);
    clearAt_ = machine_.now() + ethernet::kInterframeGap;
    scheduleWake();
    for (const Contender& c : collided) {
        if (c.station->segment_ == this) c.station->attemptCollided();
    }
}

void Segment::scheduleWake() {
    if (deferring_.empty() || wakeEvent_ || state_ != State::Idle) return;
    Nanoseconds at = std::max(machine_.now(), clearAt_);
    wakeEvent_ = machine_.events().schedule(at, [this] { wakeDeferring(); });
}

// The resolution would be the next event to run, with nothing between: no
// other event due by now, and no interrupt for the CPU to take after this
// one. Then it runs here, saving an event per frame; otherwise it is
// scheduled where it would have been had it been scheduled as the contention
// began (`order`, taken then).
[[gnu::always_inline]] inline void Segment::settleResolution(const std::uint64_t order) {
    const Nanoseconds now = machine_.now();
    const bool interruptNext = machine_.interruptWaiting();
    if (machine_.events().nextDue() > now && !interruptNext) return resolve();
    activityEvent_ = machine_.events().scheduleInOrder(contentionStart_, order, [this] { resolve(); });
}

// Whether a station starting now, as the last thing an event does, begins a
// contention of its own whose resolution that event's end settles.
bool Segment::beginsAlone(const Nanoseconds now) const {
    return state_ == State::Idle && now >= clearAt_ && settings_.collisionWindow == 0;
}

// requestStart of one station, as the last thing an event does, finding the
// medium idle: its contention begins, and the resolution it owes is settled
// as the event ends, in one step.
[[gnu::always_inline]] inline void Segment::beginAlone(Station& station, const Nanoseconds now) {
    state_ = State::Contention;
    contentionStart_ = now;
    eventEnding_ = true;
    join(station);
    eventEnding_ = false;
    settleResolution(machine_.events().reserveOrder());
}

// The gap has ended: every deferring station begins together.
void Segment::wakeDeferring() {
    wakeEvent_ = 0;
    const Nanoseconds now = machine_.now();
    if (deferring_.size() == 1 && beginsAlone(now)) [[likely]] {
        // One station finding the medium as the gap left it, the common case.
        Station* s = deferring_[0];
        deferring_.clear();
        return beginAlone(*s, now);
    }
    eventEnding_ = true;
    if (deferring_.size() == 1) {
        // One station, on a medium taken since the wake was set.
        Station* s = deferring_[0];
        deferring_.clear();
        requestStart(*s);
    } else {
        // The list is taken whole, and the storage handed back afterwards, so
        // a steady flood defers without allocating.
        std::vector<Station*> waiting;
        waiting.swap(spareDeferring_);
        waiting.swap(deferring_);
        for (Station* s : waiting) requestStart(*s);
        waiting.clear();
        spareDeferring_.swap(waiting);
    }
    eventEnding_ = false;
    settleOwedResolution();
}

void Segment::requestStartAsEventEnds(Station& station) {
    if (eventEnding_) return requestStart(station);
    const Nanoseconds now = machine_.now();
    if (beginsAlone(now)) return beginAlone(station, now);
    eventEnding_ = true;
    requestStart(station);
    eventEnding_ = false;
    settleOwedResolution();
}

void Segment::settleOwedResolution() {
    if (!resolveOwed_) return;
    resolveOwed_ = false;
    settleResolution(resolveOrder_);
}

void Segment::cutOff(Station& station) { drop(&station); }

void Segment::traceMedium(MediumActivity activity, std::size_t bytes) {
    TraceRecord r;
    r.time = machine_.now();
    r.kind = TraceKind::Medium;
    r.port = traceNumber_;
    r.value = static_cast<std::uint16_t>(activity);
    r.micros = static_cast<std::uint32_t>(bytes);
    r.text = traceName_;
    machine_.trace().event(std::move(r));
}

void Segment::drop(const Attachment* a) {
    deferring_.erase(std::remove_if(deferring_.begin(), deferring_.end(), [&](Station* s) { return s == a; }),
                     deferring_.end());
    auto it = std::find_if(contenders_.begin(), contenders_.end(), [&](const Contender& c) { return c.station == a; });
    if (it == contenders_.end()) return;
    bool wasSending = state_ == State::Frame;
    const bool wasJam = state_ == State::Jam;
    contenders_.erase(it);
    if ((wasSending || (wasJam && contenders_.empty())) && machine_.trace().enabled()) [[unlikely]]
        traceMedium(MediumActivity::Idle);
    if (wasSending) {
        // The frame stops short; its fragment reaches no one.
        cancel(activityEvent_);
        state_ = State::Idle;
        clearAt_ = machine_.now() + ethernet::kInterframeGap;
        scheduleWake();
    } else if (contenders_.empty()) {
        // Nobody left in the contention or the jam.
        cancel(activityEvent_);
        resolveOwed_ = false;
        state_ = State::Idle;
        clearAt_ = std::max(clearAt_, machine_.now());
        scheduleWake();
    }
}

}  // namespace pcether::sim
