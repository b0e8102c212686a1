// What lwIP takes from us in place of the library's own: the checksum it
// makes and checks every datagram with, which must be the library's to the
// bit at every length and alignment (the library swaps the bytes of a sum
// that starts at an odd address); and its heap, which keeps freed blocks for
// the next frame.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "sim/protocols/ip_station.h"
#include "sim/protocols/lwip_stack.h"

extern "C" {
using sys_timeout_handler = void (*)(void* arg);
void sys_timeout(std::uint32_t msecs, sys_timeout_handler handler, void* arg);
void sys_untimeout(sys_timeout_handler handler, void* arg);
std::uint16_t lwip_standard_chksum(const void* data, int length);
void* mem_malloc(std::size_t size);
void mem_free(void* block);
}

namespace pcether::test {
namespace {

using Checksum = std::uint16_t (*)(const void*, int);

// The library's own, behind ours in the lookup order.
Checksum libraryChecksum() { return reinterpret_cast<Checksum>(dlsym(RTLD_NEXT, "lwip_standard_chksum")); }

TEST(LwipChecksum, IsTheOneLwipCalls) {
    ASSERT_NE(libraryChecksum(), nullptr);
    EXPECT_NE(libraryChecksum(), &lwip_standard_chksum);
    EXPECT_EQ(reinterpret_cast<Checksum>(dlsym(RTLD_DEFAULT, "lwip_standard_chksum")), &lwip_standard_chksum);
}

TEST(LwipChecksum, MatchesTheLibraryAtEveryLengthAndAlignment) {
    Checksum library = libraryChecksum();
    ASSERT_NE(library, nullptr);
    std::mt19937 random(7);
    struct Fill {
        const char* name;
        int value;  // -1: random bytes
    };
    // All zero sums to 0, all 0xFF to 0xFFFF: the two ends of the fold.
    const Fill fills[] = {{"random", -1}, {"zeros", 0x00}, {"ones", 0xFF}, {"0x80", 0x80}};
    std::vector<int> lengths;
    for (int n = 0; n <= 40; ++n) lengths.push_back(n);
    // Past 128 bytes the sum takes 64-byte blocks first, then the rest.
    for (int n : {63, 64, 65, 127, 128, 129, 191, 192, 193, 255, 1471, 1472, 1473, 1500, 65535}) lengths.push_back(n);
    // One 8-byte word whose sum takes every fold down to 16 bits (as it
    // lies in memory here: 0xFFFFFFFF00010000).
    alignas(8) const std::uint8_t everyFold[8] = {0x00, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(lwip_standard_chksum(everyFold, 8), library(everyFold, 8));
    alignas(8) static std::uint8_t buffer[65535 + 16];
    for (const Fill& fill : fills) {
        for (std::uint8_t& b : buffer) b = static_cast<std::uint8_t>(fill.value < 0 ? random() : unsigned(fill.value));
        for (int length : lengths) {
            for (int offset = 0; offset < 8; ++offset) {
                EXPECT_EQ(lwip_standard_chksum(buffer + offset, length), library(buffer + offset, length))
                    << fill.name << ", " << length << " bytes at offset " << offset;
            }
        }
    }
}

TEST(LwipHeap, EveryBlockHoldsWhatWasAskedWhateverWasFreedBefore) {
    // Blocks lwIP took from malloc itself, of sizes just short of each class
    // and past them, freed through the heap first.
    for (std::size_t n : {1, 200, 255, 300, 1500, 2047, 2100, 4095, 5000}) mem_free(std::malloc(n));
    mem_free(std::calloc(1, 700));
    mem_free(nullptr);
    std::vector<void*> taken;
    for (int round = 0; round < 2; ++round) {
        for (std::size_t n : {1, 255, 256, 257, 1000, 2047, 2048, 2049, 5000}) {
            void* block = mem_malloc(n);
            ASSERT_NE(block, nullptr);
            EXPECT_GE(malloc_usable_size(block), n) << n << " bytes asked";
            std::memset(block, 0xA5, n);
            taken.push_back(block);
        }
    }
    for (void* block : taken) mem_free(block);
}

// A station that notes, for each frame lwIP sends, whether lwIP was still
// running when the frame was handed over.
class WatchingStation : public sim::IpStation {
public:
    explicit WatchingStation(sim::Machine& machine) : IpStation(machine, "watching", config()) {
        start({0x02, 0, 0, 0, 0x07, 0x01});
    }
    std::vector<bool> insideLwip;
    std::vector<std::size_t> lengths;

protected:
    void transmit(std::vector<std::uint8_t>& frame) override {
        insideLwip.push_back(sim::LwipStack::instance().inside());
        lengths.push_back(frame.size());
    }

private:
    static sim::IpConfig config() {
        sim::IpConfig c;
        c.address = {10, 7, 0, 1};
        return c;
    }
};

// Frames leave once lwIP has returned, in the order it sent them: what a
// station does with a frame may run the clock on and so call into lwIP.
TEST(LwipStack, FramesLwipSendsAreHandedOverAfterItReturnsInOrder) {
    sim::Machine machine{9};
    WatchingStation station(machine);
    machine.advance(sim::milliseconds(1));
    const std::size_t announced = station.lengths.size();
    for (std::size_t n : {10, 200, 30}) station.sendUdp({255, 255, 255, 255}, 4000, std::vector<std::uint8_t>(n, 1), 4000);
    ASSERT_EQ(station.lengths.size(), announced + 3);
    EXPECT_EQ(std::vector<std::size_t>(station.lengths.begin() + announced, station.lengths.end()),
              (std::vector<std::size_t>{52, 242, 72}));  // MAC, IP and UDP headers, unpadded
    for (bool inside : station.insideLwip) EXPECT_FALSE(inside);
}

// A timeout lwIP takes between two timer runs moves the timer event to it
// when sooner than the rest; one taken back moves it on again.
TEST(LwipStack, TimeoutsAddedAndTakenBackMoveTheTimerEvent) {
    sim::Machine machine{9};
    WatchingStation station(machine);
    machine.advance(sim::milliseconds(1));
    const auto cyclic = machine.events().nextTime();
    ASSERT_TRUE(cyclic);
    ASSERT_GT(*cyclic, sim::milliseconds(10));  // lwIP's own timers are tens of ms apart at least
    std::vector<sim::Nanoseconds> fired;
    struct Note {
        sim::Machine* machine;
        std::vector<sim::Nanoseconds>* fired;
    } note{&machine, &fired};
    sys_timeout_handler record = [](void* arg) {
        auto* n = static_cast<Note*>(arg);
        n->fired->push_back(n->machine->now());
    };
    Note early = note;  // a second argument: lwIP tells timeouts apart by handler and argument
    {
        sim::LwipStack::Entry entry;
        sys_timeout(3, record, &note);
        sys_timeout(2, record, &early);
    }
    EXPECT_EQ(machine.events().nextTime(), sim::milliseconds(3));
    {
        sim::LwipStack::Entry entry;
        sys_untimeout(record, &early);
    }
    EXPECT_EQ(machine.events().nextTime(), sim::milliseconds(4));
    machine.advance(sim::milliseconds(5));
    EXPECT_EQ(fired, (std::vector<sim::Nanoseconds>{sim::milliseconds(4)}));
    EXPECT_EQ(machine.events().nextTime(), cyclic);
}

#if !defined(__SANITIZE_ADDRESS__)
TEST(LwipHeap, AFreedBlockServesTheNextRequestOfItsClassOnly) {
    // The classes emptied first, so that what is freed next is kept.
    std::vector<void*> held;
    for (int i = 0; i < 200; ++i) {
        held.push_back(mem_malloc(100));
        held.push_back(mem_malloc(1500));
    }
    struct Case {
        std::size_t freed, asked;
        bool same;
    };
    const Case cases[] = {
        {1500, 1000, true},  {1500, 2048, true}, {100, 256, true},   {100, 1, true},
        {1500, 2049, false},  // past the largest class: malloc's own
        {100, 257, false},    // a small block does not serve the larger class
    };
    for (const Case& c : cases) {
        void* block = mem_malloc(c.freed);
        mem_free(block);
        void* again = mem_malloc(c.asked);
        EXPECT_EQ(again == block, c.same) << c.freed << " freed, " << c.asked << " asked";
        held.push_back(again);
    }
    for (void* block : held) mem_free(block);
}
#endif

}  // namespace
}  // namespace pcether::test
