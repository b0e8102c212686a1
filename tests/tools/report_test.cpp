// What the report says of the configuration before anything runs, and of an
// Initialize that failed without an error-log entry.
#include <gtest/gtest.h>

#include "sim/card/card.h"
#include "sim/scenario/scenario.h"
#include "tests/tools/tool_support.h"
#include "tools/pcether/report.h"
#include "tools/pcether/run.h"

namespace pcether::test {
namespace {

// Checks the report's wording, partly on whole runs of the tool and partly on report structures
// filled in by hand. Configuration warnings come from parsed scenario text without running it, and
// media selection from runs with different cables and EEPROM contents. The hand-made reports reach
// states such as a packet completed twice, which the text must mark as failed. Most checks look
// for an exact sentence or JSON fragment, so a change of wording or indentation in the report has
// to be matched here.
std::string warningsOf(const std::string& text) {
    sim::Scenario s = sim::Scenario::parse(text, "t.toml");
    std::string out;
    // The adapter's name comes first on each line. A warning about the machine as a whole has an
    // empty name, which is why some expectations below begin with a colon.
    for (const tools::Warning& w : tools::configurationWarnings(s)) out += w.adapter + ": " + w.text + "\n";
    return out;
}

TEST(ConfigurationWarnings, SayWhatIsIgnoredOrContradictory) {
    // Most cases start from this card at 0x300 on IRQ 10, so a warning about a base or an
    // interrupt is a mismatch with these two numbers.
    const std::string card = "[[card]]\nio_base = 0x300\nirq = 10\n";
    struct Case {
        std::string text;
        std::string says;  // empty: no warning at all
    };
    // Strings are read in the base that each value calls for: InterruptNumber 0xB is hexadecimal
    // and means 11, while MaximumMulticastList takes decimal only and 0x10 is refused. An address
    // starting with 03 is a group address because the lowest bit of its first byte is set. Without
    // IoBaseAddress the default 0xC0 applies, where no card is wired. A quoted value is cut after
    // 40 characters, so 41 shows the cut and 40 does not. With the mca bus, two cards on one IRQ
    // give no warning.
    const Case cases[] = {
        {card + "[registry.P]\nIoBaseAddress = 0x300\nInterruptNumber = 10\nNetworkAddress = \"02-00-00-00-00-05\"\n"
                "MaximumMulticastList = \"8\"\nBusType = \"0\"\n",
         ""},
        {card + "[registry.P]\nIoBaseAddress = 0x300\nNetworkAddress = \"02-00-00-00-00\"\n",
         "P: NetworkAddress \"02-00-00-00-00\" has 5 bytes, not 6"},
        {card + "[registry.P]\nIoBaseAddress = 0x300\nNetworkAddress = \"02-00-00-00-00-0G\"\n",
         "P: NetworkAddress \"02-00-00-00-00-0G\" is malformed"},
        {card + "[registry.P]\nIoBaseAddress = 0x300\nNetworkAddress = \"03-00-00-00-00-01\"\n",
         "P: NetworkAddress \"03-00-00-00-00-01\" is a group address"},
        {card + "[registry.P]\nIoBaseAddress = 0x300\nNetworkAddress = 5\n",
         "P: NetworkAddress is REG_DWORD, a type the driver cannot read"},
        {card + "[registry.P]\nIoBaseAddress = [0, 3]\n", "P: IoBaseAddress is REG_BINARY, a type the driver cannot read"},
        {card + "[registry.P]\nIoBaseAddress = 0x300\nInterruptNumber = \"ten\"\n",
         "P: InterruptNumber \"ten\" is not a hexadecimal number: the read fails and the default 10 is used"},
        {card + "[registry.P]\nIoBaseAddress = 0x300\nMaximumMulticastList = \"0x10\"\n",
         "P: MaximumMulticastList \"0x10\" is not a decimal number"},
        {card + "[registry.P]\nIoBaseAddress = 0x300\nIRQ = 10\n", "P: \"IRQ\" is not a value the driver reads"},
        {card + "[registry.P]\nIoBaseAddress = 0x300\nSlotNumber = \"1\"\n",
         "P: SlotNumber is REG_SZ, but only a REG_DWORD is taken"},
        {card + "[registry.P]\nIoBaseAddress = 0x280\n", "P: I/O base 0x280: no card is wired there"},
        {card + "[registry.P]\n", "P: I/O base 0xC0: no card is wired there"},
        {card + "[registry.P]\nIoBaseAddress = \"300\"\nInterruptNumber = \"0xB\"\n",
         "P: IRQ 11: the card at 0x300 is wired to IRQ 10"},
        // The driver refuses these itself, with a log entry: nothing more to say.
        {card + "[registry.P]\nIoBaseAddress = 0x20000\n", ""},
        {card + "[registry.P]\nIoBaseAddress = 0x300\nInterruptNumber = 13\n", ""},
        {card + "[registry.P]\nBusType = 3\n", ""},
        {card + "[[card]]\nio_base = 0x340\nirq = 10\n", ": cards 1 and 2 are both wired to IRQ 10"},
        // One warning for the line, however many cards share it.
        {card + "[[card]]\nio_base = 0x340\nirq = 11\n[[card]]\nio_base = 0x380\nirq = 10\n[[card]]\nio_base = 0x3C0\n"
                "irq = 10\n",
         ": cards 1, 3 and 4 are all wired to IRQ 10; an ISA interrupt line cannot be shared\n"},
        // A long value is quoted by its start and its length.
        {card + "[registry.P]\nIoBaseAddress = 0x300\nInterruptNumber = \"" + std::string(41, 'x') + "\"\n",
         "P: InterruptNumber \"" + std::string(40, 'x') + "...\" (41 characters) is not a hexadecimal number"},
        {card + "[registry.P]\nIoBaseAddress = 0x300\nInterruptNumber = \"" + std::string(40, 'x') + "\"\n",
         "P: InterruptNumber \"" + std::string(40, 'x') + "\" is not a hexadecimal number"},
        {"bus = \"mca\"\n" + card + "[[card]]\nio_base = 0x340\nirq = 10\n", ""},
        {card + "[registry.P]\nIoBaseAddress = 0x300\n[registry.Q]\nIoBaseAddress = 0x300\n",
         "Q: I/O base 0x300 is P's too"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string w = warningsOf(c.text);
        // An empty expectation demands complete silence, whereas a filled one only has to appear,
        // so a case may raise further warnings without failing.
        if (c.says.empty()) {
            EXPECT_EQ(w, "");
        } else {
            EXPECT_NE(w.find(c.says), std::string::npos) << w;
        }
    }
}

TEST(RunReport, AnInitializeThatFailsWithAnEmptyLogNamesTheRefusedCall) {
    ToolResult r = runTool({"run", sourcePath("scenarios/port-conflict.toml")});
    // The tool exits with 0 although an adapter failed: a failed Initialize is a result to report,
    // not an error of the run.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("adapter Pcether2: Initialize returned 0xC0000001 (failure)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  failed with an empty error log: NdisMRegisterIoPortRange (32 ports at 0x300) returned "
                         "0xC001001E (resource conflict)"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("error log: empty"), std::string::npos);
    // An adapter that logged its failure is not said to have failed silently.
    ToolResult logged = runTool({"run", sourcePath("scenarios/card-not-found.toml")});
    // The other direction of the same rule: the sentence about an empty log must depend on the log
    // and not merely on the failure.
    EXPECT_EQ(logged.out.find("empty error log"), std::string::npos) << logged.out;
}

TEST(RunReport, JsonCarriesTheSameRun) {
    ToolResult text = runTool({"run", sourcePath("scenarios/port-conflict.toml")});
    ToolResult json = runTool({"run", "--json", sourcePath("scenarios/port-conflict.toml")});
    // The output format must not change the exit status, so a script can switch to JSON and keep
    // its check.
    ASSERT_EQ(json.status, text.status);
    // Status codes are plain decimal numbers in JSON: 3221225473 is 0xC0000001 and 3221291038 is
    // 0xC001001E, the two codes the text report shows in hexadecimal. Fragments that span lines
    // also fix the order and indentation of neighbouring fields, and the last one includes the
    // closing brace.
    const char* fields[] = {
        "\"schema\": \"pcether-run-report/1\"",
        "\"name\": \"Pcether2\",\n      \"status\": 3221225473,",
        "\"operation\": \"NdisMRegisterIoPortRange\",\n          \"status\": 3221291038,",
        "\"text\": \"I/O base 0x300 is Pcether1's too: only one adapter can have its ports\"",
        "\"connector\": \"A\"",
        "\"error_log\": [],",
        "\"passed\": true\n}\n",
    };
    for (const char* f : fields) EXPECT_NE(json.out.find(f), std::string::npos) << f << "\n" << json.out;
    // Brackets balance, outside strings.
    int depth = 0;
    // Brackets inside a string are text and must not be counted. Within a string a backslash makes
    // the loop step over the next character, so an escaped quote does not end the string.
    bool inString = false;
    for (std::size_t i = 0; i < json.out.size(); ++i) {
        char c = json.out[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        else if (c == '{' || c == '[') ++depth;
        else if (c == '}' || c == ']') --depth;
        // Checked at each step, because a closing bracket ahead of its opening one would still add
        // up to zero at the end.
        EXPECT_GE(depth, 0);
    }
    EXPECT_EQ(depth, 0);
    // An unclosed string would hide all the brackets after it, so the depth means something only
    // together with this check.
    EXPECT_FALSE(inString);
}

// The connector line: the connector the card is left on and why, from what
// the interface chip and the controller saw while the adapter initialized.
TEST(RunReport, SaysWhatMediaSelectionSawOnTheCard) {
    // The card text is inserted into a scenario, and the line is compared from its label to its
    // newline. Each step the driver took therefore has to appear in order, with nothing added at
    // the end.
    struct Case {
        const char* name;
        const char* card;  // word 4, cables and faults
        const char* line;  // the whole line after "connector: "
    };
    // Bits 2..1 of word 4 choose the connector: 0x0002 (01) and 0x0006 (11) give A, 0x0000 and
    // 0xFFF9 (00) give B. A move changes only those bits, so 0xFFF9 becomes 0xFFFB. The fault bit
    // is 0x20 for A and 0x10 for B. On the power-up connector, 2 faults in 31 reads leave the card
    // where it is, and 30 in 32 make the driver try the other. A self-test appears only where the
    // driver takes the card to be on B.
    const Case cases[] = {
        {"A sound: the vote alone keeps it",
         "eeprom_word4 = 0x0002\nconnector_a = \"sound\"\nconnector_b = \"sound\"\n",
         "A (kept from power-up): A: fault bit (0x20) set in 2 of 31 status reads"},
        {"A without link, B sound",
         "eeprom_word4 = 0x0002\nconnector_a = \"faulty\"\nconnector_b = \"sound\"\n",
         "B (moved from A): A: fault bit (0x20) set in 30 of 32 status reads; EEPROM word 4 rewritten 0x0002 -> "
         "0x0000; reload: A -> B; B: fault bit (0x10) set in 0 of 30 status reads; self-test on B: 2 frames sent, 2 "
         "came back, 2 intact"},
        {"word 4 bits 2..1 = 11 put the card on A",
         "eeprom_word4 = 0x0006\nconnector_a = \"sound\"\nconnector_b = \"sound\"\n",
         "A (kept from power-up): A: fault bit (0x20) set in 2 of 31 status reads"},
        {"B at power-up and sound",
         "eeprom_word4 = 0xFFF9\nconnector_a = \"sound\"\nconnector_b = \"sound\"\n",
         "B (kept from power-up): B: fault bit (0x10) set in 2 of 31 status reads; self-test on B: 2 frames sent, 2 "
         "came back, 2 intact"},
        {"B at power-up with an open segment: the other bits of word 4 are kept",
         "eeprom_word4 = 0xFFF9\nconnector_a = \"sound\"\nconnector_b = \"faulty\"\n",
         "A (moved from B): B: fault bit (0x10) set in 30 of 32 status reads; EEPROM word 4 rewritten 0xFFF9 -> "
         "0xFFFB; reload: B -> A; A: fault bit (0x20) set in 0 of 30 status reads"},
        // Neither works: detection gives up on B; the report-only pass after
        // it reads the status once more.
        {"neither connector works",
         "eeprom_word4 = 0x0002\nconnector_a = \"faulty\"\nconnector_b = \"faulty\"\n",
         "B (moved from A): A: fault bit (0x20) set in 30 of 32 status reads; EEPROM word 4 rewritten 0x0002 -> "
         "0x0000; reload: A -> B; B: fault bit (0x10) set in 30 of 31 status reads; B: fault bit (0x10) set in 1 of 1 "
         "status reads"},
        {"the self-test fails on B: back to A",
         "eeprom_word4 = 0x0002\nconnector_a = \"faulty\"\n"
         "connector_b = { state = \"noisy\", crc_error_rate = 1.0, collision_chance = 0.0 }\n",
         "A (back where it powered up): A: fault bit (0x20) set in 30 of 32 status reads; EEPROM word 4 rewritten "
         "0x0002 -> 0x0000; reload: A -> B; B: fault bit (0x10) set in 0 of 31 status reads; self-test on B: 16 frames "
         "sent, 16 came back, 0 intact; EEPROM word 4 rewritten 0x0000 -> 0x0002; reload: B -> A; A: fault bit (0x20) "
         "set in 1 of 1 status reads; A: fault bit (0x20) set in 1 of 1 status reads"},
        // Every attempt collides: the self-test gives up on the first frame
        // while it is still backing off, and the stop ends it unsent.
        {"every attempt on B collides: back to A",
         "eeprom_word4 = 0x0002\nconnector_a = \"faulty\"\n"
         "connector_b = { state = \"noisy\", crc_error_rate = 0.0, collision_chance = 1.0 }\n",
         "A (back where it powered up): A: fault bit (0x20) set in 30 of 32 status reads; EEPROM word 4 rewritten "
         "0x0002 -> 0x0000; reload: A -> B; B: fault bit (0x10) set in 0 of 31 status reads; self-test on B: 1 frame "
         "never left the card (TSR 0x04, stopped while retrying after collisions); EEPROM word 4 rewritten 0x0000 -> "
         "0x0002; reload: B -> A; A: fault bit (0x20) set in 1 of 1 status reads; A: fault bit (0x20) set in 1 of 1 "
         "status reads"},
        // The driver then takes A for B: it samples B's bit, which A never
        // shows, and runs its self-test on A's dead cable: no frame leaves.
        {"the EEPROM will not program: the reload keeps A",
         "eeprom_word4 = 0x0002\nconnector_a = \"faulty\"\nconnector_b = \"sound\"\n"
         "[[card.fault]]\nkind = \"eeprom_wont_program\"\n",
         "A (kept from power-up): A: fault bit (0x20) set in 30 of 32 status reads; reload: still on A; A: fault bit "
         "(0x20) set in 31 of 32 status reads; self-test on A: 16 frames never left the card (TSR 0x11, carrier sense "
         "lost); A: fault bit (0x20) set in 1 of 1 status reads"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's keys must come straight after irq, since a TOML key belongs to the table
        // header above it; placed after the registry table they would describe the adapter. The
        // case with a fault opens a table of its own, which also has to precede the registry.
        std::string text = std::string("[[card]]\nio_base = 0x300\nirq = 10\n") + c.card +
                           "[registry.P]\nIoBaseAddress = 0x300\nInterruptNumber = 10\n";
        ToolResult r = runTool({"run", dir.write("m.toml", text)});
        // Even a card with two dead connectors must give status 0, because the report is what
        // describes the trouble.
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        // The newlines on both sides make this a match of the whole line, so an extra step at its
        // end would be noticed.
        EXPECT_NE(r.out.find(std::string("\n  connector: ") + c.line + "\n"), std::string::npos) << r.out;
    }
}

// The chip's media log is bounded: a run of back-to-back status reads is one
// entry, a read after any other access to the chip starts a new one, and
// entries past the bound are only counted, which the report says.
TEST(RunReport, TheChipsMediaLogIsBoundedAndSaysWhatItDropped) {
    // The card is constructed on the machine, so the machine is declared first and destroyed last.
    sim::Machine machine;
    sim::CardDescription d;
    sim::Card card(machine, d);
    // Both ports are offsets from the card's base. Reading the first adds to the media log, and
    // touching the second ends a run of reads.
    const std::uint16_t status = d.ioBase + sim::chip::kStatus, eeprom = d.ioBase + sim::chip::kEepromPort;
    for (int i = 0; i < 5; ++i) machine.inByte(status);
    // Five reads in a row must have made a single entry. The size is asserted because the next
    // line reads that entry.
    ASSERT_EQ(card.chip().mediaLog().size(), 1u);
    EXPECT_EQ(card.chip().mediaLog()[0].reads, 5u);
    // Ten more runs than the log can hold, so the number dropped is known exactly.
    const std::size_t runs = sim::InterfaceChip::kMediaLogLength + 10;
    // Counting starts at 1 because the five reads above already made the first entry. The loop
    // adds runs - 1 more, which makes kMediaLogLength + 10 in all.
    for (std::size_t i = 1; i < runs; ++i) {
        // The write to the EEPROM port is the other access that separates one status read from the
        // next. Without it all the reads would join the first entry and nothing would be dropped.
        machine.outByte(eeprom, 0);
        machine.inByte(status);
    }
    EXPECT_EQ(card.chip().mediaLog().size(), sim::InterfaceChip::kMediaLogLength);
    EXPECT_EQ(card.chip().mediaLogDropped(), 10u);
    // The last entry kept still has its single read: reads that arrive once the log is full are
    // not added to it.
    EXPECT_EQ(card.chip().mediaLog().back().reads, 1u);

    tools::MediaReport m;
    // The step is filled by position, so the order of the members matters: here 31 is the number
    // of reads and 2 the number with the fault bit set, printed as 2 of 31. Connector A stands
    // both before and after, which the text calls kept from power-up.
    m.steps.push_back({tools::MediaStep::Kind::StatusReads, 0, 'A', 'A', 0, 0, 31, 0, 2});
    // The chip's own count is carried over, so the closing words about 10 events not kept link the
    // log's bound to what the reader sees.
    m.dropped = card.chip().mediaLogDropped();
    EXPECT_EQ(m.text(), "A (kept from power-up): A: fault bit (0x20) set in 2 of 31 status reads; 10 later events not kept");
}

// The packets' invariant: a clear FAILED line for each way it can break.
TEST(RunReportText, PacketsNotCompletedExactlyOnceAreFailed) {
    // The three numbers are the three ways to break the rule: a packet that never came back, one
    // that came back when it was not outstanding, and one still held once the adapter had halted.
    struct Case {
        const char* name;
        int notCompleted;
        std::uint64_t unknownCompletions;
        std::size_t heldAfterHalt;
        const char* says;
    };
    // Each failing case sets one count and leaves the others at zero, so a failure line can come
    // from that count alone.
    const Case cases[] = {
        {"clean", 0, 0, 0, "packets: all 5 handed to the driver completed exactly once"},
        {"never completed", 1, 0, 0, "packets: FAILED: 1 packet(s) handed to the driver never completed"},
        {"completed twice", 0, 1, 0, "packets: FAILED: Pcether1: 1 completion(s) of packets not outstanding"},
        {"still held", 0, 0, 3, "packets: FAILED: Pcether1: 3 packet(s) still held after the halt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tools::RunReport r;
        r.trafficRun = true;
        // This count belongs to the run as a whole, which is why its message names no adapter; the
        // other two are set on a station and are reported under its name.
        r.sendsNotCompleted = c.notCompleted;
        tools::AdapterReport a;
        a.name = "Pcether1";
        // The wire report has to exist before its fields can be set through the arrow. Its 5 sends
        // are the total that the line for the clean case quotes.
        a.wire = tools::WireReport{};
        a.wire->sends = 5;
        r.adapters.push_back(a);
        tools::StationReport st;
        // The station bears the adapter's name and the role of a stack, as it stands for the
        // protocol side of that adapter.
        st.name = "Pcether1";
        st.role = "stack";
        st.link = sim::LinkResults{};
        st.link->unknownCompletions = c.unknownCompletions;
        st.sendsOutstanding = c.heldAfterHalt;
        r.stations.push_back(st);
        std::string text = r.text();
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        bool clean = c.notCompleted == 0 && c.unknownCompletions == 0 && c.heldAfterHalt == 0;
        // Works in both directions: a broken count must produce a failure line, and the clean case
        // must not contain one anywhere in the text.
        EXPECT_EQ(text.find("packets: FAILED") == std::string::npos, clean) << text;
    }
}

// An overflow's line says when the driver restarted the receiver and how
// long after that it took its first frame, or that it never did.
TEST(RunReportText, OverflowsSayTheRestartAndTheFirstFrameAfterIt) {
    using std::nullopt;
    // Times in the report are nanoseconds, so 4 * ms is 4.000 ms, and 6500 * 1000 is 6.500 ms,
    // which a whole multiple of ms cannot express.
    const sim::Nanoseconds ms = 1000000;
    struct Case {
        // An absent value means that the event never happened, which differs from its happening at
        // time 0.
        std::optional<sim::Nanoseconds> restarted, resumed;
        const char* says;
    };
    // All four combinations of the two times are covered. With both present the delay is their
    // difference, 6.5 - 4 = 2.5 ms. With only a first frame the receiver recovered without the
    // driver, so no delay is given.
    const Case cases[] = {
        {4 * ms, 6500 * 1000,
         "ring overflow at 2.000 ms: 3 frames missed; recovered: the driver restarted the receiver at 4.000 ms, which "
         "took its first frame again 2.500 ms later, at 6.500 ms\n"},
        {4 * ms, nullopt,
         "ring overflow at 2.000 ms: 3 frames missed; the driver restarted the receiver at 4.000 ms, which took no "
         "frame after that\n"},
        {nullopt, 6500 * 1000,
         "ring overflow at 2.000 ms: 3 frames missed; recovered: the receiver took its first frame again at 6.500 ms\n"},
        {nullopt, nullopt,
         "ring overflow at 2.000 ms: 3 frames missed; the receiver was not restarted and took no frame after it\n"},
    };
    for (const Case& c : cases) {
        tools::RunReport r;
        tools::AdapterReport a;
        a.name = "Pcether1";
        a.wire = tools::WireReport{};
        // Filled by position: when the overflow began, how many frames it missed, the restart and
        // the first frame stored after it.
        a.overflows.push_back({2 * ms, 3, c.restarted, c.resumed});
        // The number of overflows is a field apart from the list, so both have to be set for the
        // report to be consistent.
        a.overflowCount = 1;
        r.adapters.push_back(a);
        std::string text = r.text();
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
}

// Where one overflow ends and the next begins: a frame missed after the
// restart, before any is stored, is the receiver locking anew.
TEST(RunReportText, AFrameMissedAfterTheRestartOpensANewOverflow) {
    const sim::Nanoseconds ms = 1000000;
    struct Case {
        const char* name;
        // The events are given in rising time order, as the tally would receive them during a run.
        std::vector<std::pair<char, int>> events;  // missed, stored or restarted, at ms
        std::vector<const char*> says;              // one line per overflow
    };
    // In the first case two misses before the restart belong to one overflow, and the frame at 4
    // ms closes it, 1 ms after the restart. In the second the miss at 3 ms follows the restart at
    // 2 ms with nothing stored between, so the first overflow ends without recovery. The second
    // overflow starts at 3 ms and has no restart of its own, so its line names only the frame at 4
    // ms.
    const Case cases[] = {
        {"stored after the restart",
         {{'m', 1}, {'m', 2}, {'r', 3}, {'s', 4}},
         {"ring overflow at 1.000 ms: 2 frames missed; recovered: the driver restarted the receiver at 3.000 ms, which "
          "took its first frame again 1.000 ms later, at 4.000 ms\n"}},
        {"missed after the restart",
         {{'m', 1}, {'r', 2}, {'m', 3}, {'s', 4}},
         {"ring overflow at 1.000 ms: 1 frames missed; the driver restarted the receiver at 2.000 ms, which took no "
          "frame after that\n",
          "ring overflow at 3.000 ms: 1 frames missed; recovered: the receiver took its first frame again at 4.000 ms\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tools::OverflowTally tally;
        // Any letter other than m and s is taken as a restart. The small numbers become
        // nanoseconds by multiplying with ms.
        for (auto [what, at] : c.events) {
            if (what == 'm') tally.missed(at * ms);
            else if (what == 's') tally.stored(at * ms);
            else tally.restarted(at * ms);
        }
        EXPECT_EQ(tally.count(), c.says.size());
        // Each case ends in a stored frame, and that frame can recover only the overflow still
        // open, so the number is 1 even where two overflows were counted.
        EXPECT_EQ(tally.recovered(), 1u);
        tools::RunReport r;
        tools::AdapterReport a;
        a.name = "Pcether1";
        a.wire = tools::WireReport{};
        // List, count and recoveries are copied from the tally, so the text below is produced from
        // what the tally worked out and not from numbers written by hand.
        a.overflows = tally.listed();
        a.overflowCount = tally.count();
        a.overflowsRecovered = tally.recovered();
        r.adapters.push_back(a);
        std::string text = r.text();
        std::string lines;
        // Collects each overflow line without its two-space indent but with its newline. For a
        // line found at 100 whose newline is at 150, the length is 150 + 1 - 100 - 2 = 49, which
        // covers 102 to 150. The search resumes one character on, so the same line is not found
        // twice.
        for (std::size_t at = text.find("  ring overflow"); at != std::string::npos; at = text.find("  ring overflow", at + 1))
            lines += text.substr(at + 2, text.find('\n', at) + 1 - at - 2);
        std::string want;
        for (const char* line : c.says) want += line;
        // Full equality is used here instead of a search, since an additional overflow line is
        // just the mistake this test has to catch.
        EXPECT_EQ(lines, want) << text;
    }
}

// The default scenario's traffic, as JSON: the same numbers the text shows.
TEST(RunReportJson, CarriesTheTrafficOfTheDefaultScenario) {
    // No scenario is named, so these numbers belong to the default one and have to be updated when
    // its traffic or timing changes.
    ToolResult json = runTool({"run", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    // Several fragments describe the same facts from different sides and must agree. The 10 frames
    // missed appear in the adapter's count, in the overflow and in the OID the driver answers. The
    // rewrite from 2 to 0 is the move from A to B that connector_reason tells in words. The
    // restart at 234404600 ns and the first frame at 256701000 ns lie 22.2964 ms apart. One OID
    // name is looked for twice, once with its number and once with its description.
    for (const char* f : {
             "\"run\": true,",
             "\"connector_reason\": \"B (moved from A): A: fault bit (0x20) set in 30 of 32 status reads;",
             "\"kind\": \"word4_rewrite\",\n            \"from\": 2,\n            \"to\": 0\n",
             "\"kind\": \"reload\",\n            \"word4\": 0,\n            \"from_connector\": \"A\",\n"
             "            \"connector\": \"B\"\n",
             "\"kind\": \"self_test\",\n            \"connector\": \"B\",\n            \"frames_sent\": 2,\n"
             "            \"came_back\": 2,\n            \"intact\": 2,\n            \"never_left\": 0,\n"
             "            \"never_left_tsr\": 0\n",
             "\"transfers\": 3,\n          \"bytes_transferred\": 2316,\n          \"sent_ok\": 8,\n"
             "          \"sent_failed\": 0,\n          \"aborted_at_halt\": 0\n",
             "\"unread_tallies\": {\n          \"alignment\": 0,\n          \"crc\": 0,\n          \"missed\": 0\n",
             "\"missed\": 10,",
             "\"OID_GEN_RCV_NO_BUFFER\": 10,",
             "\"OID_GEN_RCV_NO_BUFFER\": \"missed for no buffer\",",
             "\"oids_never_counted\": [\n          \"OID_802_3_XMIT_ONE_COLLISION\",",
             "\"overflow_count\": 1,\n        \"overflows_recovered\": 1\n",
             "\"frames_missed\": 10,\n            \"restarted_ns\": 234404600,\n            \"resumed_ns\": 256701000\n",
             "\"name\": \"host\",\n        \"role\": \"peer\",",
             "\"pings_sent\": 6,\n        \"pings_answered\": 6,",
             "\"udp_delivered\": 63,",
             "\"sends_not_completed\": 0,",
         })
        EXPECT_NE(json.out.find(f), std::string::npos) << f << "\n" << json.out;
}

}  // namespace
}  // namespace pcether::test
