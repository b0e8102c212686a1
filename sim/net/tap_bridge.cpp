/*
 * Opens a TAP interface, carries frames between it and a segment, and measures how virtual time
 * keeps up with the wall clock. Frames from the segment are checked and written to the descriptor
 * at once, from the port's receive callback. In the other direction nothing moves until the owner
 * calls poll(), which drains the descriptor and queues what passes the checks on the port. The
 * pacer shares no state with the bridge; its owner asks it how long to wait as virtual time
 * advances.
 */
#include "sim/net/tap_bridge.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace pcether::sim {
namespace {

// 64 bytes with FCS, so 60 without it.
constexpr std::size_t kMinFrame = ethernet::kMinFrameWithFcs - ethernet::kFcsBytes;
constexpr std::size_t kMacHeader = 14;
// Large enough that a frame longer than Ethernet's is seen whole and dropped,
// not cut to fit.
constexpr std::size_t kReadBuffer = 65536 + 64;

bool validName(const std::string& name) {
    if (name == "." || name == "..") return false;
    // Accepts 0x21 to 0x7E; the unsigned cast keeps bytes above 0x7F from comparing as negative.
    return std::all_of(name.begin(), name.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u > 0x20 && u < 0x7F && c != '/' && c != ':';
    });
}

void fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

}  // namespace

std::optional<TapDevice> TapDevice::open(const std::string& name, std::string* error) {
    if (name.empty() || name.size() > kMaxNameLength) {
        fail(error, "\"" + name + "\": an interface name is 1 to " + std::to_string(kMaxNameLength) + " bytes long");
        return std::nullopt;
    }
    if (!validName(name)) {
        fail(error, "\"" + name + "\": not a valid interface name (no spaces, '/' or ':')");
        return std::nullopt;
    }
    // Non-blocking, because poll() reads until a read fails; a blocking descriptor would stall the
    // simulation there.
    int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        if (e == ENOENT || e == ENODEV || e == ENXIO)
            fail(error, name + ": there is no /dev/net/tun (the kernel's TUN/TAP device), so no TAP interface can be opened");
        else if (e == EACCES || e == EPERM)
            fail(error, name + ": no permission to open /dev/net/tun (a TAP interface needs root or CAP_NET_ADMIN)");
        else
            fail(error, name + ": /dev/net/tun cannot be opened: " + std::strerror(e));
        return std::nullopt;
    }
    ifreq ifr{};
    // IFF_NO_PI leaves out the packet information header, so each read or write is a bare frame.
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    // The length check above and the zeroed ifr leave the name NUL-terminated.
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
        // Saved first, since the lookup and close() below may overwrite errno.
        int e = errno;
        bool exists = ::if_nametoindex(name.c_str()) != 0;
        ::close(fd);
        if (e == EPERM || e == EACCES)
            fail(error, name + ": no permission to open a TAP interface (it needs root or CAP_NET_ADMIN)");
        else if (e == EBUSY)
            fail(error, name + ": the interface is taken: another program has it open");
        else if (exists)
            fail(error, name + ": the name is taken by an interface that is not a TAP interface");
        else
            fail(error, name + ": the TAP interface cannot be opened: " + std::strerror(e));
        return std::nullopt;
    }
    return std::optional<TapDevice>(std::in_place, fd, name);
}

TapDevice::~TapDevice() {
    // A moved-from device holds -1 and closes nothing.
    if (fd_ >= 0) ::close(fd_);
}

// A limit of 0 is raised to 1; otherwise take() would find the queue full every time.
TapBridge::TapBridge(Segment& segment, TapDevice device, std::size_t queueFrames)
    : device_(std::move(device)), queueFrames_(std::max<std::size_t>(queueFrames, 1)), port_(segment, MacAddress{}) {
    port_.keepOutcomes = false;
    port_.onReceive = [this](const FrameBytes& f, bool dribble) { fromSegment(f, dribble); };
}

TapBridge::~TapBridge() { port_.onReceive = nullptr; }

const TapBridge::Statistics& TapBridge::statistics() const {
    stats_.sent = port_.framesSent();
    stats_.aborted = port_.framesAborted();
    return stats_;
}

void TapBridge::fromSegment(const FrameBytes& frameWithFcs, bool dribble) {
    if (dribble || frameWithFcs.size() < kMacHeader + ethernet::kFcsBytes || !ethernet::fcsGood(frameWithFcs)) {
        ++stats_.badFcsDropped;
        return;
    }
    std::size_t length = frameWithFcs.size() - ethernet::kFcsBytes;
    // A refused or partial write is counted and the frame is not tried again.
    if (::write(device_.fd(), frameWithFcs.data(), length) != static_cast<ssize_t>(length)) {
        ++stats_.notTaken;
        return;
    }
    ++stats_.toKernel;
    stats_.bytesToKernel += length;
}

std::size_t TapBridge::poll() {
    // Shared by all bridges; take() copies the bytes out before the next read.
    static std::array<std::uint8_t, kReadBuffer> buffer;
    std::size_t read = 0;
    for (;;) {
        ssize_t n = ::read(device_.fd(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;  // nothing more for now (or the interface went away)
        ++read;
        take(buffer.data(), static_cast<std::size_t>(n));
        // An empty read is counted, then ends the loop, since a descriptor at its end would return
        // 0 forever.
        if (n == 0) break;
    }
    return read;
}

void TapBridge::take(const std::uint8_t* data, std::size_t length) {
    if (length > kMaxFrame) {
        ++stats_.tooLongDropped;
        return;
    }
    if (length < kMacHeader) {
        ++stats_.tooShortDropped;
        return;
    }
    // The frame being sent counts too: with a limit of 64, a frame read while 64 are pending is
    // dropped.
    if (port_.pending() >= queueFrames_) {
        ++stats_.queueDropped;
        return;
    }
    ++stats_.fromKernel;
    stats_.bytesFromKernel += length;
    FrameBytes frame(data, data + length);
    // A 42-byte frame adds 42 to bytesFromKernel but is queued as 60, zero-filled.
    if (frame.size() < kMinFrame) frame.resize(kMinFrame, 0);
    port_.sendAt(port_.segment() ? port_.segment()->machine().now() : 0, std::move(frame));
    stats_.deepestQueue = std::max(stats_.deepestQueue, port_.pending());
}

WallPacer::WallPacer(Nanoseconds virtualStart) : virtualStart_(virtualStart), wallStart_(Clock::now()) {}

Nanoseconds WallPacer::wallElapsed() const {
    auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - wallStart_).count();
    return d > 0 ? static_cast<Nanoseconds>(d) : 0;
}

std::chrono::nanoseconds WallPacer::ahead(Nanoseconds now) {
    Nanoseconds virt = now - virtualStart_;
    Nanoseconds wall = wallElapsed();
    // With 10 ms virtual and 7 ms wall elapsed, any open spell closes and the owner is told to
    // wait 3 ms.
    if (virt >= wall) {
        if (behind_) lag_.behindFor += wall - behindSince_;
        behind_ = false;
        return std::chrono::nanoseconds(virt - wall);
    }
    Nanoseconds trailing = wall - virt;
    lag_.worst = std::max(lag_.worst, trailing);
    // Trailing by 3 ms opens a spell, and falling back to 1 ms closes it. A lag within the 2 ms
    // tolerance still raises `worst` but opens none.
    if (trailing > kTolerance && !behind_) {
        behind_ = true;
        behindSince_ = wall;
        ++lag_.spells;
    } else if (trailing <= kTolerance && behind_) {
        lag_.behindFor += wall - behindSince_;
        behind_ = false;
    }
    return std::chrono::nanoseconds(0);
}

WallPacer::Lag WallPacer::lag() const {
    Lag l = lag_;
    // The open spell is added to the copy only, so ahead() can add it in full later without
    // counting it twice.
    if (behind_) l.behindFor += wallElapsed() - behindSince_;
    return l;
}

}  // namespace pcether::sim
