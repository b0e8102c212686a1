// The run report: what the machine held, what the driver registered, how each
// adapter came up and went down, what was left behind, and whether the
// scenario's expectations held. Everything in it is read from the machine,
// the wrapper or the driver's own data; it is printed as text or as JSON
// (schema in the README), the same data either way.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver/platform/ndis.h"
#include "sim/card/card_description.h"
#include "sim/ndis/wrapper.h"
#include "sim/net/tap_bridge.h"
#include "sim/protocols/http_server.h"
#include "sim/protocols/lwip_station.h"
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

// One of the driver's statistics, read through QueryInformation at the end
// of the run (nullopt when the driver refused it).
struct OidCounter {
    std::string name;  // in English: "frames sent"
    std::string oid;   // "OID_GEN_XMIT_OK"
    std::optional<std::uint64_t> value;
    bool neverCounted = false;  // the driver answers it but never counts it
};

// One receive-ring overflow, from the card's record of what reached it: the
// receiver locked at `at`, missed frames until the driver's recovery started
// it again at `restartedAt`, and stored its first frame after that at
// `resumedAt`.
struct OverflowReport {
    sim::Nanoseconds at = 0;
    std::uint64_t framesMissed = 0;
    std::optional<sim::Nanoseconds> restartedAt;
    std::optional<sim::Nanoseconds> resumedAt;
};

// One step of media selection as the card saw it: a run of status-port reads
// on one connector, a rewrite of EEPROM word 4, a reload of the chip's
// configuration, or self-test frames heard back in loopback.
struct MediaStep {
    enum class Kind { StatusReads, Rewrite, Reload, SelfTest };
    Kind kind = Kind::StatusReads;
    sim::Nanoseconds time = 0;
    char connector = 'A';  // in use (after a reload)
    char before = 'A';     // Reload: in use before it
    std::uint16_t from = 0, to = 0;    // Rewrite: word 4 before and after; Reload: `to` is the word taken
    // StatusReads: reads, and those with the connector's fault bit set.
    // SelfTest: frames sent, those heard back, and those heard back intact;
    // frames that never left the card, and the TSR the last of them ended with.
    std::uint32_t count = 0, back = 0, hits = 0;
    std::uint32_t notSent = 0;
    std::uint8_t notSentTsr = 0;
};

// Why the card is on its connector: what the interface chip and the
// controller saw while the adapter initialized.
struct MediaReport {
    char powerUp = 'A';
    char connector = 'A';  // in use when Initialize returned
    std::vector<MediaStep> steps;
    std::size_t dropped = 0;  // chip log entries not kept
    std::string text() const;
};

// Frames on the wire both ways, as the segment and the card saw them.
struct WireReport {
    std::uint64_t framesSent = 0, bytesSent = 0;  // on the segment from the card's address
    std::uint64_t arrived = 0;                    // frames that reached the card from its cable
    std::uint64_t stored = 0, filtered = 0, missed = 0, errors = 0, runts = 0, unseen = 0;
    std::uint64_t indicated = 0;  // receive indications the driver made
    std::uint64_t transfers = 0;  // TransferData calls protocols made
    std::uint64_t bytesTransferred = 0;  // by those calls
    std::uint64_t sends = 0;      // packets handed to the Send handler
    // How those packets came back: completed by the driver with success or
    // with another status, and by the wrapper (aborted) after Halt.
    std::uint64_t sentOk = 0, sentFailed = 0, abortedAtHalt = 0;
    // Frames that reached the card from the counters' reading to the end of
    // its Halt, not in `arrived`.
    std::uint64_t arrivedDuringHalt = 0;
    // The card's tally counters (alignment, CRC, missed) as they stood at the
    // end: what the driver had not read yet.
    std::array<std::uint8_t, 3> unreadTallies{};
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

    // Media selection: the connector the card powered up on, and what the
    // cables were, so the choice reads with its reason.
    char powerUpConnector = 'A';
    std::string connectorReason;
    std::optional<MediaReport> media;
    // The traffic, when the run carried it.
    std::vector<OidCounter> counters;
    std::optional<WireReport> wire;
    std::vector<OverflowReport> overflows;  // the first ones, in order
    std::uint64_t overflowCount = 0, overflowsRecovered = 0;  // all of them
};

// The first access a driver handler made to a card's ports after the card
// was pulled.
struct FirstTouch {
    std::string adapter;
    std::string handler;  // "ISR", "Initialize", ...
    sim::Nanoseconds time = 0;
    std::uint16_t port = 0;
};

// A card pulled from its socket, and what that did.
struct RemovalReport {
    std::size_t card = 0;  // from 1
    sim::Nanoseconds at = 0;
    std::optional<FirstTouch> firstTouch;
    // The adapter that was running the card, if one was: packets its driver
    // completed as sent after bring-up, how many of those never left the card
    // (counted from the card's own record of frames put on its cable), and
    // packets the wrapper completed with failure after Halt.
    std::string adapter;
    std::uint64_t completedAsSent = 0, neverLeft = 0, abortedAtHalt = 0;
};

// A station of the run and what its traffic did: a stack above one of this
// PC's adapters, an lwIP peer on a segment, or a scripted frame source.
struct StationReport {
    std::string name;
    std::string role;  // "stack", "peer" or "scripted"
    std::string where; // the adapter or the segment
    std::string ip;    // empty for a scripted source without one
    sim::MacAddress mac{};
    std::size_t pingsSent = 0, pingsAnswered = 0;
    std::vector<sim::Nanoseconds> roundTrips;
    std::uint64_t echoRequestsSeen = 0;
    std::uint64_t udpSent = 0, udpSendErrors = 0, udpDelivered = 0;
    std::uint64_t framesSent = 0, framesReceived = 0;
    std::uint64_t framesAborted = 0;  // given up after 16 collisions (peers)
    std::uint64_t badFrames = 0;      // refused for a bad FCS (lwIP peers)
    // Stacks above an adapter: their side of the binding.
    std::optional<sim::LinkResults> link;
    std::size_t sendsOutstanding = 0;  // after the halt
    std::vector<std::string> notes;    // traffic that was not run, and why
    std::vector<std::string> replays;  // captures replayed: the file, frames sent, frames padded
    // Stacks: their HTTP server's work, when anyone connected.
    std::optional<sim::HttpServer::Statistics> http;
};

// A segment bridged to a TAP interface, and what crossed it.
struct BridgeReport {
    std::string interface;
    std::string segment;
    sim::TapBridge::Statistics stats;
};

// How virtual time kept to the wall clock while a bridge was attached.
struct PacingReport {
    sim::Nanoseconds wall = 0;  // wall time the paced run took
    sim::WallPacer::Lag lag;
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
    std::string driverImage;  // the NT image that ran, on the emulated i386; empty for the host build
    bool miniportRegistered = false;
    unsigned ndisMajor = 0, ndisMinor = 0;
    std::vector<std::string> handlers, missingHandlers;

    std::vector<AdapterReport> adapters;
    bool noAdapterKey = false;

    double ranMilliseconds = 0;
    sim::Nanoseconds endTime = 0;
    std::string stoppedBy;  // the signal that ended a run before its duration
    std::vector<BridgeReport> bridges;
    std::optional<PacingReport> pacing;

    std::size_t trafficItems = 0;
    bool trafficRun = false;
    std::vector<StationReport> stations;
    // Packets the wrapper handed down and saw no completion for, at the end.
    int sendsNotCompleted = 0;
    std::vector<RemovalReport> removals;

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

// A refusal as --json prints it: {"schema": "pcether-run-error/1", "error": message}.
std::string refusalJson(const std::string& message);

// Warnings about the scenario's machine and registry that need no run.
std::vector<Warning> configurationWarnings(const sim::Scenario& scenario);

}  // namespace pcether::tools
