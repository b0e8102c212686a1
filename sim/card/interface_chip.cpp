/*
 * Maps port offsets onto the station address, a status port and the EEPROM's lines, and logs what
 * the host does around connector choice. The connector in use is set from the EEPROM at
 * construction and when a scheduled reload ends, so programming a new configuration word does
 * nothing to it until then. Each status read samples a fault signal for that connector, from a
 * queued script if there is one, otherwise by chance according to the medium. Port accesses also
 * maintain the state that lets the log join successive status reads into runs.
 */
#include "sim/card/interface_chip.h"

#include <cstdio>

namespace pcether::sim {
namespace {

const char* connectorName(Connector c) { return c == Connector::A ? "A" : "B"; }

}  // namespace

InterfaceChip::InterfaceChip(Machine& machine, const CardDescription& description, FaultPlan& faults)
    : machine_(machine),
      description_(description),
      eeprom_(machine, description.eeprom, description, faults),
      stationAddress_(description.chipStationAddress.value_or(description.stationAddress)),
      mediumA_(description.connectorA),
      mediumB_(description.connectorB) {
    takeConfiguration();  // power-up
    // Taking the starting value as already logged keeps it from appearing as a change at the first
    // port write.
    loggedWord_ = eeprom_.word(chip::kConfigWord);
}

InterfaceChip::~InterfaceChip() {
    // The reload callback captures this object and must not outlive it.
    if (reloadEvent_) machine_.events().cancel(*reloadEvent_);
}

std::uint8_t InterfaceChip::read(unsigned offset) {
    if (offset == chip::kStatus) return readStatus();
    // Any other access ends the run, even a read of an offset that returns 0xFF, so the next
    // status read opens a new log entry.
    statusRun_ = false;
    if (offset >= chip::kStationAddress && offset < chip::kStationAddress + chip::kStationAddressLength)
        return stationAddress_[offset - chip::kStationAddress];
    if (offset == chip::kEepromPort) return readEepromPort();
    return 0xFF;
}

void InterfaceChip::write(unsigned offset, std::uint8_t value) {
    statusRun_ = false;
    // The station address and status ports are read-only.
    if (offset == chip::kEepromPort) writeEepromPort(value);
}

void InterfaceChip::scriptFaultSignal(Connector c, std::vector<bool> reads) {
    auto& script = c == Connector::A ? scriptA_ : scriptB_;
    // A new script replaces whatever was left of the earlier one for that connector; an empty one
    // returns it to sampling at once.
    script.assign(reads.begin(), reads.end());
}

std::uint8_t InterfaceChip::readStatus() {
    // Only the transceiver of the connector in use reports; its fault line
    // flickers, so each read samples it afresh.
    Connector c = connector_;
    auto& script = c == Connector::A ? scriptA_ : scriptB_;
    bool fault;
    // A scripted read draws nothing from the machine's random source.
    if (!script.empty()) {
        fault = script.front();
        script.pop_front();
    } else {
        // Noise on a cable leaves the link pulses and the termination as they
        // are: the transceiver signals a fault only for a dead or open cable.
        MediumState m = medium(c);
        bool dead = m == MediumState::Faulty || m == MediumState::None;
        double p = dead ? description_.faultSignalWhenFaulty : description_.faultSignalWhenSound;
        fault = machine_.random().chance(p);
    }
    logStatusRead(c, fault);
    std::uint8_t status = c == Connector::A ? chip::kStatusConnectorA : 0;
    // A fault on connector A reads 0xA0 and one on B reads 0x10; without a fault they read 0x80
    // and 0.
    if (fault) status |= c == Connector::A ? chip::kStatusFaultA : chip::kStatusFaultB;
    return status;
}

std::uint8_t InterfaceChip::readEepromPort() const {
    std::uint8_t value = 0;
    if (eeprom_.dataOut()) value |= chip::kEepromDo;
    if (reloading()) value |= chip::kEepromReloading;
    if (pacingLevel()) value |= chip::kEepromPacing;
    return value;
}

void InterfaceChip::writeEepromPort(std::uint8_t value) {
    // A program cycle ends on its own clock; the next write to the port is
    // the first the chip can have seen of it.
    watchConfigWord();
    // With the enable bit set, the reload bit is ignored: 0x29 just raises CS, while 0x20 lowers
    // the lines and asks for a reload.
    if (value & chip::kEepromEnable) {
        eeprom_.setLines(value & chip::kEepromCs, value & chip::kEepromSk, value & chip::kEepromDi);
        return;
    }
    // Lines not enabled are driven low, which deselects the part.
    eeprom_.setLines(false, false, false);
    // A request made during a reload is dropped, neither queued nor allowed to move the end time.
    if ((value & chip::kEepromReload) && !reloading()) {
        note("reload started");
        reloadEvent_ = machine_.events().schedule(machine_.now() + description_.reloadTime, [this] { finishReload(); });
    }
}

bool InterfaceChip::pacingLevel() const {
    if (forcedPacing_) return *forcedPacing_;
    Nanoseconds half = description_.eepromPacingHalfPeriod;
    if (half == 0) return false;
    // The level follows from the clock alone: with a half period of 100, time 250 gives 2 and so
    // low, time 350 gives 3 and so high. The zero check above also guards this division.
    return (machine_.now() / half) & 1;
}

void InterfaceChip::takeConfiguration() {
    std::uint16_t word = eeprom_.word(chip::kConfigWord);
    // Only bits 2..1 matter: 0x0001 selects B, while an erased word, 0xFFFF, selects A.
    connector_ = (word & chip::kConfigConnectorMask) == chip::kConfigConnectorB ? Connector::B : Connector::A;
}

void InterfaceChip::finishReload() {
    reloadEvent_.reset();
    Connector before = connector_;
    // Done before the configuration is taken, so a change not yet logged comes ahead of the reload
    // entry and names the connector that was in use until now.
    watchConfigWord();
    takeConfiguration();
    ++reloadCount_;
    MediaLogEntry entry;
    entry.kind = MediaLogEntry::Kind::Reload;
    entry.time = machine_.now();
    entry.connector = connector_;
    entry.before = before;
    entry.word = eeprom_.word(chip::kConfigWord);
    log(entry);
    if (connector_ != before) {
        ++connectorChanges_;
        note(std::string("reload done, connector ") + connectorName(before) + " -> " + connectorName(connector_));
    } else {
        note(std::string("reload done, connector ") + connectorName(connector_));
    }
}

void InterfaceChip::logStatusRead(Connector c, bool fault) {
    bool run = statusRun_;
    statusRun_ = true;
    if (run && !mediaLog_.empty()) {
        MediaLogEntry& last = mediaLog_.back();
        // A reload can add its entry between two status reads without ending the run, so the last
        // entry's kind and connector need checking too; if either differs, a new entry is started.
        if (last.kind == MediaLogEntry::Kind::StatusReads && last.connector == c) {
            ++last.reads;
            last.faultReads += fault ? 1 : 0;
            return;
        }
    }
    MediaLogEntry entry;
    entry.time = machine_.now();
    entry.connector = c;
    entry.reads = 1;
    entry.faultReads = fault ? 1 : 0;
    log(entry);
}

void InterfaceChip::watchConfigWord() {
    std::uint16_t word = eeprom_.word(chip::kConfigWord);
    // Programming word 4 with the value it already holds therefore logs nothing.
    if (word == loggedWord_) return;
    loggedWord_ = word;
    MediaLogEntry entry;
    entry.kind = MediaLogEntry::Kind::ConfigWordChanged;
    entry.time = machine_.now();
    entry.connector = connector_;
    entry.word = word;
    log(entry);
}

void InterfaceChip::log(const MediaLogEntry& entry) {
    // Once the log is full the newest entries are the ones given up, which bounds its memory and
    // keeps the earliest history.
    if (mediaLog_.size() < kMediaLogLength) mediaLog_.push_back(entry);
    else ++mediaLogDropped_;
}

void InterfaceChip::note(const std::string& text) const {
    if (!machine_.trace().enabled()) return;
    char prefix[24];
    std::snprintf(prefix, sizeof prefix, "card@0x%X: ", description_.ioBase);
    machine_.note(prefix + text);
}

}  // namespace pcether::sim
