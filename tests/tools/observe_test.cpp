// What a run writes for looking at it: the trace that names its card and
// keeps to a window or a card, the EEPROM's commands decoded, and the handler
// spans for trace viewers, nested as NDIS nests the calls.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "tests/tools/tool_support.h"

namespace {

using namespace pcether::test;

// Runs the tool with its trace options and reads back the files it wrote. The text traces are
// split into lines, and the helpers take each line apart into its time, the card it names and
// whether it is a register access; the tests then compare filtered traces with full ones or with
// known times. The event file is replayed as a stack of open spans per track, which shows whether
// spans close in order and nest only where mayNest allows.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// "   123.500 us  W CR ..." -> 123500 (ns).
long long timeOf(const std::string& line) { return std::llround(std::stod(line) * 1000); }

// What follows the time: "W CR ...", "card@0x300  W CR ...", "-- note".
std::string afterTime(const std::string& line) {
    // The mark is five characters long, so the result starts right after it. A line without the
    // mark gives an empty string, which access then rejects.
    auto at = line.find(" us  ");
    return at == std::string::npos ? std::string() : line.substr(at + 5);
}

// The card an access line names ("" for none); false for other lines.
bool access(const std::string& line, std::string* card = nullptr) {
    std::string rest = afterTime(line);
    std::string named;
    if (rest.rfind("card@", 0) == 0) {
        // For a line reading card@0x300  W CR this takes card@0x300 and leaves the blanks and the
        // access in rest.
        named = rest.substr(0, rest.find(' '));
        rest = rest.substr(named.size());
    }
    rest.erase(0, rest.find_first_not_of(' '));
    // An access is a lone R or W followed by a blank, so notes and words that merely begin with
    // those letters do not count. On false the caller's card is left as it was.
    if (rest.size() < 2 || (rest[0] != 'R' && rest[0] != 'W') || rest[1] != ' ') return false;
    if (card) *card = named;
    return true;
}
bool isAccess(const std::string& line) { return access(line); }

TEST(RunTrace, WithTwoCardsEveryCardAccessNamesItsCardAndACardFilterKeepsThatCardsOnly) {
    TempDir dir;
    const std::string scenario = sourcePath("scenarios/two-cards.toml");
    ASSERT_EQ(runTool({"run", scenario, "--trace", dir.file("all.txt")}).status, 0);
    // The same scenario runs again with the filter as the only difference, so its access lines can
    // be compared with those picked from the full trace.
    ASSERT_EQ(runTool({"run", scenario, "--trace", dir.file("one.txt"), "--trace-card", "0x340"}).status, 0);
    std::map<std::string, int> perCard;
    std::vector<std::string> of340;
    for (const std::string& l : linesOf(fileText(dir.file("all.txt")))) {
        std::string card;
        if (!access(l, &card)) continue;
        ++perCard[card];
        // The whole line is kept, time and card name included. The comparison at the end therefore
        // also shows that filtering changes neither the run's timing nor how the remaining card is
        // named.
        if (card == "card@0x340") of340.push_back(l);
        if (card.empty()) {
            EXPECT_NE(l.find("PIC"), std::string::npos) << "an access that names no card: " << l;
        }
    }
    // Both cards must have been busy, otherwise the filter could pass with next to nothing to
    // separate.
    EXPECT_GT(perCard["card@0x300"], 1000);
    EXPECT_GT(perCard["card@0x340"], 1000);

    std::vector<std::string> filtered;
    for (const std::string& l : linesOf(fileText(dir.file("one.txt")))) {
        if (isAccess(l)) filtered.push_back(l);
        // These two checks cover every line, not just accesses, so notes and handler records of
        // the other card are caught as well.
        EXPECT_EQ(l.find("card@0x300"), std::string::npos) << "the other card's record: " << l;
        EXPECT_EQ(l.find("Pcether1 "), std::string::npos) << "the other adapter's record: " << l;
    }
    EXPECT_EQ(filtered, of340);
}

TEST(RunTrace, AWindowOfTimeKeepsTheRecordsFromItsStartToBeforeItsEnd) {
    // The window's edges fall on records: the line raised for the stack's
    // first frame at 191953.600 us, and the peer's frame stored at 192020.800 us.
    TempDir dir;
    // The options are in milliseconds and the trace prints microseconds: 191.9536 is 191953.600
    // us, or 191953600 ns as timeOf returns it. No scenario is named, so the default one runs, and
    // the times hold only as long as its timing stays the same.
    ASSERT_EQ(runTool({"run", "--trace", dir.file("t.txt"), "--trace-from", "191.9536", "--trace-to", "192.0208"}).status,
              0);
    const std::vector<std::string> lines = linesOf(fileText(dir.file("t.txt")));
    // front() on an empty vector is undefined, so an empty trace has to end the test here.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(timeOf(lines.front()), 191953600) << lines.front();
    for (const std::string& l : lines) {
        EXPECT_GE(timeOf(l), 191953600) << l;
        // The end is exclusive: the record at exactly 192020800 ns must be absent, while the one
        // at the start must be the first line.
        EXPECT_LT(timeOf(l), 192020800) << l;
    }
    EXPECT_NE(fileText(dir.file("t.txt")).find("IRQ 10 line high"), std::string::npos);
}

TEST(RunTrace, TheEepromsCommandsAreOneLineEachUnlessItsAccessesAreAskedFor) {
    TempDir dir;
    ASSERT_EQ(runTool({"run", "--trace", dir.file("t.txt")}).status, 0);
    ASSERT_EQ(runTool({"run", "--trace", dir.file("raw.txt"), "--trace-raw-eeprom", "--trace-to", "80"}).status, 0);
    std::vector<std::string> commands;
    int eepromAccesses = 0;
    for (const std::string& l : linesOf(fileText(dir.file("t.txt")))) {
        // A decoded command has EEPROM directly after the time, while a register access has R or W
        // in between. Skipping four characters drops the unit and the blanks and keeps the
        // command's text.
        auto at = l.find("us  EEPROM ");
        if (at != std::string::npos) commands.push_back(l.substr(at + 4));
        if (access(l) && afterTime(l).find(" EEPROM ") != std::string::npos) ++eepromAccesses;
    }
    // Media selection reads word 4, rewrites it for connector B and reads it back.
    const std::vector<std::string> want = {
        "EEPROM READ word 4 = 0x0002", "EEPROM EWEN (write enable)",  "EEPROM ERASE word 4",
        "EEPROM WRITE word 4 = 0x0000", "EEPROM EWDS (write disable)", "EEPROM READ word 4 = 0x0000",
    };
    // Comparing the vectors checks order and number too, so a repeated or missing command fails as
    // much as a wrong value.
    EXPECT_EQ(commands, want);
    EXPECT_EQ(eepromAccesses, 1) << "only the reload is shown as an access";
    int rawAccesses = 0;
    for (const std::string& l : linesOf(fileText(dir.file("raw.txt")))) {
        // With raw accesses asked for, no decoded line may remain, or the same command would be
        // shown twice.
        EXPECT_NE(afterTime(l).rfind("EEPROM ", 0), 0u) << l;
        if (access(l) && afterTime(l).find(" EEPROM ") != std::string::npos) ++rawAccesses;
    }
    // Each command is clocked through the port bit by bit, so six commands that take six lines
    // when decoded become tens of thousands of accesses, even with the trace cut at 80 ms.
    EXPECT_GT(rawAccesses, 60000);
}

TEST(RunTrace, LimitsThatNameNothingAreRefused) {
    TempDir dir;
    const std::string t = dir.file("t.txt");
    // The second card name ends in the letter O, not a zero. Equal bounds are refused because the
    // end is exclusive and the window would hold nothing. The last case has a valid option but a
    // directory that does not exist.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"run", "--trace", t, "--trace-card", "0x300"}, "--trace-card: \"0x300\" is no card of the scenario"},
        {{"run", "--trace", t, "--trace-card", "card@0xCO"}, "is no card of the scenario"},
        {{"run", "--trace-card", "0xC0"}, "limit --trace, which is not given"},
        {{"run", "--trace", t, "--trace-from", "5", "--trace-to", "5"}, "--trace-to must come after --trace-from"},
        {{"run", "--trace", t, "--trace-from", "-1"}, "--trace-from: \"-1\" is not"},
        {{"run", "--trace", t, "--vcd", t}, "two outputs cannot go to the same file"},
        {{"run", "--trace-events", dir.file("no/such/dir/e.json")}, "e.json: cannot be written"},
    };
    for (const auto& c : cases) {
        ToolResult r = runTool(c.args);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // The counterpart to the refusals: the card's name as the trace prints it is accepted, as the
    // bare address is in the two-card test.
    EXPECT_EQ(runTool({"run", "--trace", t, "--trace-card", "card@0xC0", "--trace-to", "1"}).status, 0);
}

// Which span may hold which, on a track: NDIS calls the deferred handlers
// one at a time, and nests only an indication in the handler that makes it,
// the protocols' TransferData and sends in the indication, and the
// synchronized routine in the handler that asks for it.
bool mayNest(const std::string& parent, const std::string& child) {
    // An empty parent means that no span is open on the track. Synchronize may sit in any open
    // span but not stand alone; the names not listed here must be outermost.
    if (child == "Synchronize") return !parent.empty();
    if (child == "IndicateReceive") return parent == "HandleInterrupt";
    if (child == "TransferData") return parent == "IndicateReceive";
    if (child == "Send") return parent.empty() || parent == "IndicateReceive";
    return parent.empty();
}

TEST(RunTraceEvents, SpansAreClosedAndNestOnlyWhereNdisNestsTheCalls) {
    TempDir dir;
    ASSERT_EQ(runTool({"run", "--trace-events", dir.file("e.json")}).status, 0);
    nlohmann::json doc = nlohmann::json::parse(fileText(dir.file("e.json")));
    // The key is the process and thread of an event. Each track has its own stack of open span
    // names, so spans on different tracks may overlap freely.
    std::map<std::pair<int, int>, std::vector<std::string>> open;
    std::map<std::pair<int, int>, double> last;
    std::map<std::pair<int, int>, std::string> trackName;
    std::set<std::pair<std::string, std::string>> seen;
    std::map<std::string, int> instants;
    std::map<std::pair<int, int>, double> frameStart;
    std::map<std::pair<int, int>, int> bytesOf;
    std::set<int> packetsSent;
    int frames = 0, completions = 0;
    // Reads the number that follows a marker, or gives -1 when the marker is absent. An empty
    // marker matches at the start, so the text must then begin with the number.
    auto number = [](const std::string& text, const std::string& after) {
        auto at = text.find(after);
        return at == std::string::npos ? -1 : std::stoi(text.substr(at + after.size()));
    };
    for (const auto& e : doc.at("traceEvents")) {
        const std::string ph = e.at("ph");
        const auto track = std::make_pair(e.at("pid").get<int>(), e.at("tid").get<int>());
        // Metadata is handled before the timestamp is read. It names the tracks and has to come
        // before the spans that are checked against those names.
        if (ph == "M") {
            if (e.at("name") == "thread_name") trackName[track] = e.at("args").at("name");
            continue;
        }
        const double ts = e.at("ts");
        EXPECT_GE(ts, last[track]) << e.dump();
        last[track] = ts;
        const std::string name = e.at("name");
        std::vector<std::string>& stack = open[track];
        if (ph == "B") {
            const std::string parent = stack.empty() ? "" : stack.back();
            // Frames and collisions are events on the wire, not handler calls, so the nesting rule
            // and the track names below do not apply to them.
            EXPECT_TRUE(mayNest(parent, name) || name == "frame" || name == "collision")
                << name << " inside " << (parent.empty() ? "nothing" : parent) << " at " << ts;
            const bool interruptLevel = name == "DisableInterrupt" || name == "ISR";
            if (name != "frame" && name != "collision") {
                EXPECT_EQ(trackName[track], interruptLevel ? "interrupt level" : "deferred level") << name << " at " << ts;
            }
            seen.insert({parent, name});
            stack.push_back(name);
            if (name == "frame") {
                frameStart[track] = ts;
                // A frame holds the medium for its preamble and bytes, 0.8 us each.
                bytesOf[track] = number(e.at("args").at("call"), "");
            }
            if (name == "Send") packetsSent.insert(number(e.at("args").at("call"), "packet "));
        } else if (ph == "E") {
            // back() and pop_back() need an open span, so a stray end stops the test instead of
            // reading an empty stack.
            ASSERT_FALSE(stack.empty()) << "a span closed that was not open: " << e.dump();
            EXPECT_EQ(stack.back(), name) << "spans closed out of order at " << ts;
            stack.pop_back();
            if (name == "frame") {
                ++frames;
                // At 0.8 us a byte, a count of 64 gives (64 + 8) * 0.8 = 57.6 us. The tolerance
                // only absorbs floating-point rounding.
                EXPECT_NEAR(ts - frameStart[track], (bytesOf[track] + 8) * 0.8, 1e-6) << "the frame ending at " << ts;
            }
        } else {
            EXPECT_EQ(ph, "i");
            // The part before the parenthesis is the key, so completions of different packets
            // share one count. A name without a parenthesis is kept whole, because substr accepts
            // npos as a length.
            ++instants[name.substr(0, name.find('('))];
            if (name.rfind("SendComplete(", 0) == 0) {
                ++completions;
                // Events are read in file order, so the packet's Send must already have opened
                // when its completion appears.
                EXPECT_TRUE(packetsSent.count(number(name, "packet "))) << name << " of a packet never sent";
            }
        }
    }
    for (const auto& [track, stack] : open) EXPECT_TRUE(stack.empty()) << stack.size() << " spans left open";
    // The default run has them all: its pings answered from inside the
    // indication, its long datagrams fetched with TransferData.
    for (const auto& pair : std::vector<std::pair<std::string, std::string>>{
             {"HandleInterrupt", "IndicateReceive"}, {"IndicateReceive", "TransferData"},
             {"IndicateReceive", "Send"}, {"", "DisableInterrupt"}, {"", "Initialize"}, {"", "Halt"}, {"", "frame"}})
        EXPECT_TRUE(seen.count(pair)) << pair.second << " inside " << pair.first;
    EXPECT_GT(instants["INT high"], 10);
    EXPECT_EQ(instants["IRQ 10 delivered"], instants["IRQ 10 requested"]);
    EXPECT_GT(completions, 5);
    EXPECT_GT(frames, 80);
}

}  // namespace
