// The emulated i386: stubs for imported routines (stdcall and cdecl), guest
// calls nested inside a stub, port instructions, and the faults a guest call
// can end in, each reported with its address, routine and guest call.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "sim/guest/guest_cpu.h"

namespace pcether::sim::guest {
namespace {

constexpr std::uint32_t CodeBase = 0x00400000;

// A page of guest code, hand-assembled, mapped at CodeBase.
struct CodeFixture : ::testing::Test {
    GuestCpu cpu;
    alignas(4096) std::uint8_t page[4096] = {};
    std::uint32_t next = 0;

    CodeFixture() {
        cpu.map(CodeBase, page, sizeof page, GuestCpu::Read | GuestCpu::Write | GuestCpu::Execute);
        cpu.setSymbolizer([](std::uint32_t a) {
            char name[32] = "";
            if (a >= CodeBase && a < CodeBase + 4096) std::snprintf(name, sizeof name, "Routine+0x%X", a - CodeBase);
            return std::string(name);
        });
    }
    // Places code; returns its guest address.
    std::uint32_t code(std::vector<std::uint8_t> bytes) {
        std::uint32_t at = CodeBase + next;
        std::memcpy(page + next, bytes.data(), bytes.size());
        next += static_cast<std::uint32_t>((bytes.size() + 15) & ~15u);
        return at;
    }
    static void put32(std::vector<std::uint8_t>& v, std::size_t at, std::uint32_t x) { std::memcpy(&v[at], &x, 4); }
    // push [esp+8]; push [esp+8]; mov eax, target; call eax; ret 8:
    // f(a, b) calls target(a, b) as stdcall and returns what it returned.
    std::uint32_t forwardTwo(std::uint32_t target) {
        std::vector<std::uint8_t> c = {0xFF, 0x74, 0x24, 0x08, 0xFF, 0x74, 0x24, 0x08, 0xB8, 0, 0, 0, 0,
                                       0xFF, 0xD0, 0xC2, 0x08, 0x00};
        put32(c, 9, target);
        return code(c);
    }
    std::string faultOf(std::uint32_t address, std::vector<std::uint32_t> args = {}) {
        try {
            cpu.call(address, args, "Send");
        } catch (const GuestFault& e) {
            return e.what();
        }
        return "no fault";
    }
};

TEST_F(CodeFixture, AStdcallStubReadsItsArgumentsInOrderAndBalancesTheStack) {
    std::uint32_t sub = cpu.addStub("Sub", 8, false, [](StubCall& c) { return c.arg(0) - c.arg(1); });
    std::uint32_t f = forwardTwo(sub);
    EXPECT_EQ(cpu.call(f, {10, 3}, "Send"), 7u);
    EXPECT_EQ(cpu.instructions(), 5u);  // the stub's int3 and ret are not the driver's
    EXPECT_EQ(cpu.call(f, {3, 10}, "Send"), static_cast<std::uint32_t>(-7));
    // A stub that pops less than its caller pushed leaves the caller's ret 8
    // taking an argument for its return address.
    std::uint32_t wrong = cpu.addStub("Wrong", 4, false, [](StubCall&) { return 0u; });
    EXPECT_NE(faultOf(forwardTwo(wrong), {1, 2}), "no fault");
}

TEST_F(CodeFixture, ACdeclStubLeavesTheArgumentsToItsCaller) {
    std::vector<std::uint32_t> seen;
    std::uint32_t log = cpu.addStub("Log", 0, true, [&](StubCall& c) {
        for (unsigned i = 0; i < 3; ++i) seen.push_back(c.arg(i));
        return 0u;
    });
    // push 3; push 2; push 1; mov eax, log; call eax; add esp, 12; ret
    std::vector<std::uint8_t> c = {0x6A, 3, 0x6A, 2, 0x6A, 1, 0xB8, 0, 0, 0, 0, 0xFF, 0xD0, 0x83, 0xC4, 0x0C, 0xC3};
    put32(c, 7, log);
    cpu.call(code(c), {}, "Send");
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST_F(CodeFixture, AGuestCallNestedInAStubReturnsToTheInterruptedCall) {
    // g(x): mov ebx, 0x99; mov eax, [esp+4]; add eax, eax; ret 4 (it clobbers EBX)
    std::uint32_t g = code({0xBB, 0x99, 0, 0, 0, 0x8B, 0x44, 0x24, 0x04, 0x01, 0xC0, 0xC2, 0x04, 0x00});
    int depth = 0;
    std::uint32_t stub = cpu.addStub("CallsBack", 4, false, [&](StubCall& c) {
        depth = static_cast<int>(c.cpu().runningLabel() == "Send");
        return c.cpu().call(g, {c.arg(0)}, "Initialize") + 1;
    });
    // f(x): push ebx; mov ebx, 0x11; push [esp+8]; mov eax, stub; call eax;
    //       add eax, ebx; pop ebx; ret 4
    std::vector<std::uint8_t> f = {0x53, 0xBB, 0x11, 0, 0, 0, 0xFF, 0x74, 0x24, 0x08, 0xB8, 0, 0, 0, 0,
                                   0xFF, 0xD0, 0x01, 0xD8, 0x5B, 0xC2, 0x04, 0x00};
    put32(f, 11, stub);
    EXPECT_EQ(cpu.call(code(f), {20}, "Send"), 20u * 2 + 1 + 0x11);
    EXPECT_EQ(depth, 1);
    EXPECT_EQ(cpu.runningLabel(), "(no guest call)");
}

TEST_F(CodeFixture, PortInstructionsGoToThePortBus) {
    std::vector<std::pair<std::uint16_t, std::uint32_t>> outs;
    std::vector<std::uint16_t> ins;
    cpu.onPortIn([&](std::uint16_t port, int size) {
        ins.push_back(port);
        return size == 1 ? 0x41u : 0xFFFFu;
    });
    cpu.onPortOut([&](std::uint16_t port, int, std::uint32_t v) { outs.push_back({port, v}); });
    // mov dx, 0x310; in al, dx; inc eax; inc edx; out dx, al; ret
    std::uint32_t f = code({0x66, 0xBA, 0x10, 0x03, 0xEC, 0x40, 0x42, 0xEE, 0xC3});
    cpu.call(f, {}, "ISR");
    EXPECT_EQ(cpu.instructions(), 6u);
    EXPECT_EQ(cpu.portInstructions(), 2u);
    EXPECT_EQ(ins, (std::vector<std::uint16_t>{0x310}));
    EXPECT_EQ(outs, (std::vector<std::pair<std::uint16_t, std::uint32_t>>{{0x311, 0x42}}));
}

TEST_F(CodeFixture, ChargedTimeIsTheDriversInstructionsBeforeEachSystemCallAndPortAccess) {
    std::vector<std::pair<const char*, std::uint64_t>> log;
    cpu.chargeInstructions(2.5, [&](std::uint64_t ns) { log.push_back({"charge", ns}); });
    cpu.onPortIn([&](std::uint16_t, int) {
        log.push_back({"in", 0});
        return 0u;
    });
    std::uint32_t stub = cpu.addStub("Stall", 0, true, [&](StubCall&) {
        log.push_back({"stub", 0});
        return 0u;
    });
    // nop; nop; mov eax, stub; call eax; nop; in al, dx; nop; nop; ret
    std::vector<std::uint8_t> c = {0x90, 0x90, 0xB8, 0, 0, 0, 0, 0xFF, 0xD0, 0x90, 0xEC, 0x90, 0x90, 0xC3};
    put32(c, 3, stub);
    cpu.call(code(c), {}, "Send");
    // 4 instructions (10 ns) before the stub; 1 before the IN (2.5 ns, 2 now
    // and the half kept); the IN not charged; 3 after it (7.5 + 0.5 = 8 ns).
    const std::vector<std::pair<const char*, std::uint64_t>> want = {
        {"charge", 10}, {"stub", 0}, {"charge", 2}, {"in", 0}, {"charge", 8}};
    ASSERT_EQ(log.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_STREQ(log[i].first, want[i].first) << i;
        EXPECT_EQ(log[i].second, want[i].second) << i;
    }
}

TEST_F(CodeFixture, EachFaultIsReportedWithItsAddressRoutineAndCall) {
    cpu.setInstructionBound(1000);
    std::uint32_t unbound = cpu.addStub("NDIS.SYS!NdisMSendComplete", 12, false, nullptr);
    std::vector<std::uint8_t> callUnbound = {0xB8, 0, 0, 0, 0, 0xFF, 0xD0, 0xC3};
    put32(callUnbound, 1, unbound);
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::vector<std::uint32_t> args;
        std::string says;
    };
    const Case cases[] = {
        // mov eax, [0x12345678]; ret
        {{0xA1, 0x78, 0x56, 0x34, 0x12, 0xC3}, {}, "guest fault in Send: invalid read of 4 bytes at 0x12345678 "
                                                     "by the instruction at 0x00400000 (Routine+0x0)"},
        // mov [0x00000010], eax
        {{0xA3, 0x10, 0, 0, 0, 0xC3}, {}, "invalid write to 4 bytes at 0x00000010 by the instruction at 0x00400010"},
        // jmp 0x00000040 via eax
        {{0xB8, 0x40, 0, 0, 0, 0xFF, 0xE0}, {}, "invalid instruction fetch from 1 bytes at 0x00000040"},
        {{0x0F, 0x0B}, {}, "guest fault in Send: an instruction the emulator refuses at 0x00400030 (Routine+0x30)"},
        {{0xEB, 0xFE}, {}, "guest fault in Send: did not return within 1000 instructions (at 0x00400040 (Routine+0x40))"},
        // ret, called with one argument: the caller's 4 bytes are left
        {{0xC3}, {7}, "guest fault in Send: returned with the stack unbalanced by -4 bytes"},
        // ret 8, called with one argument
        {{0xC2, 0x08, 0x00}, {7}, "unbalanced by 4 bytes"},
        {callUnbound, {}, "call to NDIS.SYS!NdisMSendComplete, which has no binding, from 0x00400077 (Routine+0x77)"},
        // int 0x21
        {{0xCD, 0x21, 0xC3}, {}, "guest fault in Send: interrupt 33 at 0x00400081"},
    };
    for (const Case& c : cases) {
        std::string fault = faultOf(code(c.bytes), c.args);
        EXPECT_NE(fault.find(c.says), std::string::npos) << fault;
    }
    // The processor is usable again after each.
    std::uint32_t sub = cpu.addStub("Sub", 8, false, [](StubCall& c) { return c.arg(0) - c.arg(1); });
    EXPECT_EQ(cpu.call(forwardTwo(sub), {5, 1}, "Send"), 4u);
}

TEST_F(CodeFixture, UnmappedPagesFaultAndAreNoLongerHostMemory) {
    std::uint32_t f = code({0xB8, 0x2A, 0, 0, 0, 0xC3});  // mov eax, 42; ret
    EXPECT_EQ(cpu.call(f, {}, "DriverEntry"), 42u);
    cpu.unmap(CodeBase, 4096);
    EXPECT_NE(faultOf(f).find("invalid instruction fetch from"), std::string::npos);
    EXPECT_THROW(cpu.read32(CodeBase), GuestFault);
}

}  // namespace
}  // namespace pcether::sim::guest
