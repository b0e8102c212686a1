// Reading scenarios: every fault is refused with its file, line and key; what
// is read keeps the values and defaults the run relies on.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sim/card/card.h"
#include "sim/scenario/scenario.h"
#include "tests/tools/tool_support.h"

namespace pcether::test {
namespace {

using sim::Scenario;
using sim::ScenarioError;

// Table-driven: each row's text is parsed on its own, and the ScenarioError it raises is checked
// for line, key and wording. A new kind of refusal needs only a new row. A fault that lies in a
// second file is checked after the loop, because it carries another file name.
TEST(ScenarioFile, RefusesEachFaultWithLineAndKey) {
    TempDir dir;
    dir.write("ok.reg", "REGEDIT4\n");
    // The bad value stands on the third line of this file, while the scenario that names it has
    // one line. The expected line number therefore shows which of the two files the error was
    // charged to.
    dir.write("bad.reg", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\X\\Pcether1\\Parameters]\n\"IoBaseAddress\"=dword:xyz\n");
    // One refused document and what its error must carry.
    struct Case {
        // Owned as a string rather than a pointer because the 257-word row is built at run time.
        std::string text;
        int line;
        // Tables are numbered from 1, so the second card is card[2]. Entries of eeprom and
        // prom_high_bytes are numbered from 0: in [1, 2, 0x10000] the bad word is eeprom[2].
        // Entries of registry byte lists, join and error_log are numbered from 1: in [1, 256] the
        // bad byte is Key[2].
        const char* key;
        // Only a part of the message, so the words around it may change without touching the row.
        const char* says;
    };
    // One word more than the 256 the list may hold. TOML allows the comma left before the closing
    // bracket, so the length is the only fault in the text.
    std::string words257 = "[[card]]\neeprom = [";
    for (int i = 0; i < 257; ++i) words257 += "0, ";
    words257 += "]\n";
    // Several rows sit one step past a limit. A card takes 32 ports, so 0xFFE1 would end at
    // 0x10000, one past the last port, and the highest base is 0xFFE0, or 65504. Bases 0x31F and
    // 0x300 share the single port 0x31F. A card at 0x002 ends exactly on 0x21, and one at 0xA1
    // begins on the mask register.
    const Case cases[] = {
        {"seed = 1\nfrob = 2\n", 2, "frob", "unknown key"},
        {"seed = -1\n", 1, "seed", "must be 0 to"},
        {"seed = \"x\"\n", 1, "seed", "must be an integer"},
        {"duration_ms = -5\n", 1, "duration_ms", "must be a number from 0"},
        {"duration_ms = nan\n", 1, "duration_ms", "must be a number from 0"},
        {"duration_ms = 1e30\n", 1, "duration_ms", "must be a number from 0"},
        {"bus = \"pci\"\n", 1, "bus", "\"isa\" or \"mca\""},
        {"[machine]\nbyte_access_ns = 0\n", 2, "machine.byte_access_ns", "must be 1 to"},
        {"[machine]\nbus_speed = 1\n", 2, "machine.bus_speed", "unknown key"},
        {"[[card]]\nio_base = 0x300\n\n[[card]]\nirq = 16\n", 5, "card[2].irq", "must be 0 to 15"},
        {"[[card]]\nirq = 2\n", 2, "card[1].irq", "2 is the cascade of the second interrupt controller"},
        {"[[card]]\nio_bas = 0x300\n", 2, "card[1].io_bas", "unknown key"},
        {"[[card]]\nio_base = \"0x300\"\n", 2, "card[1].io_base", "must be an integer"},
        {"[[card]]\nio_base = 0xFFE1\n", 2, "card[1].io_base", "must be 0 to 65504, not 65505"},
        {"[[card]]\nstation_address = \"02-00-00-00-00\"\n", 2, "card[1].station_address", "six hex bytes"},
        {"[[card]]\nstation_address = \"02-00-00-00-00-01-02\"\n", 2, "card[1].station_address", "six hex bytes"},
        {"[[card]]\neeprom = [1, 2, 0x10000]\n", 2, "card[1].eeprom[2]", "must be 0 to 65535"},
        {words257, 2, "card[1].eeprom", "holds at most 256 words"},
        {"[[card]]\neeprom = 5\n", 2, "card[1].eeprom", "must be a list of 16-bit words"},
        {"[[card]]\nprom_high_bytes = [1, 0x100]\n", 2, "card[1].prom_high_bytes[1]", "must be 0 to 255"},
        {"[[card]]\nprom_high_bytes = [0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]\n", 2, "card[1].prom_high_bytes",
         "holds at most 16 bytes"},
        {"[[card]]\nprom_high_bytes = 5\n", 2, "card[1].prom_high_bytes", "must be a list of bytes"},
        {"[[card]]\nfault_signal_when_faulty = 1.5\n", 2, "card[1].fault_signal_when_faulty", "from 0 to 1"},
        {"[[card]]\nconnector_a = \"broken\"\n", 2, "card[1].connector_a", "\"sound\", \"faulty\", \"noisy\" or \"none\""},
        {"[[card]]\nconnector_b = { state = \"sound\", crc_error_rate = 0.1 }\n", 2, "card[1].connector_b",
         "noise rates need state = \"noisy\""},
        {"[[card]]\nconnector_b = { state = \"noisy\", crc_error_rate = 1.5 }\n", 2, "card[1].connector_b.crc_error_rate",
         "from 0 to 1"},
        {"[[card]]\nconnector_a = { state = \"noisy\", crc_error_rate = 0.1 }\n"
         "connector_b = { state = \"noisy\", crc_error_rate = 0.2 }\n",
         1, "card[1]", "same noise rates"},
        {"[[card]]\nconnector_a = { state = \"sound\", segment = \"lan\" }\n", 1, "card[1].connector_a.segment",
         "\"lan\" is no segment"},
        {"[[card]]\nio_base = 0x300\n[[card]]\nio_base = 0x310\n", 3, "card[2].io_base",
         "ports 0x310-0x32F overlap those of card[1]"},
        {"[[card]]\nio_base = 0x31F\n[[card]]\nio_base = 0x300\n", 3, "card[2].io_base",
         "ports 0x300-0x31F overlap those of card[1]"},
        // The 8259 mask registers as the last and the first port of a card.
        {"[[card]]\nio_base = 0x002\n", 1, "card[1].io_base", "ports 0x2-0x21 include the 8259 mask register at 0x21"},
        {"[[card]]\nio_base = 0x300\n[[card]]\nio_base = 0xA1\n", 3, "card[2].io_base",
         "ports 0xA1-0xC0 include the 8259 mask register at 0xA1"},
        {"card = 5\n", 1, "card", "must be written as [[card]] tables"},
        {"[[card]]\n[[card.fault]]\nkind = \"melted\"\n", 3, "card[1].fault[1].kind", "must be \"removed\""},
        {"[[card]]\n[[card.fault]]\nkind = \"stuck_ram\"\naddress = 0x4000\n", 2, "card[1].fault[1]", "non-zero mask"},
        {"[[card]]\n[[card.fault]]\nkind = \"cable\"\nconnector = \"C\"\n", 4, "card[1].fault[1].connector",
         "\"A\" or \"B\""},
        {"\n[[slot]]\nnumber = 1\n", 2, "slot", "need bus = \"mca\""},
        {"bus = \"mca\"\n[[slot]]\nadapter_id = 1\n", 2, "slot[1].number", "is missing (1 to 8)"},
        {"bus = \"mca\"\n[[slot]]\nnumber = 9\n", 3, "slot[1].number", "must be 1 to 8, not 9"},
        {"bus = \"mca\"\n[[slot]]\nnumber = 0\n", 3, "slot[1].number", "must be 1 to 8, not 0"},
        {"bus = \"mca\"\n[[slot]]\nnumber = 1\npos_data3 = 0x100\n", 4, "slot[1].pos_data3", "must be 0 to 255"},
        {"bus = \"mca\"\n[[slot]]\nnumber = 1\n[[slot]]\nnumber = 1\n", 4, "slot[2].number", "1 is also slot[1]'s"},
        {"registry = \"none.reg\"\n", 1, "registry", "none.reg\": no such file"},
        {"registry = 5\n", 1, "registry", "a .reg file's path"},
        {"[registry.Pcether1]\nIoBaseAddress = -1\n", 2, "registry.Pcether1.IoBaseAddress", "must be 0 to 4294967295"},
        {"[registry.Pcether1]\nIoBaseAddress = 1.5\n", 2, "registry.Pcether1.IoBaseAddress", "REG_DWORD"},
        {"[registry.Pcether1]\nKey = [1, 256]\n", 2, "registry.Pcether1.Key[2]", "must be 0 to 255"},
        {"[registry]\nPcether1 = 3\n", 2, "registry.Pcether1", "must be a table"},
        {"[registry.Pcether1]\nirq = 1\nIRQ = 2\n", 2, "registry.Pcether1.irq", "already given in another case"},
        {"[[segment]]\nname = \"lan\"\n[[segment]]\nname = \"LAN\"\n", 3, "segment", "named twice"},
        {"[[segment]]\nlength = 5\n", 2, "segment[1].length", "unknown key"},
        {"[[stack]]\nadapter = \"Pcether9\"\nip = \"10.0.0.1\"\n", 1, "stack[1].adapter", "no adapter of the registry"},
        {"[registry.Pcether1]\n[[stack]]\nadapter = \"Pcether1\"\nip = \"10.0.0.256\"\n", 4, "stack[1].ip",
         "IPv4 address"},
        {"[registry.Pcether1]\n[[stack]]\nadapter = \"Pcether1\"\nip = \"10.0.0.1\"\njoin = [\"10.1.1.1\"]\n", 5,
         "stack[1].join[1]", "multicast group"},
        {"[[segment]]\nname = \"lan\"\n[[peer]]\nname = \"p\"\nip = \"10.0.0.2\"\n[[peer.traffic]]\nkind = \"ping\"\n",
         6, "peer[1].traffic[1].to", "is missing"},
        {"[[segment]]\nname = \"lan\"\n[[peer]]\nname = \"p\"\nip = \"10.0.0.2\"\n[[peer.traffic]]\nkind = \"flood\"\n"
         "to = \"10.0.0.1\"\nrate = 100\n",
         6, "peer[1].traffic[1]", "duration_ms above 0"},
        {"[[segment]]\nname = \"lan\"\n[[peer]]\nname = \"p\"\nkind = \"scripted\"\n[[peer.traffic]]\nkind = \"replay\"\n"
         "file = \"nothing.pcap\"\n",
         8, "peer[1].traffic[1].file", "nothing.pcap\": no such file"},
        {"[[segment]]\nname = \"lan\"\n[[peer]]\nname = \"p\"\nip = \"10.0.0.2\"\n[[peer.traffic]]\nkind = \"teleport\"\n",
         7, "peer[1].traffic[1].kind", "must be \"arp\""},
        {"[[segment]]\nname = \"lan\"\n[[peer]]\nname = \"p\"\nip = \"10.0.0.2\"\nmac = \"03-00-00-00-00-01\"\n", 6,
         "peer[1].mac", "not a group address"},
        {"[[segment]]\nname = \"a\"\n[[segment]]\nname = \"b\"\n[[peer]]\nname = \"p\"\nip = \"10.0.0.2\"\n", 5,
         "peer[1].segment", "is missing"},
        {"[[segment]]\nname = \"lan\"\n[[peer]]\nname = \"p\"\nip = \"1.2.3.4\"\n[[peer]]\nname = \"p\"\nip = \"1.2.3.5\"\n",
         6, "peer[2].name", "named twice"},
        {"[[expect.adapter]]\nname = \"Pcether1\"\n", 1, "expect.adapter[1].name", "no adapter of the registry"},
        {"[registry.Pcether1]\n[[expect.adapter]]\nname = \"Pcether1\"\nerror_log = [\"OOPS\"]\n", 4,
         "expect.adapter[1].error_log[1]", "must be an error code"},
        {"[registry.Pcether1]\n[[expect.adapter]]\nname = \"Pcether1\"\ninitialize = \"maybe\"\n", 4,
         "expect.adapter[1].initialize", "\"success\" or \"failure\""},
        {"[expect]\nclean = 1\n", 2, "expect.clean", "true or false"},
        {"[[expect.peer]]\nname = \"ghost\"\n", 1, "expect.peer[1].name", "no peer or stack of this scenario"},
        {"[[segment]]\nname = \"lan\"\n[[bridge]]\nsegment = \"lan\"\n", 3, "bridge[1].interface", "is missing"},
        {"[[segment]]\nname = \"lan\"\n[[bridge]]\ninterface = \"tap0\"\nsegment = \"wan\"\n", 3, "bridge[1].segment",
         "\"wan\" is no segment"},
        {"[[segment]]\nname = \"a\"\n[[segment]]\nname = \"b\"\n[[bridge]]\ninterface = \"tap0\"\n", 5,
         "bridge[1].segment", "is missing"},
        {"[[segment]]\nname = \"lan\"\n[[bridge]]\ninterface = \"tap0\"\n[[bridge]]\ninterface = \"tap0\"\n", 5,
         "bridge[2].interface", "bridged twice"},
        {"[[segment]]\nname = \"lan\"\n[[bridge]]\ninterface = \"tap0\"\nmtu = 1500\n", 5, "bridge[1].mtu",
         "unknown key"},
        {"seed = 1\n[[card]\n", 2, "", "table"},
    };
    // The expectations do not stop the loop, so one run reports every row that differs. The trace
    // prints the document's text, since rows have no names.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            // The second argument is only the name that messages use; no t.toml is written. The
            // third is the folder in which relative names such as none.reg and nothing.pcap are
            // looked up. The result is dropped because returning at all is the failure.
            Scenario::parse(c.text, "t.toml", dir.file(""));
            ADD_FAILURE() << "accepted";
        } catch (const ScenarioError& e) {
            EXPECT_EQ(e.line(), c.line) << e.what();
            EXPECT_EQ(e.key(), c.key) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind(c.line ? "t.toml:" + std::to_string(c.line) + ": " : "t.toml: ", 0), 0u)
                << e.what();
        }
    }
    // A fault in the registry file it names is the registry file's, with its line.
    try {
        Scenario::parse("registry = \"bad.reg\"\n", "t.toml", dir.file(""));
        ADD_FAILURE() << "accepted";
    } catch (const ScenarioError& e) {
        // The error names the registry file by its path in the scenario's folder, not by the bare
        // name written in the scenario and not as t.toml.
        EXPECT_EQ(e.file(), dir.file("bad.reg"));
        EXPECT_EQ(e.line(), 3);
    }
}

// What `--machine` reads: the machine part of a scenario, nothing else.
TEST(ScenarioFile, AMachineDescriptionGivesBusCardsSlotsAndSeed) {
    // The first card sets nearly everything and the second only its port base, so the one tests
    // reading and the other defaults. The two addresses use different separators, as both are
    // accepted, and slots 1 and 8 are the ends of the allowed range.
    const char* text = R"(# two cards on a Micro Channel machine
bus = "mca"
seed = 42

[machine]
byte_access_ns = 800

[[card]]
io_base = 0x3800
irq = 9
station_address = "02-00-00-00-00-01"
chip_station_address = "02:00:00:00:00:02"
prom_high_bytes = [0xFF, 0x5A]
eeprom_word4 = 0x0000
eeprom = [0x1111, 0x2222, 0x3333]
connector_a = "faulty"
connector_b = "sound"
fault_signal_when_sound = 0

[[card]]
io_base = 0x3820

[[slot]]
number = 1
adapter_id = 0x56EA
pos_data1 = 0x6C
pos_data4 = 0xFF

[[slot]]
number = 8
)";
    // Unlike parse, this takes no folder: none of the keys a machine description may hold names
    // another file.
    Scenario m = Scenario::parseMachine(text, "machine.toml");
    EXPECT_EQ(m.file, "machine.toml");
    EXPECT_EQ(m.bus, sim::BusType::Mca);
    EXPECT_EQ(m.seed, 42u);
    EXPECT_EQ(m.timing.byteAccess, 800u);
    std::vector<sim::CardDescription> cards = m.cardDescriptions();
    ASSERT_EQ(cards.size(), 2u);
    const sim::CardDescription& a = cards[0];
    EXPECT_EQ(a.ioBase, 0x3800);
    EXPECT_EQ(a.irq, 9);
    EXPECT_EQ(a.stationAddress, (sim::MacAddress{0x02, 0, 0, 0, 0, 0x01}));
    // Stops the test here when the address is absent, because the next line dereferences the
    // optional.
    ASSERT_TRUE(a.chipStationAddress.has_value());
    EXPECT_EQ(*a.chipStationAddress, (sim::MacAddress{0x02, 0, 0, 0, 0, 0x02}));
    // The PROM's words carry those high bytes; the words past the list repeat their low byte.
    EXPECT_EQ(a.promHighBytes, (std::vector<std::uint8_t>{0xFF, 0x5A}));
    // Reading the PROM back through a real card shows what the short list of high bytes turns
    // into. The card is built on the machine, so the machine is declared first and outlives it.
    sim::Machine machine;
    sim::Card card(machine, a);
    // Each address byte fills one word, low byte first: 0x02 with 0xFF, 0x00 with 0x5A, then 0x00
    // with its own copy, since the list has two entries.
    EXPECT_EQ(card.memory().read(0x0000, 6), (std::vector<std::uint8_t>{0x02, 0xFF, 0x00, 0x5A, 0x00, 0x00}));
    // Byte offset 0x000A is word 5, the last address byte 0x01, which is doubled in the same way.
    EXPECT_EQ(card.memory().read(0x000A, 2), (std::vector<std::uint8_t>{0x01, 0x01}));
    EXPECT_EQ(a.eeprom[0], 0x1111);
    EXPECT_EQ(a.eeprom[2], 0x3333);
    // The list gives words 0 to 2 only; a word that neither the list nor a key of its own sets
    // stays 0xFFFF.
    EXPECT_EQ(a.eeprom[3], 0xFFFF);
    EXPECT_EQ(a.eeprom[4], 0x0000);  // word 4 over the list, wherever it stands
    EXPECT_EQ(a.connectorA, sim::MediumState::Faulty);
    EXPECT_EQ(a.connectorB, sim::MediumState::Sound);
    EXPECT_EQ(a.faultSignalWhenSound, 0.0);

    // What is not given keeps the card's defaults, the station address a scenario's.
    const sim::CardDescription defaults;
    const sim::CardDescription& b = cards[1];
    EXPECT_EQ(b.ioBase, 0x3820);
    // Compared with a default-built description instead of a number, so a changed card default
    // does not break this test.
    EXPECT_EQ(b.irq, defaults.irq);
    // A scenario numbers the addresses it fills in by the card's place: the second card ends in
    // 02, and a first card without an address ends in 01. Two such cards therefore do not share an
    // address.
    EXPECT_EQ(b.stationAddress, (sim::MacAddress{0x02, 0, 0, 0, 0, 0x02}));
    EXPECT_EQ(b.eeprom, defaults.eeprom);
    EXPECT_FALSE(b.chipStationAddress.has_value());
    EXPECT_TRUE(b.promHighBytes.empty());

    ASSERT_EQ(m.mcaSlots.size(), 2u);
    EXPECT_EQ(m.mcaSlots[0].slot, 1u);
    EXPECT_EQ(m.mcaSlots[0].pos.AdapterId, 0x56EA);
    EXPECT_EQ(m.mcaSlots[0].pos.PosData1, 0x6C);
    // pos_data2 is left out of the slot, and a POS byte that is not given reads as zero.
    EXPECT_EQ(m.mcaSlots[0].pos.PosData2, 0x00);
    EXPECT_EQ(m.mcaSlots[0].pos.PosData4, 0xFF);
    EXPECT_EQ(m.mcaSlots[1].slot, 8u);
    EXPECT_TRUE(m.registry.adapters().empty());

    // Empty text is a valid description: an ISA machine without cards.
    Scenario empty = Scenario::parseMachine("", "machine.toml");
    EXPECT_EQ(empty.bus, sim::BusType::Isa);
    EXPECT_TRUE(empty.cards.empty());

    // Values at the edge of what the PC can give a card are taken.
    std::string words256 = "[[card]]\neeprom = [";
    // Exactly the limit, the counterpart of the 257 words refused above.
    for (int i = 0; i < 256; ++i) words256 += "0, ";
    words256 += "]\n";
    for (const std::string& edge : {
             // Each text stops just short of a refusal. 0xFFE0 ends on port 0xFFFF. A card at
             // 0x001 ends on 0x020 and the next starts at 0x022, leaving 0x21 free; 0x081 and
             // 0x0A2 do the same around 0xA1. The cards at 0x320 and 0x300 touch without sharing a
             // port, with the higher one given first.
             std::string("[[card]]\nio_base = 0xFFE0\n"),
             // Beside the 8259 mask registers, on either side.
             std::string("[[card]]\nio_base = 0x001\n[[card]]\nio_base = 0x022\n[[card]]\nio_base = 0x081\n"
                         "[[card]]\nio_base = 0x0A2\n"),
             std::string("[[card]]\nio_base = 0x320\n[[card]]\nio_base = 0x300\n"),
             std::string("[[card]]\nprom_high_bytes = [0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]\n"),
             words256,
         }) {
        SCOPED_TRACE(edge);
        EXPECT_NO_THROW(Scenario::parseMachine(edge, "machine.toml"));
    }

    // The registry, the network and the traffic are a scenario's, not a machine's.
    for (const char* key : {"registry", "segment", "peer", "stack", "bridge", "expect", "duration_ms", "description"}) {
        SCOPED_TRACE(key);
        try {
            Scenario::parseMachine(fmt::format("seed = 1\n{} = 1\n", key), "machine.toml");
            ADD_FAILURE() << "accepted";
        } catch (const ScenarioError& e) {
            // The whole message is compared, so the list of allowed parts in it has to be updated
            // here when a machine description gains one.
            EXPECT_EQ(std::string(e.what()),
                      fmt::format("machine.toml:2: {}: is not part of a machine description (bus, seed, [machine], "
                                  "[[card]], [[slot]]); run the file as a scenario instead", key));
        }
    }
}

// Runs the tool itself, to pin the exit status and the exact error text that a user sees for a
// file the parser refuses.
TEST(ScenarioFile, ABadScenarioFileIsAUsageErrorOfTheTool) {
    TempDir dir;
    std::string path = dir.write("s.toml", "[[card]]\nirq = 10\nspeed = 3\n");
    ToolResult r = runTool({"run", path});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "pcether: " + path + ":3: card[1].speed: unknown key\n");
    // Given as a machine description, the same file is refused alike; a
    // scenario is not a machine description.
    ToolResult m = runTool({"run", "-m", path, "-r", sourcePath("examples/adapters.reg")});
    EXPECT_EQ(m.status, 2);
    EXPECT_EQ(m.err, r.err);
    // A valid start of a scenario, so the only reason to refuse it after -m is that it describes
    // more than a machine.
    std::string scenario = dir.write("lan.toml", "seed = 1\n[[segment]]\nname = \"lan\"\n");
    ToolResult whole = runTool({"run", "-m", scenario, "-r", sourcePath("examples/adapters.reg")});
    EXPECT_EQ(whole.status, 2);
    EXPECT_EQ(whole.err, "pcether: " + scenario + ":2: segment: is not part of a machine description (bus, seed, "
                         "[machine], [[card]], [[slot]]); run the file as a scenario instead\n");
}

TEST(ScenarioFile, ReadsValuesAndFillsDefaults) {
    TempDir dir;
    // The replay's file must exist when the scenario is parsed, otherwise the traffic entry is
    // refused with "no such file". A bare capture header is enough here.
    dir.write("peers.pcap", pcapHeader());
    dir.write("r.reg", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\S\\Pcether7\\Parameters]\n\"InterruptNumber\"=dword:b\n");
    // The text mixes given and omitted values so that both can be checked on one result.
    // Fractional times are used because they must survive the conversion to whole nanoseconds.
    Scenario s = Scenario::parse(R"(
seed = 9
duration_ms = 2.5
[machine]
byte_access_ns = 800
receive_cost_us = 1.5
[[card]]
io_base = 0x300
[[card]]
io_base = 0x340
station_address = "02:AA:BB:CC:DD:EE"
connector_b = { state = "noisy", collision_chance = 0.25 }
[[card.fault]]
kind = "cable"
connector = "A"
state = "faulty"
at_ms = 1.25
[registry.Zeta]
IoBaseAddress = 0x300
NetworkAddress = "02-00-00-00-00-09"
Blob = [1, 2]
[registry.Alpha]
IoBaseAddress = 0x340
[[segment]]
name = "lan"
[[peer]]
name = "host"
ip = "10.0.0.2"
[[peer.traffic]]
kind = "replay"
file = "peers.pcap"
)",
                                 "t.toml", dir.file(""));
    EXPECT_EQ(s.seed, 9u);
    // Times are kept in nanoseconds whatever unit the key is written in: 2.5 ms is 2,500,000 and,
    // below, 1.5 us is 1500.
    EXPECT_EQ(s.duration, 2'500'000u);
    EXPECT_EQ(s.timing.byteAccess, 800u);
    // Setting the byte access time leaves the word access time at its default.
    EXPECT_EQ(s.timing.wordAccess, 500u);
    EXPECT_EQ(s.receiveIndicationCost, 1500u);
    ASSERT_EQ(s.cards.size(), 2u);
    EXPECT_EQ(s.cards[0].description.stationAddress, (sim::MacAddress{0x02, 0, 0, 0, 0, 0x01}));
    EXPECT_EQ(s.cards[1].description.stationAddress, (sim::MacAddress{0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE}));
    // Cables lead to the only segment unless they say otherwise.
    EXPECT_EQ(s.cards[0].connectorA.segment, "lan");
    // This connector is written as an inline table with a state but no segment, and it still gets
    // the default one.
    EXPECT_EQ(s.cards[1].connectorB.segment, "lan");
    std::vector<sim::CardDescription> d = s.cardDescriptions();
    EXPECT_EQ(d[1].connectorB, sim::MediumState::Noisy);
    // The rates written on a connector end up in one noise setting for the whole card. That is why
    // two noisy connectors with different rates are refused above.
    EXPECT_EQ(d[1].noise.collisionProbability, 0.25);
    ASSERT_EQ(s.cards[1].faults.size(), 1u);
    EXPECT_EQ(s.cards[1].faults[0].at, 1'250'000u);
    EXPECT_EQ(s.cards[1].faults[0].connector, sim::Connector::A);
    // Inline registry adapters keep the file's order, not the keys' order.
    ASSERT_EQ(s.registry.adapters().size(), 2u);
    EXPECT_EQ(s.registry.adapters()[0].name, "Zeta");
    EXPECT_EQ(s.registry.adapters()[0].find("IoBaseAddress")->dword, 0x300u);
    // Value names are found whatever their case, so this finds NetworkAddress. Two names that
    // differ only in case would be ambiguous, and the parser refuses them.
    EXPECT_EQ(s.registry.adapters()[0].find("networkaddress")->string, "02-00-00-00-00-09");
    // The TOML type picks the registry type: an integer is read as a dword, a string as text and a
    // list as bytes.
    EXPECT_EQ(s.registry.adapters()[0].find("Blob")->bytes, (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(s.registry.adapters()[1].name, "Alpha");
    ASSERT_EQ(s.peers.size(), 1u);
    EXPECT_EQ(s.peers[0].segment, "lan");
    // A peer without a mac gets one made up for it. The 0x01 in the fourth byte keeps it apart
    // from the addresses filled in for cards, which have zero there.
    EXPECT_EQ(s.peers[0].mac, (sim::MacAddress{0x02, 0, 0, 0x01, 0, 0x01}));
    // The relative name has already been joined to the scenario's folder, so later readers do not
    // depend on the working directory.
    EXPECT_EQ(s.peers[0].traffic[0].file, dir.file("peers.pcap"));
    EXPECT_TRUE(s.hasTraffic());

    Scenario fromFile = Scenario::parse("registry = \"r.reg\"\n", "t.toml", dir.file(""));
    EXPECT_EQ(fromFile.registryFile, dir.file("r.reg"));
    ASSERT_EQ(fromFile.registry.adapters().size(), 1u);
    // Digits after dword: are hexadecimal, so b is 11.
    EXPECT_EQ(fromFile.registry.adapters()[0].find("InterruptNumber")->dword, 11u);
}

}  // namespace
}  // namespace pcether::test
