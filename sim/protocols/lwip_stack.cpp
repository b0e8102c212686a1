#include "sim/protocols/lwip_stack.h"

#include <dlfcn.h>
#include <malloc.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern "C" {
#include "lwip/init.h"
#include "lwip/mem.h"
#include "lwip/sys.h"
#include "lwip/timeouts.h"
}

namespace pcether::sim {
namespace {

// Set once lwip_init has run; lwIP reads its clock during lwip_init.
LwipStack* ready = nullptr;

// Set when lwIP's list of timeouts may have changed: a timeout added or
// removed (the calls below), or timeouts run. Until then the soonest is
// where the timer event already is, and leaving lwIP need not ask again.
bool timeoutsChanged = true;

// A multiple of every cyclic timer's interval (the longest is a minute).
constexpr std::uint32_t kTimerPeriodMs = 60000;

constexpr std::uint32_t toMs(Nanoseconds t) { return static_cast<std::uint32_t>(t / milliseconds(1)); }

}  // namespace

LwipStack& LwipStack::create() {
    static LwipStack stack;
    instance_ = &stack;
    return stack;
}

LwipStack::LwipStack() {
    lwip_init();
    start_ = base_;
    ready = this;
}

std::uint32_t LwipStack::now() const {
    if (!machine_) return base_;
    return base_ + toMs(machine_->now());
}

void LwipStack::attach(Machine& machine) {
    if (machine_ == &machine) return;
    if (machine_) throw std::logic_error("lwIP stations of two machines at once");

    // Let the old clock run on to the next whole timer period, firing each
    // timeout at its due time, so the cyclic timers keep their phase; then
    // the new machine's clock starts there.
    std::uint32_t now = base_;
    std::uint32_t into = (now - start_) % kTimerPeriodMs;
    std::uint32_t target = into ? now + (kTimerPeriodMs - into) : now;
    for (;;) {
        std::uint32_t sleep = sys_timeouts_sleeptime();
        if (sleep == SYS_TIMEOUTS_SLEEPTIME_INFINITE || sleep > target - base_) break;
        base_ += sleep;
        sys_check_timeouts();
    }
    base_ = target;
    sys_check_timeouts();
    timeoutsChanged = true;

    machine_ = &machine;
    base_ = target - toMs(machine.now());
    std::srand(static_cast<unsigned>(machine.seed() ^ (machine.seed() >> 32)));
    scheduleTimers();
}

void LwipStack::stationRemoved() {
    if (--stations_ > 0 || !machine_) return;
    // The last station of this machine is gone: freeze lwIP's clock, so the
    // next machine (perhaps at the same address) starts from here.
    base_ = now();
    if (timerEvent_) machine_->events().cancel(timerEvent_);
    timerEvent_ = 0;
    machine_ = nullptr;
}

LwipStack::Entry::Entry() { ++LwipStack::instance().depth_; }

LwipStack::Entry::~Entry() { LwipStack::instance().leave(); }

void LwipStack::leave() {
    if (--depth_ > 0) return;
    drain();
    scheduleTimers();
}

void LwipStack::after(std::function<void()> work) {
    pending_.push_back({nullptr, nullptr, std::move(work)});
    if (depth_ == 0) drain();
}

void LwipStack::after(void (*work)(void*), void* context) {
    pending_.push_back({work, context, nullptr});
    if (depth_ == 0) drain();
}

void LwipStack::drain() {
    if (draining_) return;  // the outer drain takes it, in order
    draining_ = true;
    while (!pending_.empty()) {
        Work& front = pending_.front();
        if (front.run) {
            void (*run)(void*) = front.run;
            void* context = front.context;
            pending_.pop_front();
            run(context);
        } else {
            auto call = std::move(front.call);
            pending_.pop_front();
            call();
        }
    }
    draining_ = false;
}

void LwipStack::scheduleTimers() {
    if (!machine_) return;
    // The event stands where the soonest timeout was when last asked.
    if (!timeoutsChanged && (!timerEvent_ || timerAt_ >= machine_->now())) return;
    timeoutsChanged = false;
    std::uint32_t sleep = sys_timeouts_sleeptime();
    if (sleep == SYS_TIMEOUTS_SLEEPTIME_INFINITE) {
        if (timerEvent_) machine_->events().cancel(timerEvent_);
        timerEvent_ = 0;
        return;
    }
    // The due time on the machine's clock, in whole lwIP milliseconds.
    Nanoseconds at = milliseconds(static_cast<std::uint32_t>(now() + sleep - base_));
    if (at < machine_->now()) at = machine_->now();
    if (timerEvent_ && timerAt_ == at) return;
    if (timerEvent_) machine_->events().cancel(timerEvent_);
    timerAt_ = at;
    timerEvent_ = machine_->events().schedule(at, [this] { onTimer(); });
}

void LwipStack::onTimer() {
    timerEvent_ = 0;
    Entry entry;
    sys_check_timeouts();
    timeoutsChanged = true;
}

}  // namespace pcether::sim

// lwIP's clock is the machine's.
extern "C" u32_t sys_now(void) { return pcether::sim::ready ? pcether::sim::ready->now() : 0; }

// lwIP's own, with a note that the soonest timeout may have moved. The
// library adds every timeout through its symbol table (a cyclic timer
// re-adds itself only from sys_check_timeouts, which the stack runs).
namespace {
template <typename F>
F libraryCall(const char* name) {
    F f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    if (!f) std::abort();  // the library is linked in: it cannot be missing
    return f;
}
}  // namespace

extern "C" void sys_timeout(u32_t msecs, sys_timeout_handler handler, void* arg) {
    static const auto library = libraryCall<void (*)(u32_t, sys_timeout_handler, void*)>("sys_timeout");
    library(msecs, handler, arg);
    pcether::sim::timeoutsChanged = true;
}

extern "C" void sys_untimeout(sys_timeout_handler handler, void* arg) {
    static const auto library = libraryCall<void (*)(sys_timeout_handler, void*)>("sys_untimeout");
    library(handler, arg);
    pcether::sim::timeoutsChanged = true;
}

// lwIP's critical sections. The library's take a process-wide mutex for its
// own thread's sake; here lwIP has no thread and runs only on the one the
// simulation runs on, never entered again while it runs, so they guard
// nothing and cost a lock and an unlock for every pbuf freed.
extern "C" sys_prot_t sys_arch_protect(void) { return 0; }
extern "C" void sys_arch_unprotect(sys_prot_t) {}

// lwIP's heap. The library takes every pbuf and pcb from malloc, and a flood
// frees and takes the same two sizes again for every frame (its headers, and
// a frame's worth), which glibc serves slowly once a block is past its
// per-thread cache (about 1 KB). Freed blocks are kept here in two classes
// and handed out again, a bounded number of each, so memory stays flat. Every
// block is malloc's: one the library took itself (its calloc) may be freed
// here, and one freed here is kept only if its usable size fills a class.
// Under the address sanitizer blocks go straight back, so that it still sees
// a pbuf used after it was freed.
#if defined(__SANITIZE_ADDRESS__)
extern "C" void* mem_malloc(mem_size_t size) { return std::malloc(size); }
extern "C" void mem_free(void* block) { std::free(block); }
#else
namespace {

struct KeptBlocks {
    static constexpr std::size_t kClasses = 2;
    static constexpr std::size_t kCapacity[kClasses] = {256, 2048};
    static constexpr std::size_t kKept = 64;
    void* blocks[kClasses][kKept];
    std::size_t count[kClasses];
};
KeptBlocks kept;  // zero-initialized: no constructor runs for it

}  // namespace

extern "C" void* mem_malloc(mem_size_t size) {
    for (std::size_t c = 0; c < KeptBlocks::kClasses; ++c) {
        if (size > KeptBlocks::kCapacity[c]) continue;
        if (kept.count[c]) return kept.blocks[c][--kept.count[c]];
        return std::malloc(KeptBlocks::kCapacity[c]);
    }
    return std::malloc(size);
}

extern "C" void mem_free(void* block) {
    if (!block) return;
    const std::size_t usable = malloc_usable_size(block);
    for (std::size_t c = KeptBlocks::kClasses; c-- > 0;) {
        if (usable < KeptBlocks::kCapacity[c]) continue;
        // A block of twice the class or more is not kept: it would hold memory a frame does not need.
        if (usable < 2 * KeptBlocks::kCapacity[c] && kept.count[c] < KeptBlocks::kKept) {
            kept.blocks[c][kept.count[c]++] = block;
            return;
        }
        break;
    }
    std::free(block);
}
#endif

// lwIP's checksum, in place of the library's own, which takes two bytes a
// step: the same ones'-complement sum of the data as 16-bit words in memory
// order, eight bytes a step. The library calls it through its symbol table,
// as it does sys_now, so this one serves every checksum lwIP makes or checks.
// The result is the library's to the bit: folded into 1..0xFFFF unless every
// byte is 0, and with the bytes swapped when the data starts at an odd
// address (the first byte was summed as the high half of a word).
// A full frame's datagram is summed 64 bytes a step where the processor
// has AVX2.
namespace {

#if defined(__x86_64__)
// The 16-bit words of `blocks` 64-byte blocks, summed in 32-bit lanes (a
// datagram of at most 65535 bytes cannot carry them out of a lane).
__attribute__((target("avx2"))) std::uint64_t wordSum64(const std::uint8_t* p, std::size_t blocks) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i a = zero, b = zero;
    for (; blocks > 0; --blocks, p += 64) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        a = _mm256_add_epi32(a, _mm256_add_epi32(_mm256_unpacklo_epi16(x, zero), _mm256_unpackhi_epi16(x, zero)));
        b = _mm256_add_epi32(b, _mm256_add_epi32(_mm256_unpacklo_epi16(y, zero), _mm256_unpackhi_epi16(y, zero)));
    }
    alignas(32) std::uint32_t lanes[16];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), a);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes + 8), b);
    std::uint64_t sum = 0;
    for (std::uint32_t lane : lanes) sum += lane;
    return sum;
}

bool hasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

}  // namespace

namespace {

// `Bulk`: first the 64-byte blocks, with AVX2.
template <bool Bulk>
[[gnu::always_inline]] inline std::uint16_t checksum(const void* data, int length) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    const bool odd = (reinterpret_cast<std::uintptr_t>(p) & 1) != 0;
    std::uint64_t sum = 0;
    std::uint8_t edge[2] = {0, 0};  // a word of the bytes at either end, as the library forms it
    if (odd && length > 0) {
        edge[1] = *p++;
        --length;
    }
#if defined(__x86_64__)
    if constexpr (Bulk) {
        const auto blocks = static_cast<std::size_t>(length) / 64;
        sum += wordSum64(p, blocks);
        p += blocks * 64;
        length -= static_cast<int>(blocks * 64);
    }
#endif
    // 2^64, 2^32 and 2^16 are all 1 modulo 0xFFFF: a wider word adds the
    // class of its 16-bit words, a carry out of the top comes back in at the
    // bottom, and each fold keeps the sum's class and keeps it from 0 unless
    // it was 0.
    const auto add = [&sum](std::uint64_t w) {
        sum += w;
        sum += sum < w;
    };
    for (; length >= 8; p += 8, length -= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, sizeof w);
        add(w);
    }
    // Fewer than 8 left: a word of 4 bytes, one of 2, a last byte.
    if (length & 4) {
        std::uint32_t w;
        std::memcpy(&w, p, sizeof w);
        add(w);
        p += 4;
    }
    if (length & 2) {
        std::uint16_t w;
        std::memcpy(&w, p, sizeof w);
        add(w);
        p += 2;
    }
    if (length & 1) edge[0] = *p;
    std::uint16_t e;
    std::memcpy(&e, edge, sizeof e);
    add(e);
    sum = (sum >> 32) + (sum & 0xFFFFFFFFu);  // below 2^33
    sum = (sum >> 16) + (sum & 0xFFFFu);      // at most 0x2FFFE
    sum = (sum >> 16) + (sum & 0xFFFFu);      // at most 0x10001
    sum = (sum >> 16) + (sum & 0xFFFFu);      // at most 0xFFFF
    auto folded = static_cast<std::uint16_t>(sum);
    return odd ? static_cast<std::uint16_t>(folded << 8 | folded >> 8) : folded;
}

#if defined(__x86_64__)
// Out of line, so that the short path saves no registers for it.
[[gnu::noinline]] std::uint16_t longChecksum(const void* data, int length) {
    return hasAvx2() ? checksum<true>(data, length) : checksum<false>(data, length);
}
#endif

}  // namespace

// Short data (headers, small datagrams) takes the plain path without a call.
extern "C" std::uint16_t lwip_standard_chksum(const void* data, int length) {
#if defined(__x86_64__)
    if (length >= 128) return longChecksum(data, length);
#endif
    return checksum<false>(data, length);
}
