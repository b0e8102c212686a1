// The HAL's port and stall routines and the processor's IN/OUT, acting on the
// machine bound to the calling thread.
#include <bit>
#include <cstdint>
#include <cstring>

#include "driver/platform/ndis.h"
#include "sim/machine/machine.h"

using pcether::sim::AccessPath;
using pcether::sim::Machine;

namespace {
std::uint16_t portNumber(const void* port) {
    return static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(port));
}
}  // namespace

UCHAR READ_PORT_UCHAR(PUCHAR Port) { return Machine::current().inByte(portNumber(Port)); }

VOID WRITE_PORT_UCHAR(PUCHAR Port, UCHAR Value) { Machine::current().outByte(portNumber(Port), Value); }

USHORT READ_PORT_USHORT(PUSHORT Port) { return Machine::current().inWord(portNumber(Port)); }

VOID WRITE_PORT_USHORT(PUSHORT Port, USHORT Value) { Machine::current().outWord(portNumber(Port), Value); }

// Host buffers need not be aligned: words are moved bytewise, low byte first,
// through a staging chunk the machine moves in as few steps as it can.
namespace {
constexpr ULONG kChunkWords = 512;
}

VOID READ_PORT_BUFFER_USHORT(PUSHORT Port, PUSHORT Buffer, ULONG Count) {
    Machine& m = Machine::current();
    // An aligned buffer on a little-endian host takes the words as they are.
    if constexpr (std::endian::native == std::endian::little) {
        if (reinterpret_cast<std::uintptr_t>(Buffer) % alignof(std::uint16_t) == 0) {
            m.inWords(portNumber(Port), reinterpret_cast<std::uint16_t*>(Buffer), Count);
            return;
        }
    }
    auto* bytes = reinterpret_cast<unsigned char*>(Buffer);
    std::uint16_t chunk[kChunkWords];
    for (ULONG done = 0; done < Count;) {
        ULONG n = Count - done < kChunkWords ? Count - done : kChunkWords;
        m.inWords(portNumber(Port), chunk, n);
        for (ULONG i = 0; i < n; ++i) {
            bytes[2 * (done + i)] = static_cast<unsigned char>(chunk[i]);
            bytes[2 * (done + i) + 1] = static_cast<unsigned char>(chunk[i] >> 8);
        }
        done += n;
    }
}

VOID WRITE_PORT_BUFFER_USHORT(PUSHORT Port, PUSHORT Buffer, ULONG Count) {
    Machine& m = Machine::current();
    if constexpr (std::endian::native == std::endian::little) {
        if (reinterpret_cast<std::uintptr_t>(Buffer) % alignof(std::uint16_t) == 0) {
            m.outWords(portNumber(Port), reinterpret_cast<const std::uint16_t*>(Buffer), Count);
            return;
        }
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(Buffer);
    std::uint16_t chunk[kChunkWords];
    for (ULONG done = 0; done < Count;) {
        ULONG n = Count - done < kChunkWords ? Count - done : kChunkWords;
        for (ULONG i = 0; i < n; ++i)
            chunk[i] = static_cast<std::uint16_t>(bytes[2 * (done + i)] | (bytes[2 * (done + i) + 1] << 8));
        m.outWords(portNumber(Port), chunk, n);
        done += n;
    }
}

VOID READ_PORT_BUFFER_UCHAR(PUCHAR Port, PUCHAR Buffer, ULONG Count) {
    Machine& m = Machine::current();
    for (ULONG i = 0; i < Count; ++i) Buffer[i] = m.inByte(portNumber(Port));
}

VOID WRITE_PORT_BUFFER_UCHAR(PUCHAR Port, PUCHAR Buffer, ULONG Count) {
    Machine& m = Machine::current();
    for (ULONG i = 0; i < Count; ++i) m.outByte(portNumber(Port), Buffer[i]);
}

VOID KeStallExecutionProcessor(ULONG MicroSeconds) { Machine::current().stall(MicroSeconds); }

UCHAR ProcessorInByte(USHORT Port) { return Machine::current().inByte(Port, AccessPath::Processor); }

VOID ProcessorOutByte(USHORT Port, UCHAR Value) {
    Machine::current().outByte(Port, Value, AccessPath::Processor);
}
