// The card's interface chip: the station address at port offsets 14-19, the
// status port at 1D (connector in use and the transceivers' fault signals)
// and the EEPROM port at 1E, through which the host bit-bangs the
// configuration EEPROM and asks the chip to reload its configuration from it.
//
// The chip takes its configuration from the EEPROM at power-up and at the end
// of every reload: word 4 bits 2..1 = 00 selects connector B, anything else
// connector A.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "sim/card/card_description.h"
#include "sim/card/eeprom.h"
#include "sim/card/fault_plan.h"
#include "sim/machine/machine.h"

namespace pcether::sim {

// Port offsets from the card's base, and their bits.
namespace chip {
constexpr unsigned kStationAddress = 0x14;  // 14..19, one byte each
constexpr unsigned kStationAddressLength = 6;
constexpr unsigned kStatus = 0x1D;
constexpr unsigned kEepromPort = 0x1E;

constexpr std::uint8_t kStatusConnectorA = 0x80;
constexpr std::uint8_t kStatusFaultA = 0x20;
constexpr std::uint8_t kStatusFaultB = 0x10;

// EEPROM port, written.
constexpr std::uint8_t kEepromEnable = 0x01;
constexpr std::uint8_t kEepromDi = 0x02;
constexpr std::uint8_t kEepromSk = 0x04;
constexpr std::uint8_t kEepromCs = 0x08;
constexpr std::uint8_t kEepromReload = 0x20;
// EEPROM port, read.
constexpr std::uint8_t kEepromDo = 0x01;
constexpr std::uint8_t kEepromReloading = 0x40;
constexpr std::uint8_t kEepromPacing = 0x80;

// Configuration word 4, bits 2..1.
constexpr unsigned kConfigWord = 4;
constexpr std::uint16_t kConfigConnectorMask = 0x0006;
constexpr std::uint16_t kConfigConnectorB = 0x0000;
}  // namespace chip

// What the chip saw of media selection, in order: runs of status-port reads
// on one connector (with how many showed its fault bit), changes of
// configuration word 4 as the EEPROM's program cycles made them, and
// reloads.
struct MediaLogEntry {
    enum class Kind : std::uint8_t { StatusReads, ConfigWordChanged, Reload };
    Kind kind = Kind::StatusReads;
    Nanoseconds time = 0;  // first read of the run; when the change was seen; when the reload ended
    Connector connector = Connector::A;  // in use (after the reload)
    Connector before = Connector::A;     // Reload: in use before it
    std::uint16_t word = 0;              // ConfigWordChanged: the new value; Reload: the value taken
    std::uint32_t reads = 0;             // StatusReads
    std::uint32_t faultReads = 0;        // StatusReads: with the connector's fault bit set
};

class InterfaceChip {
public:
    // Entries kept in the media log; later ones are only counted.
    static constexpr std::size_t kMediaLogLength = 64;

    InterfaceChip(Machine& machine, const CardDescription& description, FaultPlan& faults);
    ~InterfaceChip();
    InterfaceChip(const InterfaceChip&) = delete;
    InterfaceChip& operator=(const InterfaceChip&) = delete;

    // Card port offsets 14..19, 1D and 1E; any other offset reads FF and
    // ignores writes.
    std::uint8_t read(unsigned offset);
    void write(unsigned offset, std::uint8_t value);

    Connector activeConnector() const { return connector_; }
    MediumState medium(Connector c) const { return c == Connector::A ? mediumA_ : mediumB_; }
    void setMedium(Connector c, MediumState state) { (c == Connector::A ? mediumA_ : mediumB_) = state; }

    Eeprom& eeprom() { return eeprom_; }
    const Eeprom& eeprom() const { return eeprom_; }
    bool reloading() const { return reloadEvent_.has_value(); }

    // Statistics for tests: reloads completed, and how many of them moved the
    // card to the other connector.
    int reloadCount() const { return reloadCount_; }
    int connectorChanges() const { return connectorChanges_; }
    // The media log. A status read extends the last entry when the chip's
    // previous access was a status read on the same connector, so a run of
    // samples is one entry.
    const std::vector<MediaLogEntry>& mediaLog() const { return mediaLog_; }
    std::size_t mediaLogDropped() const { return mediaLogDropped_; }

    // Test hooks. The fault bit of connector c for its next reads of the
    // status port while c is in use, one entry per read; sampling resumes
    // once they are used up.
    void scriptFaultSignal(Connector c, std::vector<bool> reads);
    // Holds the EEPROM port's pacing clock at one level (nullopt: free-running).
    void forcePacingLevel(std::optional<bool> level) { forcedPacing_ = level; }

private:
    std::uint8_t readStatus();
    std::uint8_t readEepromPort() const;
    void writeEepromPort(std::uint8_t value);
    bool pacingLevel() const;
    void takeConfiguration();
    void finishReload();
    void note(const std::string& text) const;
    void logStatusRead(Connector c, bool fault);
    void watchConfigWord();
    void log(const MediaLogEntry& entry);

    Machine& machine_;
    CardDescription description_;
    Eeprom eeprom_;
    MacAddress stationAddress_;
    MediumState mediumA_;
    MediumState mediumB_;
    Connector connector_ = Connector::A;

    std::optional<EventQueue::EventId> reloadEvent_;
    int reloadCount_ = 0;
    int connectorChanges_ = 0;

    std::vector<MediaLogEntry> mediaLog_;
    std::size_t mediaLogDropped_ = 0;
    std::uint16_t loggedWord_ = 0;  // word 4 as the log last saw it
    bool statusRun_ = false;        // the chip's last access was a status read

    std::deque<bool> scriptA_;
    std::deque<bool> scriptB_;
    std::optional<bool> forcedPacing_;
};

}  // namespace pcether::sim
