/*
 * Turns trace records into lines of text and streams them to a file. Register names depend on a
 * page kept for each card, which decode() updates as it goes, so records must be decoded in the
 * order they were made. The writer folds the EEPROM port's accesses into whole commands with
 * followEeprom(), which also keeps state for each card. For that reason the time and card filter
 * is applied last, once a record has had its effect on both.
 */
#include "sim/machine/trace.h"

#include <cstdio>

namespace pcether::sim {
namespace {

// Indexed by the offset from the card's base. Page 0 needs separate tables because the same offset
// reaches different registers on a read and on a write: 0x0C is RCR written but RSR read.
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

// Matched by the name registerName() returns, not by offset, so DCR written on page 0 and read on
// page 2 share an entry. A register without an entry prints only its value.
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

// The interface chip's EEPROM port: what the driver drives and reads back.
constexpr unsigned kEepromOffset = 0x1E;
constexpr std::uint8_t kEepromDi = 0x02, kEepromSk = 0x04, kEepromCs = 0x08, kEepromReload = 0x20, kEepromDo = 0x01;

void TraceDecoder::addCard(std::uint16_t ioBase, int irq) {
    // A card starts on page 0, and adding its base again puts it back there. A negative IRQ leaves
    // the card out of the IRQ lookup; if two cards give the same IRQ, the later one takes it.
    pageOf_[ioBase] = 0;
    if (irq >= 0) cardOfIrq_[irq] = ioBase;
}

std::string TraceDecoder::cardName(std::uint16_t ioBase) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "card@0x%X", ioBase);
    return buf;
}

std::optional<std::uint16_t> TraceDecoder::cardAt(std::uint16_t port) const {
    for (const auto& [base, page] : pageOf_) {
        // A card spans 32 ports: base 0x300 covers 0x300 to 0x31F.
        if (port >= base && port < base + 32) return base;
    }
    return std::nullopt;
}

std::optional<std::uint16_t> TraceDecoder::cardOf(const TraceRecord& r) const {
    switch (r.kind) {
    case TraceKind::Read:
    case TraceKind::Write: return cardAt(r.port);
    case TraceKind::Stall:
    case TraceKind::Medium: return std::nullopt;
    case TraceKind::Note:
    case TraceKind::Interrupt: {
        // Request and Delivery records are matched by IRQ first. Line and Status records, and any
        // IRQ no card was added for, fall through to the card name in the text.
        if (r.kind == TraceKind::Interrupt && static_cast<InterruptPhase>(r.width) != InterruptPhase::Line &&
            static_cast<InterruptPhase>(r.width) != InterruptPhase::Status) {
            auto it = cardOfIrq_.find(r.port);
            if (it != cardOfIrq_.end()) return it->second;
        }
        unsigned base = 0;
        // The text must begin with the card's name, but what follows it is ignored, so a note such
        // as "card@0x300: ..." matches. A base that was never added gives no card.
        if (std::sscanf(r.text.c_str(), "card@0x%X", &base) == 1 && pageOf_.count(static_cast<std::uint16_t>(base)))
            return static_cast<std::uint16_t>(base);
        return std::nullopt;
    }
    case TraceKind::Handler:
    case TraceKind::Event:
        if (pageOf_.count(r.port)) return r.port;
        return std::nullopt;
    }
    return std::nullopt;
}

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
            // Lists the set bits from bit 0 up: 0x22 in CR gives "[STA RD2]", and a reserved bit
            // prints as its number, such as "b7". With no bit set the result is empty, not "[]".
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
    // Nanoseconds become microseconds with three decimals, so nothing is rounded off at ordinary
    // run lengths: 1234567 prints as 1234.567, right-aligned to keep the columns.
    std::snprintf(time, sizeof time, "%12.3f us  ", static_cast<double>(r.time) / 1000.0);
    std::string line = time;
    switch (r.kind) {
    case TraceKind::Stall:
        return line + "stall " + std::to_string(r.micros) + " us";
    case TraceKind::Note:
        return line + "-- " + r.text;
    case TraceKind::Interrupt:
        switch (static_cast<InterruptPhase>(r.width)) {
        case InterruptPhase::Line:
            return line + "IRQ " + std::to_string(r.port) + " line " + (r.value ? "high" : "low") + " (" + r.text + ")";
        case InterruptPhase::Request: return line + "IRQ " + std::to_string(r.port) + " requested at the 8259";
        case InterruptPhase::Delivery: return line + "IRQ " + std::to_string(r.port) + " delivered";
        // Empty, without even the time, which TraceFileWriter::record() takes as nothing to write.
        case InterruptPhase::Status: return {};
        }
        return line;
    case TraceKind::Handler:
        return line + (static_cast<HandlerPhase>(r.width) == HandlerPhase::Enter ? "> " : "< ") + r.text;
    case TraceKind::Event:
        return line + "* " + r.text;
    case TraceKind::Medium: {
        line += "~ " + r.text + " ";
        switch (static_cast<MediumActivity>(r.value)) {
        case MediumActivity::Idle: return line + "idle";
        case MediumActivity::Frame: return line + "frame, " + std::to_string(r.micros) + " bytes";
        case MediumActivity::Collision: return line + "collision";
        }
        return line;
    }
    case TraceKind::Read:
    case TraceKind::Write: break;
    }
    bool write = r.kind == TraceKind::Write;
    if (severalCards()) {
        char card[16];
        auto base = cardAt(r.port);
        // The longest name, "card@0xFFFF", is 11 characters, so this column keeps its width; a
        // port outside the cards leaves it blank.
        std::snprintf(card, sizeof card, "%-11s ", base ? cardName(*base).c_str() : "");
        line += card;
    }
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
        // The page is the top two bits of the value: 0x62 selects page 1. Only the card whose base
        // was written changes, so each card keeps its own page.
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

TraceFileWriter::TraceFileWriter(std::FILE* file, TraceDecoder decoder, TraceFileOptions options)
    : file_(file), decoder_(std::move(decoder)), options_(options) {}

bool TraceFileWriter::wanted(const TraceRecord& r) const {
    if (r.time < options_.from || r.time >= options_.to) return false;
    // With a card chosen, records that belong to no card, such as stalls, are dropped too, since
    // an empty result never equals the chosen base.
    return !options_.card || decoder_.cardOf(r) == options_.card;
}

void TraceFileWriter::write(std::string line) {
    line += '\n';
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) ok_ = false;
    ++written_;
}

void TraceFileWriter::record(const TraceRecord& record) {
    // Every access goes through the decoder and the EEPROM's decoding, also
    // those left out, so that what is written reads as in a whole trace.
    if (!options_.rawEeprom && (record.kind == TraceKind::Read || record.kind == TraceKind::Write)) {
        auto base = decoder_.cardAt(record.port);
        if (base && record.port - *base == kEepromOffset) {
            std::string command;
            // True with an empty command means the access was one step of the bit-banging and is
            // swallowed. False, for a reload, lets the access fall through and print as an
            // ordinary line.
            if (followEeprom(record, *base, command)) {
                if (!command.empty()) {
                    TraceRecord r = record;
                    r.kind = TraceKind::Note;  // for the filter: this card's line
                    r.text = TraceDecoder::cardName(*base);
                    if (wanted(r)) {
                        std::string line = decoder_.decode(r);
                        // A note decodes to the time, "-- " and the text, so cutting the text's
                        // length plus 3 leaves the time: 13 characters for "card@0x300".
                        line.resize(line.size() - r.text.size() - 3);  // the time alone
                        if (decoder_.severalCards()) line += r.text + " ";
                        write(line + command);
                    }
                }
                return;
            }
        }
    }
    std::string line = decoder_.decode(record);
    if (!line.empty() && wanted(record)) write(std::move(line));
}

// Runs one state machine per card. Writes clock bits in on rising edges of SK while CS is high,
// reads collect the bits the EEPROM puts out, and the fall of CS turns what was gathered into text
// and resets the state.
bool TraceFileWriter::followEeprom(const TraceRecord& r, std::uint16_t base, std::string& line) {
    using Phase = EepromCommand::Phase;
    EepromCommand& c = eeprom_[base];
    if (r.kind == TraceKind::Read) {
        if (!c.cs) return true;  // the chip's pacing and reload bits, polled between commands
        // A bit counts once per clock, however often the port is read. The edge that takes in the
        // last command bit only switches the phase, so a read before the next edge adds nothing to
        // the data.
        if (c.phase == Phase::Output && c.bitDue) {
            c.data = static_cast<std::uint16_t>((c.data << 1) | (r.value & kEepromDo));
            c.bitDue = false;
            if (++c.dataBits == 16) c.phase = Phase::Done;
        }
        return true;
    }
    const bool cs = r.value & kEepromCs, sk = r.value & kEepromSk, di = r.value & kEepromDi;
    const bool wasSelected = c.cs;
    // Compares with the SK of the previous write, so it must be worked out before c.sk is updated.
    // Clocks while CS is low are not counted.
    const bool rose = cs && !c.sk && sk;
    c.cs = cs;
    c.sk = sk;
    if (wasSelected && !cs) {
        char text[64];
        const unsigned word = c.address;
        switch (c.phase) {
        // CS fell before any start bit: the text stays empty and the caller writes no line.
        case Phase::AwaitStart: text[0] = 0; break;
        case Phase::Command: std::snprintf(text, sizeof text, "EEPROM command cut short after %u bits", c.bits); break;
        case Phase::Data:
        case Phase::Output:
        case Phase::Done:
            // Only READ and WRITE carry data, so only they can be cut short here. Opcode 0 has no
            // word address: the top two address bits choose the command, so 0xC0 is EWEN and 0x00
            // is EWDS.
            if (c.opcode == 0b10 && c.phase == Phase::Done)
                std::snprintf(text, sizeof text, "EEPROM READ word %u = 0x%04X", word, c.data);
            else if (c.opcode == 0b10)
                std::snprintf(text, sizeof text, "EEPROM READ word %u cut short after %u bits", word, c.dataBits);
            else if (c.opcode == 0b01 && c.phase == Phase::Done)
                std::snprintf(text, sizeof text, "EEPROM WRITE word %u = 0x%04X", word, c.data);
            else if (c.opcode == 0b01)
                std::snprintf(text, sizeof text, "EEPROM WRITE word %u cut short after %u bits", word, c.dataBits);
            else if (c.opcode == 0b11)
                std::snprintf(text, sizeof text, "EEPROM ERASE word %u", word);
            else if ((c.address >> 6) == 0b11)
                std::snprintf(text, sizeof text, "EEPROM EWEN (write enable)");
            else if ((c.address >> 6) == 0b00)
                std::snprintf(text, sizeof text, "EEPROM EWDS (write disable)");
            else
                std::snprintf(text, sizeof text, "EEPROM command 0x%03X", (c.opcode << 8) | c.address);
            break;
        }
        line = text;
        c = EepromCommand{};
        return true;
    }
    // Only a reload is shown as it was written: it is no EEPROM command.
    if (!rose) return !(r.value & kEepromReload);
    switch (c.phase) {
    case Phase::AwaitStart:
        // Clocks with DI low before the start bit are skipped, and the start bit itself is not
        // shifted in.
        if (di) c.phase = Phase::Command;
        break;
    case Phase::Command:
        c.shift = (c.shift << 1) | di;
        // Two opcode bits and eight address bits, highest first. READ of word 4 arrives as 10
        // 00000100, so shift is 0x204, the opcode 2 and the address 4.
        if (++c.bits == 10) {
            c.opcode = (c.shift >> 8) & 3;
            c.address = c.shift & 0xFF;
            // READ waits for bits from the EEPROM and WRITE for bits from the driver; the other
            // opcodes are complete with their address.
            c.phase = c.opcode == 0b10 ? Phase::Output : c.opcode == 0b01 ? Phase::Data : Phase::Done;
        }
        break;
    case Phase::Data:
        c.data = static_cast<std::uint16_t>((c.data << 1) | di);
        // Once 16 bits are in, further clocks are ignored until CS falls.
        if (++c.dataBits == 16) c.phase = Phase::Done;
        break;
    // The edge carries no value of its own; the next read supplies it. Two edges with no read
    // between them therefore add only one bit.
    case Phase::Output: c.bitDue = true; break;
    case Phase::Done: break;
    }
    return true;
}

}  // namespace pcether::sim
