#include "sim/machine/trace.h"

#include <cstdio>

namespace pcether::sim {
namespace {

const char* const kPage0Write[16] = {"CR",    "PSTART", "PSTOP", "BNRY",  "TPSR", "TBCR0", "TBCR1", "ISR",
                                     "RSAR0", "RSAR1",  "RBCR0", "RBCR1", "RCR",  "TCR",   "DCR",   "IMR"};
const char* const kPage0Read[16] = {"CR",    "CLDA0", "CLDA1", "BNRY", "TSR",   "NCR",   "FIFO",  "ISR",
                                    "CRDA0", "CRDA1", "0x0A",  "0x0B", "RSR",   "CNTR0", "CNTR1", "CNTR2"};
const char* const kPage1[16] = {"CR",   "PAR0", "PAR1", "PAR2", "PAR3", "PAR4", "PAR5", "CURR",
                                "MAR0", "MAR1", "MAR2", "MAR3", "MAR4", "MAR5", "MAR6", "MAR7"};
const char* const kPage2Read[16] = {"CR",    "PSTART", "PSTOP", "RNPP", "TPSR", "LNPP", "ACU", "ACL",
                                    "P2_08", "P2_09",  "P2_0A", "P2_0B", "RCR", "TCR",  "DCR", "IMR"};

struct BitTable {
    const char* reg;
    const char* names[8];  // bit 0 first; null = reserved
};

const BitTable kBits[] = {
    {"CR", {"STP", "STA", "TXP", "RD0", "RD1", "RD2", "PS0", "PS1"}},
    {"ISR", {"PRX", "PTX", "RXE", "TXE", "OVW", "CNT", "RDC", "RST"}},
    {"IMR", {"PRX", "PTX", "RXE", "TXE", "OVW", "CNT", "RDC", nullptr}},
    {"DCR", {"WTS", "BOS", "LAS", "LS", "ARM", "FT0", "FT1", nullptr}},
    {"TCR", {"CRC", "LB0", "LB1", "ATD", "OFST", nullptr, nullptr, nullptr}},
    {"RCR", {"SEP", "AR", "AB", "AM", "PRO", "MON", nullptr, nullptr}},
    {"TSR", {"PTX", nullptr, "COL", "ABT", "CRS", "FU", "CDH", "OWC"}},
    {"RSR", {"PRX", "CRC", "FAE", "FO", "MPA", "PHY", "DIS", "DFR"}},
};

std::string hex(unsigned value, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*X", digits, value);
    return buf;
}

}  // namespace

void TraceDecoder::addCard(std::uint16_t ioBase) { pageOf_[ioBase] = 0; }

std::string TraceDecoder::registerName(std::uint16_t port, bool write) const {
    if (port == 0x21) return "PIC1_MASK";
    if (port == 0xA1) return "PIC2_MASK";
    for (const auto& [base, page] : pageOf_) {
        if (port < base || port >= base + 32) continue;
        unsigned offset = port - base;
        if (offset < 16) {
            switch (page) {
            case 0: return write ? kPage0Write[offset] : kPage0Read[offset];
            case 1: return kPage1[offset];
            case 2: return write ? std::string("P2W_") + hex(offset, 2) : kPage2Read[offset];
            default: return std::string("P3_") + hex(offset, 2);
            }
        }
        if (offset == 0x10) return "DATA";
        if (offset >= 0x14 && offset <= 0x19) return "CHIP_ADDR" + std::to_string(offset - 0x14);
        if (offset == 0x1D) return "CHIP_STATUS";
        if (offset == 0x1E) return "EEPROM";
        if (offset == 0x1F) return "RESET";
        return "CARD_" + hex(offset, 2);
    }
    return hex(port, 4);
}

std::string TraceDecoder::bitNames(const std::string& reg, std::uint8_t value) {
    for (const BitTable& t : kBits) {
        if (reg != t.reg) continue;
        std::string out = "[";
        for (int bit = 0; bit < 8; ++bit) {
            if (!((value >> bit) & 1)) continue;
            if (out.size() > 1) out += ' ';
            out += t.names[bit] ? t.names[bit] : "b" + std::to_string(bit);
        }
        return out.size() == 1 ? std::string() : out + "]";
    }
    return {};
}

std::string TraceDecoder::decode(const TraceRecord& r) {
    char time[32];
    std::snprintf(time, sizeof time, "%12.3f us  ", static_cast<double>(r.time) / 1000.0);
    std::string line = time;
    switch (r.kind) {
    case TraceKind::Stall:
        return line + "stall " + std::to_string(r.micros) + " us";
    case TraceKind::Note:
        return line + "-- " + r.text;
    case TraceKind::Read:
    case TraceKind::Write: break;
    }
    bool write = r.kind == TraceKind::Write;
    std::string reg = registerName(r.port, write);
    line += write ? "W " : "R ";
    char name[16];
    std::snprintf(name, sizeof name, "%-11s ", reg.c_str());
    line += name;
    line += hex(r.value, r.width == 2 ? 4 : 2);
    if (r.width == 1) {
        std::string bits = bitNames(reg, static_cast<std::uint8_t>(r.value));
        if (!bits.empty()) line += " " + bits;
    }
    if (r.path == AccessPath::Processor) line += write ? "  (out)" : "  (in)";
    // A write of CR selects the page that later accesses see.
    if (write && reg == "CR") {
        for (auto& [base, page] : pageOf_) {
            if (r.port == base) page = static_cast<std::uint8_t>((r.value >> 6) & 3);
        }
    }
    return line;
}

std::string TraceDecoder::decodeAll(const std::vector<TraceRecord>& records) {
    std::string out;
    for (const TraceRecord& r : records) {
        out += decode(r);
        out += '\n';
    }
    return out;
}

void TraceFileWriter::record(const TraceRecord& record) {
    std::string line = decoder_.decode(record);
    line += '\n';
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) ok_ = false;
    ++written_;
}

}  // namespace pcether::sim
