// A segment bridged to a Linux TAP interface, so that the kernel's own stack
// and the programs above it reach the stations of the simulated segment.
//
// Frames that pass on the segment leave into the TAP device without their FCS
// (those with a bad FCS are dropped, as a real adapter drops them). Frames the
// kernel writes enter the segment as a station's would: padded to the
// minimum length, with an FCS, deferring and backing off on the wire, one at
// a time. The queue of frames from the kernel is bounded, since the kernel
// can outpace 10 Mbit/s; what overflows it is dropped and counted, and so is
// a frame longer than Ethernet carries (never cut short).
//
// The bridge works on a file descriptor that reads and writes one frame per
// call: a TAP device, or in tests one end of a datagram socket pair. It reads
// only when polled, at the machine's current time; the owner paces virtual
// time to the wall clock meanwhile (see WallPacer).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "sim/net/peer_station.h"
#include "sim/net/segment.h"

namespace pcether::sim {

// An open TAP interface: the file descriptor, closed when it goes. Opening
// attaches to an existing TAP interface of that name or creates one (which
// then lasts as long as the descriptor).
class TapDevice {
public:
    // nullopt and a one-line `error` when the interface cannot be had: no
    // /dev/net/tun, no permission, a name taken by something else or one
    // that is no interface name.
    static std::optional<TapDevice> open(const std::string& name, std::string* error);
    // Takes over a descriptor that reads and writes a frame per call.
    explicit TapDevice(int fd, std::string name = {}) : fd_(fd), name_(std::move(name)) {}
    ~TapDevice();
    TapDevice(TapDevice&& other) noexcept : fd_(other.fd_), name_(std::move(other.name_)) { other.fd_ = -1; }
    TapDevice& operator=(TapDevice&&) = delete;
    TapDevice(const TapDevice&) = delete;

    int fd() const { return fd_; }
    const std::string& name() const { return name_; }

    // Interface names are at most this long (the kernel's limit less its NUL).
    static constexpr std::size_t kMaxNameLength = 15;

private:
    int fd_;
    std::string name_;
};

class TapBridge {
public:
    struct Statistics {
        std::uint64_t toKernel = 0;        // frames written to the interface
        std::uint64_t bytesToKernel = 0;   // without FCS
        std::uint64_t notTaken = 0;        // writes the interface refused (it was down, say)
        std::uint64_t badFcsDropped = 0;   // frames of the segment with a bad FCS or a dribble
        std::uint64_t fromKernel = 0;      // frames read from the interface and queued
        std::uint64_t bytesFromKernel = 0; // as read, before padding
        std::uint64_t queueDropped = 0;    // read while the queue was full
        std::uint64_t tooLongDropped = 0;  // longer than 1514 bytes
        std::uint64_t tooShortDropped = 0; // shorter than a MAC header
        std::uint64_t sent = 0;            // put on the segment
        std::uint64_t aborted = 0;         // given up after 16 collisions
        std::size_t deepestQueue = 0;      // most frames waiting at once
    };

    static constexpr std::size_t kDefaultQueueFrames = 64;
    static constexpr std::size_t kMaxFrame = 1514;  // destination through data

    // Plugs the bridge into `segment`; it owns the device.
    TapBridge(Segment& segment, TapDevice device, std::size_t queueFrames = kDefaultQueueFrames);
    ~TapBridge();
    TapBridge(const TapBridge&) = delete;
    TapBridge& operator=(const TapBridge&) = delete;

    // Reads every frame the kernel has written so far and queues it for the
    // wire at the current virtual time. Returns how many were read.
    std::size_t poll();
    int fd() const { return device_.fd(); }
    const std::string& name() const { return device_.name(); }
    const Statistics& statistics() const;
    // Frames queued for the wire, the one on its way included.
    std::size_t queued() const { return port_.pending(); }

private:
    void fromSegment(const FrameBytes& frameWithFcs, bool dribble);
    void take(const std::uint8_t* data, std::size_t length);

    TapDevice device_;
    std::size_t queueFrames_;
    PeerStation port_;
    mutable Statistics stats_;
};

// Paces virtual time to the wall clock: virtual time since `start` may run
// ahead of wall time since the pacer was made by at most the owner's slice,
// and never waits for it to catch up when it falls behind. The one place
// the simulator reads the wall clock.
class WallPacer {
public:
    using Clock = std::chrono::steady_clock;
    // Falling behind by more than this counts as behind.
    static constexpr Nanoseconds kTolerance = milliseconds(2);

    explicit WallPacer(Nanoseconds virtualStart);

    // Virtual time has reached `now`: how long the wall clock must run on
    // before virtual time may go further (zero when it is behind). Records
    // the lag when behind.
    std::chrono::nanoseconds ahead(Nanoseconds now);
    // Wall time since the pacer was made.
    Nanoseconds wallElapsed() const;

    struct Lag {
        Nanoseconds worst = 0;      // the most virtual time trailed wall time
        Nanoseconds behindFor = 0;  // wall time spent behind by more than the tolerance
        std::uint64_t spells = 0;   // separate times it fell behind
    };
    // So far, the spell it may be in counted up to now.
    Lag lag() const;

private:
    Nanoseconds virtualStart_;
    Clock::time_point wallStart_;
    bool behind_ = false;
    Nanoseconds behindSince_ = 0;  // wall elapsed when the present spell began
    Lag lag_;
};

}  // namespace pcether::sim
