// The run report: what the machine held, what the driver registered, how each
// adapter came up and went down, what was left behind, and whether the
// scenario's expectations held. Everything in it is read from the machine,
// the wrapper or the driver's own data; it is printed as text or as JSON
// (schema in the README), the same data either way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver/platform/ndis.h"
#include "sim/card/card_description.h"
#include "sim/ndis/wrapper.h"
#include "sim/scenario/scenario.h"

namespace pcether::tools {

std::string statusName(NDIS_STATUS status);
std::string macText(const sim::MacAddress& a);

// Configuration that is ignored or contradictory, said rather than swallowed.
struct Warning {
    std::string adapter;  // empty for the machine as a whole
    std::string text;
};

struct CardState {
    std::uint16_t ioBase = 0;
    char connector = 'A';  // the one the interface chip has in use
    std::uint16_t eepromWord4 = 0;
    std::uint8_t cr = 0, tcr = 0, dcr = 0, rcr = 0, imr = 0;
    std::uint8_t pstart = 0, pstop = 0, bnry = 0, curr = 0;
    sim::MacAddress par{};
};

struct AdapterReport {
    std::string name;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    sim::Nanoseconds initializedAt = 0;
    std::vector<sim::PortRegistration> ports;
    int irq = -1;
    bool latched = false;
    unsigned mediumIndex = 0;
    LONG mediaMode = 0;
    std::optional<CardState> card;  // the card the adapter reached, as Initialize left it
    // An Initialize that failed with nothing in the error log: which NDIS
    // call refused, or that none did.
    std::vector<sim::Refusal> refusals;
    bool failedSilently = false;
    std::optional<sim::Nanoseconds> haltedAt;
    bool resourcesReturned = false;
};

struct Expectation {
    std::string what;
    bool held = false;
    std::string detail;  // what was found instead, when it did not hold
};

struct RunReport {
    // The scenario.
    std::string scenarioFile;
    std::string description;
    std::string registryFile;  // empty: inline values
    std::uint64_t seed = 0;
    sim::BusType bus = sim::BusType::Isa;
    std::vector<sim::CardSetup> cards;
    std::vector<sim::McaSlot> slots;
    std::vector<std::string> faults;  // the cards' faults, and whether they are run
    std::vector<Warning> warnings;

    // The driver.
    NDIS_STATUS entryStatus = NDIS_STATUS_SUCCESS;
    bool miniportRegistered = false;
    unsigned ndisMajor = 0, ndisMinor = 0;
    std::vector<std::string> handlers, missingHandlers;

    std::vector<AdapterReport> adapters;
    bool noAdapterKey = false;

    double ranMilliseconds = 0;
    sim::Nanoseconds endTime = 0;

    // Traffic: described by the scenario, not yet carried by this build.
    std::size_t trafficItems = 0;

    std::vector<sim::ErrorLogEntry> errorLog;
    std::size_t allocationsLeft = 0;
    std::size_t bytesLeft = 0;
    std::vector<std::string> memoryFaults;
    std::vector<std::string> verifierFaults;

    std::string traceFile;
    std::uint64_t traceRecords = 0;
    std::string captureFile;
    std::uint64_t captureFrames = 0;

    std::vector<Expectation> expectations;
    bool passed = false;

    std::string text() const;
    std::string json() const;
};

// Warnings about the scenario's machine and registry that need no run.
std::vector<Warning> configurationWarnings(const sim::Scenario& scenario);

}  // namespace pcether::tools
