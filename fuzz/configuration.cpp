// The driver's Initialize against registry parameters from the fuzzer's
// bytes. The first bytes of an input set the scene, the rest are the lines of
// the adapter's Parameters key in a .reg file:
//
//   byte 0  bits 0-1  medium array offered: {802.3}, {}, {802.5, 802.3, 802.3}, {802.5}
//           bit 2     the adapter has a Micro Channel slot
//           bit 3     the slot's adapter id is the card's (0x56EA), else bytes 2-3
//           bit 4     stuck cells in the card's buffer memory (the memory test fails)
//   byte 1  bits 0-2  wrapper operation failed on its first call (0 none), or for
//                     the configuration reads on the call given by bits 4-5 (+1)
//   byte 2-3          the slot's adapter id (little-endian)
//   byte 4            the slot's PosData1
//
// The card sits wherever the parameters put it, so an input reaches the whole
// of Initialize whenever its settings are sound. The outcome is predicted
// from the parameters by the initialization rules and compared: the status,
// the error log, the settings in the record, the ports and interrupt held;
// then the adapter is halted and the machine must be left clean.
#include <array>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/adapter.h"
#include "driver/handlers.h"
#include "fuzz/fuzz_check.h"
#include "sim/card/card.h"
#include "sim/machine/machine.h"
#include "sim/ndis/registry.h"
#include "sim/ndis/wrapper.h"

namespace {

using namespace pcether::sim;

constexpr std::size_t kSceneBytes = 5;
constexpr USHORT kCardAdapterId = 0x56EA;
constexpr std::uint16_t kStuckCells = 0x4000;  // the first two bytes of the buffer memory

struct Scene {
    std::vector<NDIS_MEDIUM> media;
    std::optional<McaSlot> slot;
    bool memoryFault = false;
    std::optional<WrapperOperation> failed;
    int failedCall = 1;
};

Scene readScene(const std::uint8_t* d) {
    Scene s;
    switch (d[0] & 3) {
    case 0: s.media = {NdisMedium802_3}; break;
    case 1: break;
    case 2: s.media = {NdisMedium802_5, NdisMedium802_3, NdisMedium802_3}; break;
    case 3: s.media = {NdisMedium802_5}; break;
    }
    if (d[0] & 4) {
        McaSlot slot;
        slot.slot = 1;
        slot.pos.AdapterId = (d[0] & 8) ? kCardAdapterId : static_cast<USHORT>(d[2] | d[3] << 8);
        slot.pos.PosData1 = d[4];
        s.slot = slot;
    }
    s.memoryFault = (d[0] & 16) != 0;
    static constexpr WrapperOperation ops[] = {
        WrapperOperation::AllocateMemory,      WrapperOperation::OpenConfiguration,
        WrapperOperation::ReadConfiguration,   WrapperOperation::ReadNetworkAddress,
        WrapperOperation::ReadMcaPosInformation, WrapperOperation::RegisterIoPortRange,
        WrapperOperation::RegisterInterrupt,
    };
    if (unsigned op = d[1] & 7; op != 0) s.failed = ops[op - 1];
    if (s.failed == WrapperOperation::ReadConfiguration) s.failedCall = 1 + ((d[1] >> 4) & 3);
    return s;
}

NDIS_STRING keyword(std::u16string& storage, const char* name) {
    storage.assign(name, name + std::strlen(name));
    NDIS_STRING s;
    s.Length = static_cast<USHORT>(storage.size() * sizeof(WCHAR));
    s.MaximumLength = s.Length;
    s.Buffer = storage.data();
    return s;
}

// What the wrapper answers for each parameter, read through the same calls
// the driver makes (before any failure is armed).
struct Answers {
    std::optional<ULONG> busType, ioBase, irq, multicast;
    std::optional<std::vector<std::uint8_t>> networkAddress;
};

Answers readAnswers(Wrapper& wrapper, MiniportBlock& block) {
    Answers a;
    Wrapper::ConfigurationHandle* h = wrapper.openConfiguration(block);
    auto read = [&](const char* name, NDIS_PARAMETER_TYPE type) -> std::optional<ULONG> {
        std::u16string storage;
        NDIS_STRING k = keyword(storage, name);
        NDIS_STATUS status;
        PNDIS_CONFIGURATION_PARAMETER p = nullptr;
        NdisReadConfiguration(&status, &p, h, &k, type);
        if (status != NDIS_STATUS_SUCCESS) return std::nullopt;
        return p->ParameterData.IntegerData;
    };
    a.busType = read("BusType", NdisParameterHexInteger);
    a.ioBase = read("IoBaseAddress", NdisParameterHexInteger);
    a.irq = read("InterruptNumber", NdisParameterHexInteger);
    a.multicast = read("MaximumMulticastList", NdisParameterInteger);
    NDIS_STATUS status;
    PVOID address = nullptr;
    UINT length = 0;
    NdisReadNetworkAddress(&status, &address, &length, h);
    if (status == NDIS_STATUS_SUCCESS) {
        auto* bytes = static_cast<std::uint8_t*>(address);
        a.networkAddress = std::vector<std::uint8_t>(bytes, bytes + length);
    }
    wrapper.closeConfiguration(h);
    return a;
}

struct Expected {
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    std::optional<UINT> selectedMedium;
    bool configurationError = false;
    ULONG configurationErrorValue = 0;
    bool reachesHardware = false;
    ULONG ioBase = 0xC0;
    std::uint8_t irq = 10;
    ULONG multicast = 5;
    UCHAR busType = 0;
    std::optional<MacAddress> stationAddress;
};

// The initialization rules, from the settings the wrapper hands out.
Expected predictSettings(const Scene& scene, const Answers& a) {
    Expected e;
    for (UINT i = 0; i < scene.media.size(); ++i) {
        if (scene.media[i] == NdisMedium802_3) {
            e.selectedMedium = i;
            break;
        }
    }
    if (!e.selectedMedium) {
        e.status = NDIS_STATUS_UNSUPPORTED_MEDIA;
        return e;
    }
    for (WrapperOperation op : {WrapperOperation::AllocateMemory, WrapperOperation::OpenConfiguration}) {
        if (scene.failed == op) {
            e.status = injectedFailureStatus(op);
            return e;
        }
    }
    // An all-zero configured address is the same as none: the station PROM's
    // address then takes its place.
    if (a.networkAddress && a.networkAddress->size() == 6 && scene.failed != WrapperOperation::ReadNetworkAddress) {
        MacAddress m;
        std::copy(a.networkAddress->begin(), a.networkAddress->end(), m.begin());
        if (m != MacAddress{}) e.stationAddress = m;
    }
    int reads = 0;
    auto take = [&](const std::optional<ULONG>& answer) -> std::optional<ULONG> {
        ++reads;
        if (scene.failed == WrapperOperation::ReadConfiguration && reads == scene.failedCall) return std::nullopt;
        return answer;
    };
    auto configurationError = [&](ULONG value) {
        e.configurationError = true;
        e.configurationErrorValue = value;
        e.status = NDIS_STATUS_FAILURE;
    };

    if (auto v = take(a.busType)) e.busType = static_cast<UCHAR>(*v);
    bool fromPos = false;
    if (e.busType == MICRO_CHANNEL_BUS) {
        if (!scene.slot || scene.failed == WrapperOperation::ReadMcaPosInformation) {
            configurationError(NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION);
            return e;
        }
        if (scene.slot->pos.AdapterId == kCardAdapterId) {
            static constexpr ULONG bases[] = {0x800, 0x1800, 0x2800, 0x3800, 0x300, 0x320, 0x340, 0x360};
            static constexpr std::uint8_t irqs[] = {3, 4, 5, 9, 10, 11, 14, 15};
            fromPos = true;
            e.ioBase = bases[scene.slot->pos.PosData1 >> 5];
            e.irq = irqs[(scene.slot->pos.PosData1 >> 2) & 7];
        }
    }
    if (!fromPos) {
        if (auto v = take(a.ioBase)) e.ioBase = *v;
        if (e.ioBase > 0xFFFF) {
            configurationError(e.ioBase);
            return e;
        }
        if (auto v = take(a.irq)) e.irq = static_cast<std::uint8_t>(*v);
        auto irq = static_cast<std::int8_t>(e.irq);
        if (irq < 3 || irq > 12) {
            configurationError(static_cast<ULONG>(static_cast<LONG>(irq)));
            return e;
        }
    }
    if (auto v = take(a.multicast)) e.multicast = *v;
    e.reachesHardware = true;
    return e;
}

struct Pc {
    Machine machine{1};
    std::unique_ptr<Card> card;
    Wrapper wrapper{machine};
};

void expectLog(const Wrapper& w, const std::vector<ErrorLogEntry>& want) {
    const auto& log = w.errorLog();
    std::string got;
    for (const ErrorLogEntry& e : log) got += "\n  " + describe(e);
    FUZZ_CHECK(log.size() == want.size(), "error log has " + std::to_string(log.size()) + " entries:" + got);
    for (std::size_t i = 0; i < want.size(); ++i)
        FUZZ_CHECK(log[i].code == want[i].code && log[i].values == want[i].values, "error log differs:" + got);
}

std::string hex(ULONG v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(v));
    return buf;
}

ErrorLogEntry entry(NDIS_ERROR_CODE code, std::vector<ULONG> values = {}) {
    ErrorLogEntry e;
    e.code = code;
    e.values = std::move(values);
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kSceneBytes) return 0;
    Scene scene = readScene(data);
    std::string text = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Pcether1\\Parameters]\n";
    text.append(reinterpret_cast<const char*>(data + kSceneBytes), size - kSceneBytes);
    std::optional<Registry> registry;
    try {
        registry = Registry::parse(text, "fuzz.reg");
    } catch (const RegistryError&) {
        return 0;  // the parser has its own target
    }

    Pc pc;
    Wrapper::Binding binding(pc.wrapper);
    FUZZ_CHECK(pc.wrapper.loadDriver(DriverEntry) == NDIS_STATUS_SUCCESS, "DriverEntry failed");
    MiniportBlock& block = pc.wrapper.addAdapter(registry->adapters().at(0), scene.slot);

    Expected want = predictSettings(scene, readAnswers(pc.wrapper, block));

    // The card answers where the driver is told to look, unless the place is
    // taken by the PC's own devices or runs past the port space.
    bool cardThere = false;
    if (want.reachesHardware && want.ioBase + 32 <= 0x10000) {
        CardDescription d;
        d.ioBase = static_cast<std::uint16_t>(want.ioBase);
        d.irq = want.irq;
        pc.card = std::make_unique<Card>(pc.machine, d);
        if (scene.memoryFault) {
            // One cell stuck at 0x00 and one at 0xFF: no pattern passes both.
            pc.card->faults().ramFaults[kStuckCells] = {0xFF, 0x00};
            pc.card->faults().ramFaults[kStuckCells + 1] = {0xFF, 0xFF};
        }
        cardThere = pc.card->attached();
        if (!cardThere) pc.card.reset();
    }
    if (scene.failed) pc.wrapper.failCall(*scene.failed, scene.failedCall);

    Nanoseconds before = pc.machine.now();
    NDIS_STATUS status = pc.wrapper.initializeAdapter(block, scene.media);

    if (want.selectedMedium && status != NDIS_STATUS_UNSUPPORTED_MEDIA)
        FUZZ_CHECK(block.selectedMedium == *want.selectedMedium, "wrong medium selected");
    if (!want.reachesHardware) {
        FUZZ_CHECK(status == want.status, "Initialize returned " + hex(status) + ", expected " + hex(want.status));
        FUZZ_CHECK(pc.machine.now() == before, "the card was touched although the settings were refused");
        if (want.configurationError)
            expectLog(pc.wrapper, {entry(NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION, {want.configurationErrorValue})});
        else
            expectLog(pc.wrapper, {});
    } else if (want.ioBase + 32 > 0x10000 || scene.failed == WrapperOperation::RegisterIoPortRange) {
        FUZZ_CHECK(status == NDIS_STATUS_FAILURE, "Initialize did not fail without its port range");
        expectLog(pc.wrapper, {});
    } else if (cardThere && scene.memoryFault) {
        FUZZ_CHECK(status == NDIS_STATUS_FAILURE, "Initialize did not fail on bad card memory");
        expectLog(pc.wrapper, {entry(NDIS_ERROR_CODE_ADAPTER_NOT_FOUND)});
    } else if (cardThere && scene.failed == WrapperOperation::RegisterInterrupt) {
        FUZZ_CHECK(status == NDIS_STATUS_FAILURE, "Initialize did not fail without its interrupt");
        expectLog(pc.wrapper, {entry(NDIS_ERROR_CODE_INTERRUPT_CONNECT)});
    } else if (cardThere) {
        FUZZ_CHECK(status == NDIS_STATUS_SUCCESS,
                   "Initialize failed with " + hex(status) + " for a sound card where the settings put it");
        expectLog(pc.wrapper, {});
        auto* adapter = static_cast<Adapter*>(block.context);
        FUZZ_CHECK(adapter != nullptr && AdapterList == adapter, "the record is not the head of AdapterList");
        FUZZ_CHECK(adapter->IoBaseAddress == want.ioBase, "wrong I/O base in the record");
        FUZZ_CHECK(static_cast<std::uint8_t>(adapter->InterruptNumber) == want.irq, "wrong IRQ in the record");
        FUZZ_CHECK(adapter->MaxMulticastList == want.multicast, "wrong multicast list size in the record");
        FUZZ_CHECK(adapter->BusType == want.busType, "wrong bus type in the record");
        MacAddress station = want.stationAddress.value_or(pc.card->description().stationAddress);
        FUZZ_CHECK(std::memcmp(adapter->StationAddress, station.data(), 6) == 0, "wrong station address");
        FUZZ_CHECK(block.ports.size() == 1 && block.ports[0].first == want.ioBase && block.ports[0].count == 32,
                   "the port range held is not the configured one");
        FUZZ_CHECK(pc.wrapper.interruptRegistered(want.irq), "the configured interrupt is not registered");
        pc.wrapper.haltAdapter(block);
    }
    // Otherwise the configured ports belong to the PC's own devices: no
    // outcome is predicted, but the machine must still be left clean.
    if (status == NDIS_STATUS_SUCCESS && block.state == MiniportBlock::State::Running) pc.wrapper.haltAdapter(block);
    pcether::fuzz::checkMachineLeftClean(pc.wrapper);
    return 0;
}
