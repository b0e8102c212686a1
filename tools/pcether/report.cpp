#include "tools/pcether/report.h"

#include <fmt/format.h>

namespace pcether::tools {
namespace {

std::string mac(const std::array<std::uint8_t, 6>& a) {
    return fmt::format("{:02X}-{:02X}-{:02X}-{:02X}-{:02X}-{:02X}", a[0], a[1], a[2], a[3], a[4], a[5]);
}

const char* mediumName(sim::MediumState s) {
    switch (s) {
    case sim::MediumState::Sound: return "sound";
    case sim::MediumState::Faulty: return "faulty";
    case sim::MediumState::None: return "none";
    case sim::MediumState::Noisy: return "noisy";
    }
    return "?";
}

const char* connectorName(sim::Connector c) { return c == sim::Connector::A ? "A" : "B"; }

std::string registerValue(const char* name, std::uint8_t value) {
    std::string bits = sim::TraceDecoder::bitNames(name, value);
    return fmt::format("{} 0x{:02X}{}", name, value, bits.empty() || bits == "[]" ? "" : " " + bits);
}

}  // namespace

std::string statusName(NDIS_STATUS status) {
    struct Name {
        NDIS_STATUS status;
        const char* name;
    };
    static const Name names[] = {
        {NDIS_STATUS_SUCCESS, "success"},
        {NDIS_STATUS_PENDING, "pending"},
        {NDIS_STATUS_FAILURE, "failure"},
        {NDIS_STATUS_RESOURCES, "resources"},
        {NDIS_STATUS_NOT_SUPPORTED, "not supported"},
        {NDIS_STATUS_ADAPTER_NOT_FOUND, "adapter not found"},
        {NDIS_STATUS_UNSUPPORTED_MEDIA, "unsupported media"},
        {NDIS_STATUS_BAD_VERSION, "bad version"},
        {NDIS_STATUS_BAD_CHARACTERISTICS, "bad characteristics"},
        {NDIS_STATUS_RESOURCE_CONFLICT, "resource conflict"},
    };
    for (const Name& n : names) {
        if (n.status == status) return fmt::format("0x{:08X} ({})", static_cast<ULONG>(status), n.name);
    }
    return fmt::format("0x{:08X}", static_cast<ULONG>(status));
}

Report::Report(std::FILE* out, sim::Machine& machine, sim::Wrapper& wrapper)
    : out_(out), machine_(machine), wrapper_(wrapper) {}

void Report::line(const std::string& text) { std::fprintf(out_, "%s\n", text.c_str()); }

std::string Report::now() const { return fmt::format("{:.3f} ms", static_cast<double>(machine_.now()) / 1e6); }

void Report::machine(const sim::MachineDescription& d, const std::string& path) {
    line(fmt::format("machine: {}, {} bus, seed {}, {} card{}", path, d.bus == sim::BusType::Mca ? "Micro Channel" : "ISA",
                     d.seed, d.cards.size(), d.cards.size() == 1 ? "" : "s"));
    for (std::size_t i = 0; i < d.cards.size(); ++i) {
        const sim::CardDescription& c = d.cards[i];
        line(fmt::format("  card {}: ports 0x{:03X}-0x{:03X}, IRQ {}, station PROM {}, connector A {}, connector B {}, "
                         "EEPROM word 4 = 0x{:04X}",
                         i + 1, c.ioBase, c.ioBase + 31, c.irq, mac(c.stationAddress), mediumName(c.connectorA),
                         mediumName(c.connectorB), c.eeprom[4]));
    }
    for (const sim::McaSlot& s : d.mcaSlots) {
        line(fmt::format("  slot {}: adapter id 0x{:04X}, POS data 0x{:02X} 0x{:02X} 0x{:02X} 0x{:02X}", s.slot,
                         s.pos.AdapterId, s.pos.PosData1, s.pos.PosData2, s.pos.PosData3, s.pos.PosData4));
    }
}

void Report::driverLoaded(NDIS_STATUS entryStatus) {
    line(fmt::format("driver: DriverEntry returned {}; {}", statusName(entryStatus),
                     wrapper_.miniportRegistered() ? "miniport registered" : "no miniport registered"));
    if (!wrapper_.miniportRegistered()) return;
    const NDIS_MINIPORT_CHARACTERISTICS& t = wrapper_.characteristics();
    struct Handler {
        const char* name;
        bool present;
    } handlers[] = {
        {"CheckForHang", t.CheckForHangHandler != nullptr}, {"DisableInterrupt", t.DisableInterruptHandler != nullptr},
        {"EnableInterrupt", t.EnableInterruptHandler != nullptr}, {"Halt", t.HaltHandler != nullptr},
        {"HandleInterrupt", t.HandleInterruptHandler != nullptr}, {"Initialize", t.InitializeHandler != nullptr},
        {"ISR", t.ISRHandler != nullptr}, {"QueryInformation", t.QueryInformationHandler != nullptr},
        {"Reconfigure", t.ReconfigureHandler != nullptr}, {"Reset", t.ResetHandler != nullptr},
        {"Send", t.SendHandler != nullptr}, {"SetInformation", t.SetInformationHandler != nullptr},
        {"TransferData", t.TransferDataHandler != nullptr},
    };
    std::string present, absent;
    for (const Handler& h : handlers) {
        std::string& list = h.present ? present : absent;
        list += (list.empty() ? "" : ", ") + std::string(h.name);
    }
    line(fmt::format("  NDIS {}.{} handlers: {}", t.MajorNdisVersion, t.MinorNdisVersion, present));
    if (!absent.empty()) line(fmt::format("  no handler for: {}", absent));
}

void Report::adapterInitialized(const sim::MiniportBlock& block, NDIS_STATUS status, LONG mediaMode,
                                const sim::Card* card) {
    line(fmt::format("adapter {}: Initialize returned {} at {}", block.name(), statusName(status), now()));
    if (status == NDIS_STATUS_SUCCESS) {
        std::string ports;
        for (const sim::PortRegistration& p : block.ports) {
            ports += fmt::format("{}0x{:03X}-0x{:03X}", ports.empty() ? "" : ", ", p.first, p.first + p.count - 1);
        }
        line(fmt::format("  registered: ports {}, IRQ {}{}, medium index {}", ports.empty() ? "none" : ports,
                         block.irq, block.interruptMode == NdisInterruptLatched ? " (latched)" : "",
                         block.selectedMedium));
    }
    line(fmt::format("  media selection: MediaMode {}{}", mediaMode,
                     mediaMode == 0 ? " (connector A)" : mediaMode == 1 ? " (connector B)" : ""));
    if (!card) return;
    const sim::ControllerRegisters& r = card->controller().registers();
    line(fmt::format("  card at 0x{:03X}: on connector {}, EEPROM word 4 = 0x{:04X}", card->description().ioBase,
                     connectorName(const_cast<sim::Card*>(card)->chip().activeConnector()),
                     const_cast<sim::Card*>(card)->chip().eeprom().word(4)));
    line(fmt::format("  controller: {}, {}, {}, {}, {}", registerValue("CR", r.cr), registerValue("TCR", r.tcr),
                     registerValue("DCR", r.dcr), registerValue("RCR", r.rcr), registerValue("IMR", r.imr)));
    line(fmt::format("  receive ring: PSTART 0x{:02X}, PSTOP 0x{:02X}, BNRY 0x{:02X}, CURR 0x{:02X}", r.pstart, r.pstop,
                     r.bnry, r.curr));
    line(fmt::format("  station address (PAR0-PAR5): {}", mac(r.par)));
}

void Report::ran(double milliseconds) { line(fmt::format("ran {} ms of virtual time, now {}", milliseconds, now())); }

void Report::adapterHalted(const sim::MiniportBlock& block) {
    line(fmt::format("adapter {}: halted at {}; {}", block.name(), now(),
                     block.ports.empty() && block.irq < 0 ? "ports and interrupt given back"
                                                          : "resources still registered"));
}

void Report::errorLog() {
    const auto& log = wrapper_.errorLog();
    if (log.empty()) {
        line("error log: empty");
        return;
    }
    line(fmt::format("error log: {} entr{}", log.size(), log.size() == 1 ? "y" : "ies"));
    for (const sim::ErrorLogEntry& e : log) line("  " + sim::describe(e));
}

bool Report::leftovers() {
    bool clean = true;
    if (wrapper_.allocations().empty()) {
        line("memory: nothing left allocated");
    } else {
        clean = false;
        line(fmt::format("memory: {} allocation(s), {} bytes left allocated", wrapper_.allocations().size(),
                         wrapper_.bytesAllocated()));
    }
    for (const std::string& f : wrapper_.memoryFaults()) {
        clean = false;
        line("memory fault: " + f);
    }
    for (const std::string& f : wrapper_.verifierFaults()) {
        clean = false;
        line("verifier: " + f);
    }
    return clean;
}

}  // namespace pcether::tools
