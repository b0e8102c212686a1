/*
 * Takes a run's optional output files from opening to completion. The order is open(), attach(),
 * watch(), finish(): paths and limits are settled before anything runs, and a writer is created
 * only for a file that was opened. The writers hang on one fan-out, which the machine's trace
 * feeds, so a record is made once however many files want it. Whether the trace is enabled also
 * tells finish() if there is anything to complete.
 */
#include "tools/pcether/observation.h"

#include <fmt/format.h>

#include <cstdlib>

#include "sim/card/card.h"
#include "tools/pcether/run.h"

namespace pcether::tools {
namespace {

// "0x300", "card@0x300" or "768": a card's I/O base.
std::optional<std::uint16_t> parseCard(const std::string& text) {
    // The prefix is optional. Base 0 lets strtoul read "0x300" as hex and "768" as decimal, which
    // are the same port, and a leading 0 as octal.
    std::string digits = text.rfind("card@", 0) == 0 ? text.substr(5) : text;
    char* end = nullptr;
    unsigned long v = digits.empty() ? 0 : std::strtoul(digits.c_str(), &end, 0);
    // The number must use up the whole text, so "0x300h" is refused, as is a value beyond 16 bits.
    if (digits.empty() || end != digits.c_str() + digits.size() || v > 0xFFFF) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

sim::Nanoseconds fromMilliseconds(double ms) { return static_cast<sim::Nanoseconds>(ms * 1e6 + 0.5); }

}  // namespace

bool RunObservation::open(const RunOptions& options, const sim::Scenario& scenario, std::string* error) {
    if (options.traceFromMs) traceOptions_.from = fromMilliseconds(*options.traceFromMs);
    if (options.traceToMs) traceOptions_.to = fromMilliseconds(*options.traceToMs);
    traceOptions_.rawEeprom = options.traceRawEeprom;
    if (!options.traceCard.empty()) {
        auto base = parseCard(options.traceCard);
        bool known = false;
        // An unreadable name leaves `base` empty and matches no card, so it gets the same refusal
        // as an unknown address.
        for (const sim::CardSetup& c : scenario.cards) known = known || (base && c.description.ioBase == *base);
        if (!known) {
            *error = fmt::format("--trace-card: \"{}\" is no card of the scenario (give its I/O base, as 0x300 or "
                                 "card@0x300)",
                                 options.traceCard);
            return false;
        }
        traceOptions_.card = base;
    }
    const bool limited = options.traceFromMs || options.traceToMs || !options.traceCard.empty() ||
                         options.traceRawEeprom;
    if (limited && options.tracePath.empty()) {
        *error = "--trace-from, --trace-to, --trace-card and --trace-raw-eeprom limit --trace, which is not given";
        return false;
    }
    // Compared in nanoseconds after rounding. Equal limits are refused too.
    if (traceOptions_.to <= traceOptions_.from) {
        *error = "--trace-to must come after --trace-from";
        return false;
    }
    // An empty path counts as success and leaves the file null, which the later steps read as "not
    // asked for".
    auto openFile = [&](const std::string& path, File& file) {
        if (path.empty()) return true;
        file.reset(std::fopen(path.c_str(), "w"));
        if (!file) *error = fmt::format("{}: cannot be written", path);
        return static_cast<bool>(file);
    };
    tracePath_ = options.tracePath;
    eventsPath_ = options.traceEventsPath;
    vcdPath_ = options.vcdPath;
    return openFile(tracePath_, traceFile_) && openFile(eventsPath_, eventsFile_) && openFile(vcdPath_, vcdFile_);
}

void RunObservation::attach(sim::Machine& machine, const sim::Scenario& scenario) {
    if (traceFile_) {
        sim::TraceDecoder decoder;
        for (const sim::CardSetup& c : scenario.cards) decoder.addCard(c.description.ioBase, c.description.irq);
        // The writer borrows the FILE pointer. The file members are declared before the writers,
        // so they are closed after the writers are destroyed.
        traceWriter_.emplace(traceFile_.get(), std::move(decoder), traceOptions_);
        fanout_.add(*traceWriter_);
    }
    // The events and dump writers join the fan-out only in watch(), so an empty fan-out is no
    // reason to leave the trace off when their files are open.
    if (fanout_.empty() && !eventsFile_ && !vcdFile_) return;
    machine.trace().enable(true);
    // The machine now holds the address of fanout_, so this object must stay in place until
    // finish() takes it back.
    machine.trace().streamTo(&fanout_);
}

void RunObservation::watch(sim::Machine& machine, const sim::Scenario& scenario,
                           const std::vector<std::unique_ptr<sim::Card>>& cards) {
    if (eventsFile_) {
        eventWriter_.emplace(eventsFile_.get());
        fanout_.add(*eventWriter_);
    }
    if (vcdFile_) {
        std::vector<sim::VcdWriter::CardProbe> probes;
        // The probes carry addresses of the controllers, so the cards must outlive the dump
        // writer's use of them.
        for (const auto& c : cards)
            probes.push_back({c->description().ioBase, c->description().irq, &c->controller()});
        std::vector<std::string> adapters, segments;
        for (const sim::AdapterConfig& a : scenario.registry.adapters()) adapters.push_back(a.name);
        for (const sim::SegmentSetup& g : scenario.segments) segments.push_back(g.name);
        vcdWriter_.emplace(vcdFile_.get(), machine.pic(), machine.timing(), std::move(probes), std::move(adapters),
                           std::move(segments));
        fanout_.add(*vcdWriter_);
    }
}

bool RunObservation::finish(sim::Machine& machine, RunReport& report, std::string* error) {
    if (!machine.trace().enabled()) return true;
    // Detached before the writers finish, so no record can follow their closing time.
    machine.trace().streamTo(nullptr);
    machine.trace().enable(false);
    if (eventWriter_) eventWriter_->finish(machine.now());
    if (vcdWriter_) vcdWriter_->finish(machine.now());
    struct Output {
        const std::string& path;
        std::FILE* file;
        bool written;
    };
    // A file without a writer counts as written.
    const Output outputs[] = {
        {tracePath_, traceFile_.get(), !traceWriter_ || traceWriter_->ok()},
        {eventsPath_, eventsFile_.get(), !eventWriter_ || eventWriter_->ok()},
        {vcdPath_, vcdFile_.get(), !vcdWriter_ || vcdWriter_->ok()},
    };
    for (const Output& o : outputs) {
        // Flushing here brings out a full disk while it can still be reported; the close in the
        // destructor would lose the error.
        if (o.file && !(o.written && std::fflush(o.file) == 0)) {
            *error = fmt::format("{}: could not be written whole", o.path);
            return false;
        }
    }
    if (traceWriter_) {
        report.traceFile = tracePath_;
        report.traceRecords = traceWriter_->written();
    }
    return true;
}

}  // namespace pcether::tools
