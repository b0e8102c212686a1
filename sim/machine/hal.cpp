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

UCHAR READ_PORT_UCHAR(PUCHAR Port) { return Machine::reached().inByte(portNumber(Port)); }

VOID WRITE_PORT_UCHAR(PUCHAR Port, UCHAR Value) { Machine::reached().outByte(portNumber(Port), Value); }

USHORT READ_PORT_USHORT(PUSHORT Port) { return Machine::reached().inWord(portNumber(Port)); }

VOID WRITE_PORT_USHORT(PUSHORT Port, USHORT Value) { Machine::reached().outWord(portNumber(Port), Value); }

// Host buffers need not be aligned: words are moved bytewise, low byte first,
// through a staging chunk the machine moves in as few steps as it can. An
// aligned buffer on a little-endian host takes the words as they are, and
// goes without the chunk's frame.
namespace {
constexpr ULONG kChunkWords = 512;

inline bool takesWords(const void* buffer) {
    return std::endian::native == std::endian::little &&
           reinterpret_cast<std::uintptr_t>(buffer) % alignof(std::uint16_t) == 0;
}

[[gnu::noinline]] void readBytewise(Machine& m, std::uint16_t port, unsigned char* bytes, ULONG count) {
    std::uint16_t chunk[kChunkWords];
    for (ULONG done = 0; done < count;) {
        ULONG n = count - done < kChunkWords ? count - done : kChunkWords;
        m.inWords(port, chunk, n);
        for (ULONG i = 0; i < n; ++i) {
            bytes[2 * (done + i)] = static_cast<unsigned char>(chunk[i]);
            bytes[2 * (done + i) + 1] = static_cast<unsigned char>(chunk[i] >> 8);
        }
        done += n;
    }
}

[[gnu::noinline]] void writeBytewise(Machine& m, std::uint16_t port, const unsigned char* bytes, ULONG count) {
    std::uint16_t chunk[kChunkWords];
    for (ULONG done = 0; done < count;) {
        ULONG n = count - done < kChunkWords ? count - done : kChunkWords;
        for (ULONG i = 0; i < n; ++i)
            chunk[i] = static_cast<std::uint16_t>(bytes[2 * (done + i)] | (bytes[2 * (done + i) + 1] << 8));
        m.outWords(port, chunk, n);
        done += n;
    }
}
}  // namespace

VOID READ_PORT_BUFFER_USHORT(PUSHORT Port, PUSHORT Buffer, ULONG Count) {
    if (takesWords(Buffer)) [[likely]]
        Machine::reached().inWords(portNumber(Port), reinterpret_cast<std::uint16_t*>(Buffer), Count);
    else
        readBytewise(Machine::current(), portNumber(Port), reinterpret_cast<unsigned char*>(Buffer), Count);
}

VOID WRITE_PORT_BUFFER_USHORT(PUSHORT Port, PUSHORT Buffer, ULONG Count) {
    if (takesWords(Buffer)) [[likely]]
        Machine::reached().outWords(portNumber(Port), reinterpret_cast<const std::uint16_t*>(Buffer), Count);
    else
        writeBytewise(Machine::current(), portNumber(Port), reinterpret_cast<const unsigned char*>(Buffer), Count);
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

UCHAR ProcessorInByte(USHORT Port) { return Machine::reached().inByte(Port, AccessPath::Processor); }

VOID ProcessorOutByte(USHORT Port, UCHAR Value) {
    Machine::reached().outByte(Port, Value, AccessPath::Processor);
}
