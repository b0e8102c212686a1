// A scenario: everything one run of the simulated PC is made of, read from a
// TOML file (its keys are listed in the README). The machine and its cards,
// the registry the driver is configured from, the segments and the stations on
// them with their traffic, what must hold for the run to pass, the seed and
// the virtual duration.
//
// Everything is checked when it is read: an unknown key, a value of the wrong
// type or out of range, a name that refers to nothing is refused with the
// file, the line and the key (ScenarioError). What is read are plain values;
// running them is the tool's business.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/card/card_description.h"
#include "sim/card/fault_plan.h"
#include "sim/machine/machine.h"
#include "sim/ndis/registry.h"
#include "sim/ndis/wrapper.h"
#include "sim/net/capture_file.h"

namespace pcether::sim {

// what() reads "run.toml:12: card[2].connector_a.state: must be ...".
class ScenarioError : public std::runtime_error {
public:
    ScenarioError(const std::string& file, int line, const std::string& key, const std::string& message);
    const std::string& file() const { return file_; }
    int line() const { return line_; }       // 0 when the fault has no one line
    const std::string& key() const { return key_; }  // empty for a file-wide fault

private:
    std::string file_;
    int line_;
    std::string key_;
};

using Ipv4Address = std::array<std::uint8_t, 4>;

enum class BusType { Isa, Mca };

// What a connector's cable does. Noisy: attempts collide and frames arrive
// damaged at the given rates.
enum class CableState { Sound, Faulty, Noisy, None };

struct ConnectorSetup {
    CableState state = CableState::Sound;
    std::string segment;  // the segment the cable leads to; empty: none
    NoisyMedium noise;    // when noisy
    bool noiseGiven = false;
};

enum class CardFaultKind {
    Removed,           // every port reads 0xFF from then on
    RemoteDmaStuck,    // remote DMA takes commands but never moves
    EepromWontProgram,
    EepromNeverReady,
    StuckRam,          // bits of one card-memory cell
    Cable,             // a connector's cable changes state
};

struct CardFault {
    CardFaultKind kind = CardFaultKind::Removed;
    Nanoseconds at = 0;  // virtual time it starts; 0 = from power-up
    std::uint16_t address = 0;  // StuckRam: card address
    StuckBits bits;             // StuckRam
    Connector connector = Connector::A;  // Cable
    CableState cable = CableState::Sound;  // Cable
    int line = 0;
};

struct CardSetup {
    CardDescription description;
    ConnectorSetup connectorA;
    ConnectorSetup connectorB;
    std::vector<CardFault> faults;
    int line = 0;
};

struct SegmentSetup {
    std::string name;
    int line = 0;
};

// A segment bridged to a TAP interface of the host.
struct BridgeSetup {
    std::string segment;
    std::string interface;
    int line = 0;
};

enum class TrafficKind { Arp, Ping, Udp, Multicast, Broadcast, Flood, Replay };
const char* toString(TrafficKind kind);

// One item of a station's traffic. Which fields matter depends on the kind:
// arp (to), ping (to, count, interval, size), udp (to, port, count, interval,
// size), multicast (group, port, count, interval, size), broadcast (port,
// count, interval, size), flood (to, rate, duration, size), replay (file).
struct Traffic {
    TrafficKind kind = TrafficKind::Ping;
    Nanoseconds at = 0;
    std::optional<Ipv4Address> to;
    Ipv4Address group{};
    std::uint16_t port = 7;
    std::uint32_t count = 1;
    Nanoseconds interval = milliseconds(10);
    std::uint32_t size = 56;  // payload bytes
    double rate = 0;          // flood: frames per second
    Nanoseconds duration = 0; // flood
    std::string file;         // replay: a pcap file (resolved path)
    std::shared_ptr<const Capture> capture;  // replay: its frames, read whole
    int line = 0;
};

// The stack bound above one adapter: its addresses and what it sends.
struct StackSetup {
    std::string adapter;  // registry instance name
    Ipv4Address ip{};
    Ipv4Address netmask{255, 255, 255, 0};
    std::vector<Ipv4Address> groups;  // multicast groups it joins
    std::vector<Traffic> traffic;
    int line = 0;
};

// A station on a segment that is not this PC: a stack of its own or a
// source of scripted frames.
struct PeerSetup {
    enum class Kind { Stack, Scripted } kind = Kind::Stack;
    std::string name;
    std::string segment;
    MacAddress mac{};
    Ipv4Address ip{};
    Ipv4Address netmask{255, 255, 255, 0};
    std::vector<Ipv4Address> groups;
    std::vector<Traffic> traffic;
    int line = 0;
};

// What must hold for the run to pass (exit 0), per adapter.
struct AdapterExpectation {
    std::string adapter;
    std::optional<bool> initializes;  // Initialize returns success (true) or not
    std::optional<Connector> connector;
    std::optional<std::vector<NDIS_ERROR_CODE>> errorLog;  // its entries' codes, in order
    int line = 0;
};

// Expectations on the traffic; they are checked once traffic runs.
struct PeerExpectation {
    std::string peer;
    std::optional<std::uint32_t> pingReplies;  // at least
    std::optional<std::uint32_t> udpDelivered; // at least
    int line = 0;
};

struct Expectations {
    bool clean = true;  // nothing left allocated, no verifier fault
    std::vector<AdapterExpectation> adapters;
    std::vector<PeerExpectation> peers;
    std::optional<std::uint32_t> overflowsRecovered;  // at least
};

struct Scenario {
    std::string file;         // where it was read from ("(built-in)" for the default)
    std::string description;
    std::uint64_t seed = 1;
    Nanoseconds duration = 0;  // virtual time between bring-up and halt

    BusType bus = BusType::Isa;
    BusTiming timing;
    Nanoseconds receiveIndicationCost = 0;  // CPU time above the driver, per indication
    Nanoseconds sendCost = 0;               // and per send
    std::vector<CardSetup> cards;
    std::vector<McaSlot> mcaSlots;

    Registry registry;
    std::string registryFile;  // empty when the values are inline

    std::vector<SegmentSetup> segments;
    std::vector<StackSetup> stacks;
    std::vector<PeerSetup> peers;
    std::vector<BridgeSetup> bridges;
    Expectations expect;

    bool hasTraffic() const;
    // The card descriptions, for building the machine.
    std::vector<CardDescription> cardDescriptions() const;

    // Throw ScenarioError. `file` names the source in messages; relative paths
    // in the scenario (registry file, replayed captures) are taken from `dir`.
    static Scenario parse(std::string_view text, const std::string& file, const std::string& dir = ".");
    static Scenario load(const std::string& path);
    // The scenario run when none is given, compiled in.
    static Scenario builtIn();
    static std::string_view builtInText();
    // A machine description, as `--machine` gives it: a scenario of the
    // machine alone (bus, seed, [machine], [[card]], [[slot]]); any other key
    // is refused. Its registry comes from elsewhere (`--registry`).
    static Scenario parseMachine(std::string_view text, const std::string& file);
    static Scenario loadMachine(const std::string& path);
};

// Limits of what a run may ask for.
inline constexpr double kMaxDurationMilliseconds = 24.0 * 3600 * 1000;  // one day of virtual time

// "02-00-00-00-00-01": the locally administered address a card or peer gets
// when the scenario gives it none.
MacAddress defaultCardAddress(std::size_t index);
MacAddress defaultPeerAddress(std::size_t index);

}  // namespace pcether::sim
