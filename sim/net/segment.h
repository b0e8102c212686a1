// A shared 10 Mbit/s Ethernet segment: one frame at a time, carrier deferral,
// collisions between stations that start together, and frames delivered to
// every other attachment when their last bit has passed.
//
// The segment arbitrates; a station keeps its own frame, counts its
// collisions, backs off and gives up (see Station). Everything happens on the
// machine's virtual clock, one event per attempt, none per bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/machine/event_queue.h"
#include "sim/machine/machine.h"
#include "sim/net/ethernet.h"

namespace pcether::sim {

class Segment;

// Anything plugged into a segment. An attachment is on one segment at most;
// destroying either side unplugs it.
class Attachment {
public:
    Attachment() = default;
    virtual ~Attachment();
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;

    // A frame of another station (FCS included) whose last bit has just
    // passed. `dribble`: it ended off a byte boundary.
    virtual void frameArrived(const FrameBytes& frameWithFcs, bool dribble) = 0;
    // The same, for a receiver that keeps the frame: it may hold on to the
    // shared bytes instead of copying them.
    virtual void frameArrivedShared(const SharedFrame& frameWithFcs, bool dribble) {
        frameArrived(*frameWithFcs, dribble);
    }

    Segment* segment() const { return segment_; }

private:
    friend class Segment;
    Segment* segment_ = nullptr;
};

// An attachment that sends. The segment calls these as it resolves each
// attempt the station asked for with Segment::requestStart.
class Station : public Attachment {
public:
    // The attempt begins now: how many bytes follow the preamble (frame and
    // FCS). Asked once per attempt, first.
    virtual std::size_t attemptLength() = 0;
    // Whether this attempt collides whatever the other stations do: the
    // station's own cable (noise, an open segment).
    virtual bool attemptCollides() { return false; }
    virtual void attemptStarted() {}
    // The attempt collided and its jam has just ended. The station backs off
    // and asks again, or gives up.
    virtual void attemptCollided() = 0;
    // The attempt has ended without a collision: the bytes that went on the
    // wire, which the segment then delivers to every other attachment (none
    // if empty) before it calls attemptSucceeded.
    virtual const FrameBytes& frameOnWire() = 0;
    // frameOnWire() as bytes to share: by default a copy of them, made in
    // the storage of the last copy when no receiver kept that one.
    virtual SharedFrame sharedFrameOnWire();
    virtual void attemptSucceeded() = 0;

protected:
    // Set by a station whose frame, as its attempt ends, is always the one
    // held here, and which keeps it as it is while it is delivered whatever a
    // receiver does: the segment then takes no hold of its own on it.
    const SharedFrame* heldFrameOnWire_ = nullptr;

private:
    friend class Segment;
    std::shared_ptr<FrameBytes> lastShared_;
};

class Segment {
public:
    struct Settings {
        // Stations whose attempts begin within this time of the first collide
        // with it. 0: only stations starting at the same instant, which is how
        // stations deferring to the same frame, or backing off into the same
        // slot, start.
        Nanoseconds collisionWindow = 0;
    };
    struct Statistics {
        std::uint64_t attempts = 0;
        std::uint64_t frames = 0;      // attempts that went through
        std::uint64_t collisions = 0;  // collision events (each involves one or more stations)
        std::uint64_t deferrals = 0;   // requests that found carrier and waited
    };

    explicit Segment(Machine& machine);
    Segment(Machine& machine, Settings settings);
    ~Segment();
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;

    Machine& machine() const { return machine_; }

    // Plugs in `a` (unplugging it from any other segment). Frames are
    // delivered in the order attachments were plugged in.
    void attach(Attachment& a);
    // Unplugs `a`; a send of its own in progress is cut off.
    void detach(Attachment& a);

    // `station` wants to begin an attempt now. If the segment carries a
    // frame or a jam, or the interframe gap after one is running, the station
    // defers: every deferring station begins when the gap ends (and so they
    // collide if there are several).
    void requestStart(Station& station);
    // requestStart as the last thing an event of the station's own does: a
    // contention it begins is then resolved as the event ends, with no event
    // of its own, when nothing else would run before the resolution.
    void requestStartAsEventEnds(Station& station);
    // Ends the station's part at once, without a callback: a deferral is
    // dropped; an attempt on the wire stops (nothing is delivered and the
    // carrier ends now).
    void cutOff(Station& station);

    bool deferring(const Station& station) const;
    // A frame or jam is on the medium, or the gap after it runs.
    bool carrier() const { return state_ != State::Idle || machine_.now() < clearAt_; }
    // When the gap after the last activity ends.
    Nanoseconds clearAt() const { return clearAt_; }
    // The station whose frame is on the medium now (none while it is idle,
    // contended or jammed), and when that frame's last bit passes.
    const Station* sender() const { return state_ == State::Frame ? contenders_[0].station : nullptr; }
    Nanoseconds frameEnd() const { return frameEnd_; }
    const Statistics& statistics() const { return stats_; }
    std::size_t attachmentCount() const { return attachments_.size(); }
    // How the segment names itself in the trace: its medium's activity is
    // recorded as it changes (idle, a frame, a collision).
    void setTraceName(std::string name, std::uint16_t number) {
        traceName_ = std::move(name);
        traceNumber_ = number;
    }

private:
    enum class State { Idle, Contention, Frame, Jam };
    struct Contender {
        Station* station;
        Nanoseconds start;
        std::size_t length;
        bool forcedCollision;
    };

    void join(Station& station);
    [[gnu::noinline]] void joinLate(Station& station);
    [[gnu::noinline]] void defer(Station& station);
    [[gnu::noinline]] void beginContention(Station& station, Nanoseconds now);
    void drop(const Attachment* a);
    void deliver(const Station& sender, const SharedFrame& frame);
    void listChanging();
    void resolve();
    void endFrame();
    void endJam();
    void wakeDeferring();
    // The resolution a contention owes: at once, or as an event.
    void settleOwedResolution();
    void settleResolution(std::uint64_t order);
    bool beginsAlone(Nanoseconds now) const;
    void beginAlone(Station& station, Nanoseconds now);
    void scheduleWake();
    void cancel(EventQueue::EventId& id);
    void traceMedium(MediumActivity activity, std::size_t bytes = 0);

    Machine& machine_;
    Settings settings_;
    Statistics stats_;
    std::vector<Attachment*> attachments_;
    // While a frame is delivered: the list as it stood when delivery began,
    // taken only if it changes meanwhile (`listCopied_`); kept for its capacity.
    std::vector<Attachment*> receivers_;
    bool delivering_ = false;
    bool listCopied_ = false;

    State state_ = State::Idle;
    std::vector<Contender> contenders_;
    std::vector<Station*> deferring_;
    std::vector<Station*> spareDeferring_;  // kept for its capacity
    Nanoseconds contentionStart_ = 0;
    Nanoseconds clearAt_ = 0;
    Nanoseconds frameEnd_ = 0;
    EventQueue::EventId activityEvent_ = 0;  // resolution, end of frame or of jam
    EventQueue::EventId wakeEvent_ = 0;      // deferring stations begin
    // While the deferring stations begin, or a station begins as its own
    // event ends: a contention begun then owes its resolution, which runs in
    // the place `resolveOrder_` keeps for it.
    bool eventEnding_ = false;
    bool resolveOwed_ = false;
    std::uint64_t resolveOrder_ = 0;
    std::string traceName_ = "segment";
    std::uint16_t traceNumber_ = 0;
};

}  // namespace pcether::sim
