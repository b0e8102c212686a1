/*
 * Turns the words of a command line into one simulated run and a process exit status. pcetherMain
 * lets CLI11 fill a RunArguments with mostly raw text; run() then converts the numbers, loads the
 * scenario, hands both to runScenario and prints the report that comes back. Conversion problems
 * travel as thrown Usage values and library errors as exceptions, and both end in refuse(), so
 * they look alike to the user. Reports and help go to `out`, refusals and the progress line to
 * `err`. The progress line has to be erased before the report is printed, because both may share
 * one terminal.
 */
#include "tools/pcether/cli.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "sim/guest/guest_driver.h"
#include "sim/ndis/registry.h"
#include "sim/scenario/scenario.h"
#include "tools/pcether/report.h"
#include "tools/pcether/run.h"

namespace pcether::tools {
namespace {

constexpr const char* kVersion = "pcether 0.1";

constexpr const char* kRunFooter =
    "With no SCENARIO (and no --machine/--registry) the built-in default scenario runs.\n"
    "\n"
    "Exit status:\n"
    "  0  the run passed: every expectation of the scenario held\n"
    "  1  the run failed: an expectation did not hold (the report says which)\n"
    "  2  the command line, the scenario, a registry or an input file was refused\n"
    "\n"
    "Formats: the scenario (TOML) and registry (REGEDIT4 .reg) files, the report\n"
    "(text and --json), the trace and the capture are described in README.md,\n"
    "sections \"Scenarios\" and \"Reading the report\"; examples are in scenarios/.";

// A usage error: one line, exit 2.
struct Usage {
    // Holds the text without the "pcether: " prefix, which refuse() puts in front.
    std::string message;
};

// Line breaks become spaces and trailing spaces are cut, so "bad key\n" gives "bad key". An empty
// string stays empty. Exception texts pass through here because they may span lines.
std::string oneLine(std::string s) {
    for (char& c : s) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Prints a refusal: one line on `err` and, for --json, the same as a JSON
// object on `out`, so that a reader of the JSON sees why there is no report.
int refuse(const std::string& message, bool json, std::FILE* out, std::FILE* err) {
    // The message is an argument and not the format, so a percent sign in a quoted file name
    // prints as it is.
    std::fprintf(err, "pcether: %s\n", message.c_str());
    if (json) {
        std::string j = refusalJson(message);
        std::fwrite(j.data(), 1, j.size(), out);
        std::fflush(out);
    }
    // Handing back the status lets a caller end with `return refuse(...)`.
    return kUsage;
}

// Whole decimal numbers, and for a duration a decimal fraction: the same
// forms for --seed and --duration (no sign, exponent, hex or spaces).
bool decimalForm(const std::string& text, bool fraction) {
    // `digits` counts the digits before the point, and the text is accepted only when the scan
    // reaches its end. With `fraction`, "12.5" passes while "", ".5", "12." and "1e3" do not.
    std::size_t i = 0, digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    // Asking for a digit before the point makes ".5" stop at i = 0, where the final test turns it
    // down.
    if (fraction && i < text.size() && text[i] == '.' && digits > 0) {
        ++i;
        std::size_t after = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++after;
        if (after == 0) return false;
    }
    return digits > 0 && i == text.size();
}

// Builds the value digit by digit instead of using a library call, so that overflow past 64 bits
// is refused and not clamped. The same sentence, with the allowed range, answers every bad form.
std::uint64_t parseSeed(const std::string& text) {
    const std::string range = "a whole number from 0 to 18446744073709551615";
    // The largest seed has 20 digits, so longer text is refused at once, even when the extra
    // digits are leading zeros.
    if (!decimalForm(text, false) || text.size() > 20) throw Usage{fmt::format("--seed: \"{}\" is not {}", text, range)};
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') throw Usage{fmt::format("--seed: \"{}\" is not {}", text, range)};
        unsigned d = static_cast<unsigned>(c - '0');
        // Tests before multiplying, since v * 10 + d would wrap silently. After
        // 1844674407370955161 a final 5 gives the limit 1844674407370955161 and passes; a final 6
        // gives the limit 1844674407370955160 and is refused.
        if (v > (UINT64_MAX - d) / 10) throw Usage{fmt::format("--seed: \"{}\" is not {}", text, range)};
        v = v * 10 + d;
    }
    return v;
}

// Serves three options; `option` only chooses the name shown in the refusal. Fractions are kept,
// so "2.5" is two and a half milliseconds.
double parseDuration(const std::string& text, const char* option = "--duration") {
    std::string range = fmt::format("a number of milliseconds from 0 to {:.0f}", sim::kMaxDurationMilliseconds);
    if (!decimalForm(text, true)) throw Usage{fmt::format("{}: \"{}\" is not {}", option, text, range)};
    // The form check has already turned away what strtod would take on its own, such as "inf",
    // "0x10" or leading spaces.
    double v = std::strtod(text.c_str(), nullptr);
    // A very long row of digits can overflow to infinity, hence the finite test. The maximum
    // itself is accepted, and zero needs no test because a sign never gets this far.
    if (!std::isfinite(v) || v > sim::kMaxDurationMilliseconds)
        throw Usage{fmt::format("{}: \"{}\" is not {}", option, text, range)};
    return v;
}

// One line on a terminal, redrawn as virtual time passes.
class Progress {
public:
    explicit Progress(std::FILE* tty) : tty_(tty), start_(std::chrono::steady_clock::now()) {}
    // Erases the line so that whatever is printed next starts in an empty row. Nothing is erased
    // if nothing was drawn.
    ~Progress() {
        if (drawn_) std::fprintf(tty_, "\r\033[K");
        std::fflush(tty_);
    }
    void update(sim::Nanoseconds now, sim::Nanoseconds end, std::uint64_t frames) {
        auto wall = std::chrono::steady_clock::now();
        // Redraws at most every 100 ms of wall time. The first call and a call with `now` at or
        // past `end` get through regardless, so the last state is shown.
        if (drawn_ && wall - last_ < std::chrono::milliseconds(100) && now < end) return;
        last_ = wall;
        double real = std::chrono::duration<double>(wall - start_).count();
        double virt = static_cast<double>(now) / 1e9;
        // Virtual seconds over wall seconds: 2 s simulated in 0.5 s prints 4.00x. The test avoids
        // a division by zero when the first update falls in the same clock tick as the start.
        std::string speed = real > 0 ? fmt::format("{:.2f}x real time", virt / real) : "";
        std::fprintf(tty_, "\r\033[Kpcether: %.3f of %.3f ms virtual time, %llu frames, %s", static_cast<double>(now) / 1e6,
                     static_cast<double>(end) / 1e6, static_cast<unsigned long long>(frames), speed.c_str());
        std::fflush(tty_);
        drawn_ = true;
    }

private:
    // Borrowed from the caller and not closed here.
    std::FILE* tty_;
    std::chrono::steady_clock::time_point start_, last_;
    bool drawn_ = false;
};

// What the parser stores before any meaning is checked. Numbers stay text so that run() can refuse
// them with the allowed range. An empty string stands for "not given", except that seed and
// duration have flags of their own, which makes `--seed ""` an error instead of being ignored.
struct RunArguments {
    std::string scenario;
    std::string machine;
    std::string registry;
    std::string seed;
    std::string duration;
    std::string trace;
    std::string pcap;
    std::string tap;
    std::string traceFrom, traceTo, traceCard, traceEvents, vcd;
    bool traceRawEeprom = false;
    std::string driver;
    bool json = false;
    bool noProgress = false;
    bool seedGiven = false;
    bool durationGiven = false;
};

// Chooses between a machine with its registry, a scenario file and the built-in scenario, and
// throws Usage for a mixture. `inputs` receives the paths involved, which run() passes on in
// options.inputFiles.
sim::Scenario loadScenario(const RunArguments& a, std::vector<std::string>& inputs) {
    if (!a.scenario.empty() && (!a.machine.empty() || !a.registry.empty()))
        throw Usage{"give either a SCENARIO or --machine with --registry, not both"};
    // True when exactly one of the two is given; the message then names the missing partner.
    if (a.machine.empty() != a.registry.empty())
        throw Usage{a.machine.empty() ? "--registry needs --machine" : "--machine needs --registry"};
    if (!a.machine.empty()) {
        sim::Scenario s = sim::Scenario::loadMachine(a.machine);
        s.registry = sim::Registry::load(a.registry);
        s.registryFile = a.registry;
        inputs = {a.machine, a.registry};
        return s;
    }
    if (a.scenario.empty()) return sim::Scenario::builtIn();
    sim::Scenario s = sim::Scenario::load(a.scenario);
    inputs = {a.scenario};
    if (!s.registryFile.empty()) inputs.push_back(s.registryFile);
    // Collects the files that traffic items name. A file named by two items is listed twice.
    auto replayed = [&](const std::vector<sim::Traffic>& traffic) {
        for (const sim::Traffic& t : traffic) {
            if (!t.file.empty()) inputs.push_back(t.file);
        }
    };
    for (const sim::PeerSetup& p : s.peers) replayed(p.traffic);
    for (const sim::StackSetup& st : s.stacks) replayed(st.traffic);
    return s;
}

// Works in stages: everything that can be refused is converted and loaded first, then the options
// are copied, then the simulation runs, then the report is printed. The returned value is the exit
// status.
int run(const RunArguments& a, std::FILE* out, std::FILE* err) {
    RunOptions options;
    std::vector<std::string> inputs;
    sim::Scenario scenario;
    try {
        // Assigned only when given, so the option otherwise keeps its default and does not
        // override the scenario's seed.
        if (a.seedGiven) options.seed = parseSeed(a.seed);
        if (a.durationGiven) options.durationMs = parseDuration(a.duration);
        if (!a.traceFrom.empty()) options.traceFromMs = parseDuration(a.traceFrom, "--trace-from");
        if (!a.traceTo.empty()) options.traceToMs = parseDuration(a.traceTo, "--trace-to");
        scenario = loadScenario(a, inputs);
    } catch (const Usage& u) {
        // Usage does not derive from std::exception, so the handler below would not catch it and
        // it would escape from pcetherMain.
        return refuse(u.message, a.json, out, err);
    } catch (const std::exception& e) {
        // Scenario, registry and input-file errors name their file, line and
        // key themselves.
        return refuse(oneLine(e.what()), a.json, out, err);
    }
    options.tracePath = a.trace;
    options.pcapPath = a.pcap;
    options.tap = a.tap;
    options.traceCard = a.traceCard;
    options.traceRawEeprom = a.traceRawEeprom;
    options.traceEventsPath = a.traceEvents;
    options.vcdPath = a.vcd;
    options.driverImage = a.driver;
    if (!a.driver.empty()) inputs.push_back(a.driver);
    options.inputFiles = inputs;

    std::optional<Progress> progress;
    // Both streams must be terminals: with the report sent to a file, or `err` to a log, no
    // control sequences are written.
    if (!a.noProgress && isatty(fileno(out)) && isatty(fileno(err))) {
        progress.emplace(err);
        // The callback refers to `progress` by reference, so the optional must stay filled until
        // runScenario has returned.
        options.progress = [&](sim::Nanoseconds now, sim::Nanoseconds end, std::uint64_t frames) {
            progress->update(now, end, frames);
        };
    }
    RunReport report;
    std::string error;
    int status;
    try {
        status = runScenario(scenario, options, report, &error);
    } catch (const sim::guest::ImageError& e) {
        // The image could not be loaded, as NT would not load it.
        std::fprintf(err, "pcether: %s\n", oneLine(e.what()).c_str());
        return kUsage;
    } catch (const sim::guest::GuestFault& e) {
        // Erases the progress line first, or the message would be appended to it.
        progress.reset();
        std::fprintf(err, "pcether: %s\n", oneLine(e.what()).c_str());
        return kFailed;
    }
    progress.reset();
    // For this status runScenario has left its reason in `error`, and there is no report to print.
    if (status == kUsage) return refuse(error, a.json, out, err);
    // A failed run prints its report as well; only the exit status tells it from a passed one.
    std::string text = a.json ? report.json() : report.text();
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
    return status;
}

}  // namespace

int pcetherMain(int argc, const char* const* argv, std::FILE* out, std::FILE* err) {
    CLI::App app{"pcether: the card's driver on a simulated PC", "pcether"};
    app.set_version_flag("--version", kVersion);
    // Makes a bare `pcether` a parse error, which is refused below.
    app.require_subcommand(1);
    app.footer("Commands:\n  run    boot the simulated PC, load the driver, run a scenario, report\n\n"
               "Exit status: 0 passed, 1 failed, 2 usage or scenario error.\n"
               "See `pcether run --help` for its options; formats are described in README.md.");

    RunArguments a;
    CLI::App* runCommand =
        app.add_subcommand("run", "Boot the simulated PC, load the driver, bring up its adapters, run a scenario");
    runCommand->add_option("scenario", a.scenario, "Scenario file (TOML); the built-in default when absent")
        ->type_name("SCENARIO");
    runCommand->add_option("-m,--machine", a.machine, "Machine description (TOML), with --registry instead of a scenario")
        ->type_name("FILE");
    runCommand->add_option("-r,--registry", a.registry, "Registry of the adapters (REGEDIT4 .reg file), with --machine")
        ->type_name("FILE");
    // Bound to a string although it is a number, so that parseSeed and not the parser judges it.
    runCommand->add_option("-s,--seed", a.seed, "Seed of the machine's random source, 0 to 2^64-1 (over the scenario's)")
        ->type_name("N");
    runCommand->add_option("-d,--duration", a.duration,
                           "Milliseconds of virtual time between bring-up and halt (over the scenario's)")
        ->type_name("MS");
    runCommand->add_option("-t,--trace", a.trace, "Stream the decoded port-access trace to this file")
        ->type_name("FILE");
    runCommand->add_option("-p,--pcap", a.pcap, "Write every frame on the wire to this pcap file")
        ->type_name("FILE");
    runCommand->add_option("--tap", a.tap,
                           "Bridge the scenario's segment to this TAP interface (root or CAP_NET_ADMIN); "
                           "virtual time then keeps to the wall clock")
        ->type_name("NAME");
    runCommand->add_option("--trace-from", a.traceFrom, "Trace only from this millisecond of virtual time on")
        ->type_name("MS");
    runCommand->add_option("--trace-to", a.traceTo, "Trace only up to this millisecond of virtual time")
        ->type_name("MS");
    runCommand->add_option("--trace-card", a.traceCard, "Trace only this card (its I/O base: 0x300 or card@0x300)")
        ->type_name("NAME");
    runCommand->add_flag("--trace-raw-eeprom", a.traceRawEeprom,
                         "Trace the EEPROM's bit-banging access by access, not one line per command");
    runCommand->add_option("--trace-events", a.traceEvents,
                           "Write handler calls, interrupts and frames as Trace Event JSON (trace viewers)")
        ->type_name("FILE");
    runCommand->add_option("--vcd", a.vcd, "Write the cards' signals and registers as a Value Change Dump")
        ->type_name("FILE");
    runCommand->add_option("--driver", a.driver,
                           "Run this NT image (pcether.sys) on an emulated i386 instead of the host build")
        ->type_name("FILE");
    runCommand->add_flag("--json", a.json, "Print the report as JSON (schema in README.md)");
    runCommand->add_flag("--no-progress", a.noProgress, "No progress line, even on a terminal");
    runCommand->footer(kRunFooter);

    // Before the command line is understood: whether a refusal is wanted as JSON too.
    bool json = false;
    // Looks at the raw words because a parse error can come before a.json is filled.
    for (int i = 1; i < argc; ++i) json = json || std::string(argv[i]) == "--json";
    const bool running = argc > 1 && std::string(argv[1]) == "run";
    // A first word that is neither an option nor a command.
    if (argc > 1 && argv[1][0] != '-' && !running)
        return refuse(fmt::format("unknown command \"{}\" (see pcether --help)", argv[1]), json, out, err);
    try {
        app.parse(argc, argv);
        // The count tells an option given with an empty value from one not given at all.
        a.seedGiven = runCommand->get_option("--seed")->count() > 0;
        a.durationGiven = runCommand->get_option("--duration")->count() > 0;
        // An option given with nothing after it.
        for (const CLI::Option* o : runCommand->get_options()) {
            // Flags have type size 0 and take no value, so they are passed over. An empty SCENARIO
            // means the default, and empty seeds and durations are left to their own parsers,
            // which state the range.
            if (o->count() > 0 && o->get_type_size() != 0 && o->as<std::string>().empty() &&
                o->get_name() != "scenario" && o->get_name() != "--seed" && o->get_name() != "--duration") {
                // Without this, `--trace ""` would look like no --trace and the run would go ahead
                // without the file.
                return refuse(fmt::format("{} needs a value (see pcether run --help)", o->get_name()), json, out, err);
            }
        }
    } catch (const CLI::CallForHelp&) {
        // The help, all-help and version signals derive from ParseError in CLI11, so their
        // handlers must stand before its handler. A parsed subcommand means `pcether run --help`,
        // which gets the help of `run`.
        std::string help = app.get_subcommands().empty() ? app.help() : app.get_subcommands().front()->help("pcether");
        std::fputs(help.c_str(), out);
        return 0;
    } catch (const CLI::CallForAllHelp&) {
        std::fputs(app.help("", CLI::AppFormatMode::All).c_str(), out);
        return 0;
    } catch (const CLI::CallForVersion&) {
        std::fprintf(out, "%s\n", kVersion);
        return 0;
    } catch (const CLI::ParseError& e) {
        return refuse(fmt::format("{} (see {} --help)", oneLine(e.what()), running ? "pcether run" : "pcether"), json,
                      out, err);
    }
    return run(a, out, err);
}

}  // namespace pcether::tools
