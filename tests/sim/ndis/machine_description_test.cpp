/*
 * Checks how a TOML text becomes a MachineDescription and how bad text is refused. The first test
 * parses a full description, compares its fields, and builds a Card from one entry to see the
 * address PROM as the card's memory shows it. The second feeds in faulty texts and expects each to
 * throw an error that carries the file name, the line and a message.
 */
#include <gtest/gtest.h>

#include <string>

#include "sim/card/card.h"
#include "sim/ndis/machine_description.h"

namespace pcether::sim {
namespace {

TEST(MachineDescriptionTest, AGoodFileGivesBusCardsSlotsAndSeed) {
    // The two addresses use different separators, dashes and colons, and both must parse. The
    // first card sets many keys and the second only its I/O base, so that the second shows the
    // defaults.
    const char* text = R"(# two cards on a Micro Channel machine
bus = "mca"
seed = 42

[[card]]
io_base = 0x3800
irq = 9
station_address = "02-00-00-00-00-01"
chip_station_address = "02:00:00:00:00:02"
prom_high_bytes = [0xFF, 0x5A]
eeprom = [0x1111, 0x2222, 0x3333]
eeprom_word4 = 0x0000
connector_a = "faulty"
connector_b = "sound"
fault_signal_when_sound = 0

[[card]]
io_base = 0x300

[[slot]]
number = 1
adapter_id = 0x56EA
pos_data1 = 0x6C
pos_data4 = 0xFF
)";
    MachineDescription m = MachineDescription::parse(text);
    EXPECT_EQ(m.bus, BusType::Mca);
    EXPECT_EQ(m.seed, 42u);
    ASSERT_EQ(m.cards.size(), 2u);
    const CardDescription& a = m.cards[0];
    EXPECT_EQ(a.ioBase, 0x3800);
    EXPECT_EQ(a.irq, 9);
    EXPECT_EQ(a.stationAddress, (MacAddress{0x02, 0, 0, 0, 0, 0x01}));
    ASSERT_TRUE(a.chipStationAddress.has_value());
    EXPECT_EQ(*a.chipStationAddress, (MacAddress{0x02, 0, 0, 0, 0, 0x02}));
    // The PROM's words carry those high bytes; the words past the list repeat their low byte.
    EXPECT_EQ(a.promHighBytes, (std::vector<std::uint8_t>{0xFF, 0x5A}));
    Machine machine;
    Card card(machine, a);
    // Each address byte is the low half of a word and the list supplies the high halves. Bytes 02
    // 00 00 with the list FF 5A therefore read 02 FF, 00 5A, and then 00 00 for the word past the
    // list.
    EXPECT_EQ(card.memory().read(0x0000, 6), (std::vector<std::uint8_t>{0x02, 0xFF, 0x00, 0x5A, 0x00, 0x00}));
    // Offset 0x0A is word 5, the last address byte. Reading 01 01 shows that the low byte is
    // repeated rather than filled with zero, which the zero in word 2 could not show. It also
    // shows that the PROM holds station_address, as the chip's address ends in 02.
    EXPECT_EQ(card.memory().read(0x000A, 2), (std::vector<std::uint8_t>{0x01, 0x01}));
    EXPECT_EQ(a.eeprom[0], 0x1111);
    EXPECT_EQ(a.eeprom[2], 0x3333);
    // The list has three words and no key sets word 3, so it reads as 0xFFFF.
    EXPECT_EQ(a.eeprom[3], 0xFFFF);
    EXPECT_EQ(a.eeprom[4], 0x0000);  // word 4 over the list
    EXPECT_EQ(a.connectorA, MediumState::Faulty);
    EXPECT_EQ(a.connectorB, MediumState::Sound);
    // The text gives the integer 0, which must be accepted for a fractional value.
    EXPECT_EQ(a.faultSignalWhenSound, 0.0);

    // What is not given keeps the card's defaults.
    const CardDescription defaults;
    const CardDescription& b = m.cards[1];
    EXPECT_EQ(b.ioBase, 0x300);
    EXPECT_EQ(b.irq, defaults.irq);
    EXPECT_EQ(b.stationAddress, defaults.stationAddress);
    EXPECT_EQ(b.eeprom, defaults.eeprom);
    EXPECT_FALSE(b.chipStationAddress.has_value());
    EXPECT_TRUE(b.promHighBytes.empty());

    ASSERT_EQ(m.mcaSlots.size(), 1u);
    EXPECT_EQ(m.mcaSlots[0].slot, 1u);
    EXPECT_EQ(m.mcaSlots[0].pos.AdapterId, 0x56EA);
    EXPECT_EQ(m.mcaSlots[0].pos.PosData1, 0x6C);
    EXPECT_EQ(m.mcaSlots[0].pos.PosData2, 0x00);
    EXPECT_EQ(m.mcaSlots[0].pos.PosData4, 0xFF);

    MachineDescription empty = MachineDescription::parse("");
    EXPECT_EQ(empty.bus, BusType::Isa);
    EXPECT_TRUE(empty.cards.empty());
}

// A card takes 32 ports, which sets the overlap rows: 0x300 runs to 0x31F, so a card at 0x310
// collides, and one at 0x31F shares just a single port. Likewise 0x002 + 31 = 0x21 reaches the
// mask register with its last port. Messages number cards and slots from 1, but list words and
// bytes from 0.
TEST(MachineDescriptionTest, BadInputIsRefusedWithItsLine) {
    struct Case {
        const char* text;
        // A bad value is reported at its own key. A fault of the whole table, such as overlapping
        // ports, a missing number or a duplicate slot, is reported at the line of its [[card]] or
        // [[slot]] header.
        int line;
        const char* message;
    } cases[] = {
        {"bus = \"eisa\"\n", 1, "bus must be \"isa\" or \"mca\""},
        {"seed = 1\ncolour = \"blue\"\n", 2, "unknown key \"colour\""},
        {"[[card]]\nirq = 16\n", 2, "card 1 irq must be"},
        {"[[card]]\nirq = 2\n", 2, "card 1 irq 2 is the cascade of the second interrupt controller"},
        {"[[card]]\nio_base = \"0x300\"\n", 2, "card 1 io_base must be an integer"},
        {"[[card]]\nio_base = 0xFFF0\n", 2, "card 1 io_base must be"},
        {"[[card]]\nstation_address = \"02-00-00-00-00\"\n", 2, "six hex bytes"},
        {"[[card]]\nstation_address = \"02-00-00-00-00-01-02\"\n", 2, "six hex bytes"},
        {"[[card]]\nconnector_b = \"broken\"\n", 2, "\"sound\", \"faulty\" or \"none\""},
        {"[[card]]\neeprom = [1, 0x10000]\n", 2, "card 1 eeprom word 1 must be"},
        {"[[card]]\nprom_high_bytes = [1, 0x100]\n", 2, "card 1 prom_high_bytes byte 1 must be"},
        {"[[card]]\nprom_high_bytes = [0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]\n", 2, "at most 16 bytes"},
        {"[[card]]\nprom_high_bytes = 5\n", 2, "must be a list of bytes"},
        {"[[card]]\nfault_signal_when_faulty = 1.5\n", 2, "from 0 to 1"},
        {"[[card]]\nspeed = 10\n", 2, "card 1: unknown key \"speed\""},
        {"[[card]]\nio_base = 0x300\n[[card]]\nio_base = 0x310\n", 3,
         "card 2: ports 0x310-0x32F overlap those of card 1"},
        {"[[card]]\nio_base = 0x31F\n[[card]]\nio_base = 0x300\n", 3,
         "card 2: ports 0x300-0x31F overlap those of card 1"},
        // The 8259 mask registers as the last and the first port of a card.
        {"[[card]]\nio_base = 0x002\n", 1, "card 1: ports 0x2-0x21 include the 8259 mask register at 0x21"},
        {"[[card]]\nio_base = 0x300\n[[card]]\nio_base = 0xA1\n", 3, "card 2: ports 0xA1-0xC0 include the 8259"},
        {"card = 5\n", 1, "[[card]]"},
        {"[[slot]]\nnumber = 1\n", 1, "need bus = \"mca\""},
        {"bus = \"mca\"\n[[slot]]\nadapter_id = 1\n", 2, "slot 1 needs a number"},
        {"bus = \"mca\"\n[[slot]]\nnumber = 9\n", 3, "slot 1 number must be"},
        {"bus = \"mca\"\n[[slot]]\nnumber = 1\n[[slot]]\nnumber = 1\n", 4, "number 1 is also slot 1's"},
        {"bus = \"mca\"\n\nseed = = 3\n", 3, ""},  // a TOML syntax error
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            MachineDescription::parse(c.text, "pc.toml");
            ADD_FAILURE() << "accepted";
        } catch (const MachineDescriptionError& e) {
            EXPECT_EQ(e.line(), c.line);
            std::string what = e.what();
            // Searching backwards from position 0 can match only at the start, so this checks that
            // the message begins with the file name and line.
            EXPECT_EQ(what.rfind("pc.toml:" + std::to_string(c.line) + ": ", 0), 0u) << what;
            EXPECT_NE(what.find(c.message), std::string::npos) << what;
        }
    }
}

}  // namespace
}  // namespace pcether::sim
