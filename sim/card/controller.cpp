#include "sim/card/controller.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "sim/card/crc32.h"

namespace pcether::sim {

using namespace reg;

namespace {
constexpr int kPicLines = 16;

// A 16-bit register written a byte at a time.
std::uint16_t setByte(std::uint16_t reg, bool high, std::uint8_t value) {
    return high ? static_cast<std::uint16_t>((reg & 0x00FF) | (value << 8)) : static_cast<std::uint16_t>((reg & 0xFF00) | value);
}

// The controller a bank's write is made to.
Controller& self(void* device) { return *static_cast<Controller*>(device); }
}  // namespace

Controller::Controller(Machine& machine, const CardDescription& description, FaultPlan& faults, CardMemory& memory,
                       InterfaceChip& chip, const TransmitSink& network)
    : machine_(machine),
      faults_(faults),
      memory_(memory),
      chip_(chip),
      network_(network),
      irq_(description.irq),
      noise_(description.noise),
      portA_(*this, Connector::A, machine),
      portB_(*this, Connector::B, machine) {
    char name[32];
    std::snprintf(name, sizeof name, "card@0x%X", description.ioBase);
    name_ = name;
    txFrame_->reserve(1536);
    // Power-up: stopped, in the reset state, masked, internal loopback.
    regs_.cr = cr::kStp | cr::kRdAbort;
    buildBanks();
    selectPage();
    regs_.isr = isr::kRst;
    regs_.tcr = tcr::kLbInternal;
}

Controller::~Controller() {
    if (txEvent_) machine_.events().cancel(txEvent_);
    cancelStopWait();
    // The ports leave their segments as they go.
    if (line_ && irq_ >= 0 && irq_ < kPicLines) machine_.pic().setLine(irq_, false);
}

void Controller::note(const char* format, ...) const {
    if (!trace()) return;
    char text[160];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    machine_.note(name_ + ": " + text);
}

// --- Interrupt output ------------------------------------------------------------

void Controller::driveLine(bool level) {
    line_ = level;
    if (irq_ < 0 || irq_ >= kPicLines) return;
    if (trace()) [[unlikely]]
        return driveLineTraced(level);
    machine_.pic().setLine(irq_, level);
}

void Controller::statusChanged(bool level) {
    if (faults_.script.on()) return updateInterruptLine();
    driveLine(level);
}

void Controller::driveLineTraced(bool level) {
    const bool request = level && !machine_.pic().requested(irq_) && !machine_.pic().line(irq_);
    machine_.pic().setLine(irq_, level);
    traceLine(level, request);
}

void Controller::traceStatus() const {
    TraceRecord r;
    r.time = machine_.now();
    r.kind = TraceKind::Interrupt;
    r.port = static_cast<std::uint16_t>(irq_);
    r.width = static_cast<std::uint8_t>(InterruptPhase::Status);
    r.value = regs_.isr;
    r.text = name_;
    machine_.trace().event(std::move(r));
}

void Controller::traceLine(bool level, bool request) const {
    TraceRecord r;
    r.time = machine_.now();
    r.kind = TraceKind::Interrupt;
    r.port = static_cast<std::uint16_t>(irq_);
    r.width = static_cast<std::uint8_t>(InterruptPhase::Line);
    r.value = level;
    r.text = name_;
    machine_.trace().event(std::move(r));
    if (!request) return;
    r.width = static_cast<std::uint8_t>(InterruptPhase::Request);
    r.value = 1;
    r.text.clear();
    machine_.trace().event(std::move(r));
}

// --- Register file -----------------------------------------------------------------

std::uint8_t Controller::readRegister(unsigned offset) {
    offset &= 0x0F;
    if (offset == kCr) return regs_.cr;
    switch (page()) {
    case 0:
        switch (offset) {
        case kClda0: return static_cast<std::uint8_t>(regs_.clda);
        case kClda1: return static_cast<std::uint8_t>(regs_.clda >> 8);
        case kBnry: return regs_.bnry;
        case kTsr: return faults_.script.next().value_or(regs_.tsr);
        case kNcr: return faults_.script.next().value_or(regs_.ncr);
        case kFifo: return regs_.fifo;
        case kIsr:
            if (faults_.script.on()) return scriptedIsr();
            if (faults_.rstHeldForReads() > 0 && (regs_.isr & isr::kRst)) {
                faults_.holdRstForReads(faults_.rstHeldForReads() - 1);
                return static_cast<std::uint8_t>(regs_.isr & ~isr::kRst);
            }
            return regs_.isr;
        case kCrda0: return static_cast<std::uint8_t>(regs_.crda);
        case kCrda1: return static_cast<std::uint8_t>(regs_.crda >> 8);
        case kRsr: return regs_.rsr;
        case kCntr0:
        case kCntr1:
        case kCntr2: {
            // Tally counters clear when read.
            std::uint8_t& c = regs_.cntr[offset - kCntr0];
            std::uint8_t v = c;
            c = 0;
            return faults_.script.next().value_or(v);
        }
        default: return 0xFF;  // 0A, 0B: reserved
        }
    case 1:
        if (offset >= kPar0 && offset < kPar0 + 6) return regs_.par[offset - kPar0];
        if (offset == kCurr) {
            if (auto b = faults_.script.next(); b && regs_.pstop > regs_.pstart)
                return static_cast<std::uint8_t>(regs_.pstart + *b % (regs_.pstop - regs_.pstart));
            return regs_.curr;
        }
        return regs_.mar[offset - kMar0];
    case 2:
        switch (offset) {
        case kP2Pstart: return regs_.pstart;
        case kP2Pstop: return regs_.pstop;
        case kP2Tpsr: return regs_.tpsr;
        case kP2Lnpp: return regs_.curr;
        case kP2Rcr: return regs_.rcr;
        case kP2Tcr: return regs_.tcr;
        case kP2Dcr: return regs_.dcr;
        case kP2Imr: return regs_.imr;
        default: return 0xFF;  // pointers and counters this model does not keep
        }
    default: return 0xFF;  // page 3: reserved
    }
}

void Controller::buildBanks() {
    // Data lines nobody drives float high.
    static constexpr std::uint8_t kFloating = 0xFF;
    using Write = RegisterBank::Write;
    // A write of a register that holds a setting; writeRegister works out a
    // scripted card's line after it.
    constexpr Write kIgnored = [](void*, std::uint8_t, std::size_t) {};
    for (unsigned page = 0; page < banks_.size(); ++page) {
        std::array<const std::uint8_t*, 16>& v = banks_[page].reads;
        std::array<Write, 16>& w = banks_[page].writes;
        v.fill(&kFloating);
        w.fill(kIgnored);
        v[kCr] = &regs_.cr;
        w[kCr] = crFull_ == kCrSteady ? &steadyCommandRoutine : &commandRoutine;
        switch (page) {
        case 0: {
            // The 16-bit address registers read a byte at a time.
            if constexpr (std::endian::native == std::endian::little) {
                const auto* clda = reinterpret_cast<const std::uint8_t*>(&regs_.clda);
                const auto* crda = reinterpret_cast<const std::uint8_t*>(&regs_.crda);
                v[kClda0] = clda, v[kClda1] = clda + 1, v[kCrda0] = crda, v[kCrda1] = crda + 1;
            } else {
                v[kClda0] = v[kClda1] = v[kCrda0] = v[kCrda1] = nullptr;
            }
            v[kBnry] = &regs_.bnry, v[kTsr] = &regs_.tsr, v[kNcr] = &regs_.ncr, v[kFifo] = &regs_.fifo;
            v[kIsr] = &regs_.isr, v[kRsr] = &regs_.rsr;
            v[kCntr0] = v[kCntr1] = v[kCntr2] = nullptr;

            w[kPstart] = [](void* c, std::uint8_t value, std::size_t) { self(c).regs_.pstart = value; };
            w[kPstop] = [](void* c, std::uint8_t value, std::size_t) { self(c).regs_.pstop = value; };
            w[kBnry] = [](void* c, std::uint8_t value, std::size_t) { self(c).regs_.bnry = value; };
            w[kTpsr] = [](void* c, std::uint8_t value, std::size_t) { self(c).regs_.tpsr = value; };
            // The 16-bit registers take a routine for each byte, so neither
            // works out which byte it was given.
            w[kTbcr0] = [](void* c, std::uint8_t value, std::size_t) { self(c).regs_.tbcr = setByte(self(c).regs_.tbcr, false, value); };
            w[kTbcr1] = [](void* c, std::uint8_t value, std::size_t) { self(c).regs_.tbcr = setByte(self(c).regs_.tbcr, true, value); };
            w[kIsr] = [](void* c, std::uint8_t value, std::size_t) {
                // Write 1 to clear; RST reflects the run state and stays.
                Controller& k = self(c);
                k.regs_.isr = static_cast<std::uint8_t>(k.regs_.isr & ~(value & isr::kInterruptSources));
                k.statusWritten();
            };
            static constexpr auto setRsar = [](Controller& k, bool high, std::uint8_t value) {
                k.regs_.rsar = setByte(k.regs_.rsar, high, value);
                // The remote address counter is loaded as the start address is written.
                k.regs_.crda = k.regs_.rsar;
            };
            w[kRsar0] = [](void* c, std::uint8_t value, std::size_t) { setRsar(self(c), false, value); };
            w[kRsar1] = [](void* c, std::uint8_t value, std::size_t) { setRsar(self(c), true, value); };
            static constexpr auto setRbcr = [](Controller& k, bool high, std::uint8_t value) {
                k.regs_.rbcr = setByte(k.regs_.rbcr, high, value);
                // So is the byte counter; a transfer whose count is cleared
                // has ended. Only that changes ISR, and so INT.
                k.dmaRemaining_ = k.regs_.rbcr;
                if (k.dmaRemaining_ == 0 && k.remoteDmaActive()) [[unlikely]] {
                    k.dma_ = Dma::Idle;
                    k.regs_.isr |= isr::kRdc;
                    k.statusWritten();
                }
            };
            w[kRbcr0] = [](void* c, std::uint8_t value, std::size_t) { setRbcr(self(c), false, value); };
            w[kRbcr1] = [](void* c, std::uint8_t value, std::size_t) { setRbcr(self(c), true, value); };
            w[kRcr] = [](void* c, std::uint8_t value, std::size_t) { self(c).regs_.rcr = value; };
            w[kTcr] = [](void* c, std::uint8_t value, std::size_t) { self(c).regs_.tcr = value; };
            w[kDcr] = [](void* c, std::uint8_t value, std::size_t) { self(c).regs_.dcr = value; };
            w[kImr] = [](void* c, std::uint8_t value, std::size_t) {
                self(c).regs_.imr = value;
                self(c).statusWritten();
            };
            break;
        }
        case 1:
            for (unsigned i = 0; i < 6; ++i) {
                v[kPar0 + i] = &regs_.par[i];
                w[kPar0 + i] = [](void* c, std::uint8_t value, std::size_t offset) { self(c).regs_.par[offset - kPar0] = value; };
            }
            v[kCurr] = &regs_.curr;
            w[kCurr] = [](void* c, std::uint8_t value, std::size_t) { self(c).regs_.curr = value; };
            for (unsigned i = 0; i < 8; ++i) {
                v[kMar0 + i] = &regs_.mar[i];
                w[kMar0 + i] = [](void* c, std::uint8_t value, std::size_t offset) { self(c).regs_.mar[offset - kMar0] = value; };
            }
            break;
        case 2:
            // Pages 2 and 3 hold nothing a host may set here.
            v[kP2Pstart] = &regs_.pstart, v[kP2Pstop] = &regs_.pstop, v[kP2Tpsr] = &regs_.tpsr, v[kP2Lnpp] = &regs_.curr;
            v[kP2Rcr] = &regs_.rcr, v[kP2Tcr] = &regs_.tcr, v[kP2Dcr] = &regs_.dcr, v[kP2Imr] = &regs_.imr;
            break;
        default: break;
        }
    }
}

void Controller::commandRoutine(void* controller, std::uint8_t value, std::size_t) {
    self(controller).writeCommand(value);
}

void Controller::claimWindow(std::uint16_t first, PortDevice* owner) {
    RegisterWindow* w = machine_.bus().claimWindow(first, owner, this);
    if (!w) return;
    w->bank = window_->bank;
    window_ = w;
    faultsChanged();
}

void Controller::releaseWindow() {
    if (window_ == &ownWindow_) return;
    ownWindow_.bank = window_->bank;
    machine_.bus().releaseWindow(window_);
    window_ = &ownWindow_;
}

std::uint8_t Controller::scriptedIsr() {
    ScriptedSource& s = faults_.script;
    if (++s.isrReads == s.readLimit && s.onReadLimit) s.onReadLimit();
    if (auto b = s.next()) return *b;
    updateInterruptLine();  // quiet from now on
    // No cause, only the ends of the card's own operations a host waits for.
    return regs_.isr & (isr::kRdc | isr::kRst);
}

// Only CR, ISR, IMR and RBCR can change ISR or IMR, and so INT; their
// writes work it out. A scripted card's line is worked out after any write.
void Controller::writeRegister(unsigned offset, std::uint8_t value) {
    offset &= 0x0F;
    window_->bank->writes[offset](this, value, offset);
    settingWritten();
}

// CR reads back as written (TXP only while a frame is on its way). The run
// bits and the DMA field act only when set: CR = 00 changes neither the run
// state nor the remote DMA, it only selects page 0. It leaves INT at its new
// level, as every register write does.
void Controller::commandWritten(unsigned value) {
    command(value);
    updateInterruptLine();
    if (crFull_ & kCrUnsettled) setCrFull(crFull_ & ~kCrUnsettled);
}

// Reached only while INT is at its level: a transfer that starts leaves ISR
// as it is (but RST, which is no cause), and so INT.
void Controller::remoteCommand(unsigned value) { startRemote(value); }

inline void Controller::startRemote(unsigned value) {
    // What start() does on a controller already running.
    if (value & cr::kSta) regs_.isr = static_cast<std::uint8_t>(regs_.isr & ~isr::kRst);
    regs_.cr = static_cast<std::uint8_t>(value | (transmitting_ ? cr::kTxp : 0));
    selectPage(value);
    const unsigned dma = value & cr::kRdMask;
    if (dmaRemaining_ != 0 && !faults_.remoteDmaStuck) [[likely]] {
        // The common commands, with a count left; a read fetches its first
        // word as its last step.
        if (dma == cr::kRdRead) {
            dma_ = Dma::Read;
            return prefetch();
        }
        if (dma == cr::kRdWrite) {
            dma_ = Dma::Write;
            return;
        }
    }
    remoteCommandOther(value);
}

void Controller::remoteCommandOther(unsigned value) {
    startRemoteDma(value & cr::kRdMask);
    statusWritten();
}

void Controller::steadyCommandRoutine(void* controller, std::uint8_t value, std::size_t) {
    Controller& k = self(controller);
    if ((value & kCrSteady) == 0) [[likely]]
        return k.selectCommand(value);
    if ((value & kCrRuns) == 0) [[likely]]
        return k.startRemote(value);
    k.steadyCommand(value);
}

void Controller::steadyCommand(unsigned value) {
    if ((value & kCrSteady) == cr::kTxp) return transmitCommand(value);
    commandWritten(value);
}

// As command() does it: STA only reaches here on a controller running
// steadily, where it only clears RST, and the DMA field is 0 or an abort.
// Neither changes a cause in ISR, so INT stays as it is.
void Controller::transmitCommand(unsigned value) {
    if (value & cr::kRdAbort) dma_ = Dma::Idle;
    if (value & cr::kSta) regs_.isr = static_cast<std::uint8_t>(regs_.isr & ~isr::kRst);
    regs_.cr = static_cast<std::uint8_t>((value & ~cr::kTxp) | (transmitting_ ? cr::kTxp : 0));
    selectPage(value);
    transmitAsked();
}

void Controller::transmitAsked() {
    if (transmitting_) note("TXP ignored: a transmission is in progress");
    else if (running_ && !stopPending_) startTransmit();
}

void Controller::command(std::uint8_t value) {
    const std::uint8_t dma = value & cr::kRdMask;

    if (value & cr::kStp) stop();
    else if (value & cr::kSta) start();

    if (dma) startRemoteDma(dma);

    regs_.cr = static_cast<std::uint8_t>((value & ~cr::kTxp) | (transmitting_ ? cr::kTxp : 0));
    selectPage();
    if (value & cr::kTxp) transmitAsked();
}

void Controller::start() {
    // A start while a stop still waits for the frame on the wire keeps the
    // controller on line; it is still the restart that ends an overflow.
    if (stopPending_) receiverLocked_ = false;
    bool restart = !running_ || stopPending_;
    cancelStopWait();
    running_ = true;
    stopPending_ = false;
    runStateChanged();
    regs_.isr = static_cast<std::uint8_t>(regs_.isr & ~isr::kRst);
    if (restart && onRestart) onRestart();
}

// A waiting transmitter gives up at once; an attempt on the wire is finished
// first (see attemptCollided and complete), and so is a frame coming in.
void Controller::stop() {
    if (!running_) return;
    if (!stopPending_) stopGivenAt_ = machine_.now();
    if (!transmitting_) {
        settleStop();
        return;
    }
    switch (phase_) {
    case TxPhase::Waiting:
    case TxPhase::BackingOff:
        machine_.events().cancel(txEvent_);
        txEvent_ = 0;
        endByStop();
        return;
    case TxPhase::Deferring:
        if (txPort_->segment()) txPort_->segment()->cutOff(*txPort_);
        endByStop();
        return;
    case TxPhase::OnWire:
    case TxPhase::Idle:
        stopPending_ = true;
        runStateChanged();
        return;
    }
}

// With nothing being sent, the stop takes effect once the frame coming in
// has been stored or dropped; at once if none is.
void Controller::settleStop() {
    std::optional<Nanoseconds> end = frameComingIn();
    if (!end) {
        goOffline();
        return;
    }
    stopPending_ = true;
    runStateChanged();
    if (stopWaitEvent_) return;
    stopWaitEvent_ = machine_.events().schedule(*end, [this] {
        stopWaitEvent_ = 0;
        // The frame never came (it was cut off on the cable): the stop
        // takes effect all the same.
        if (!stopPending_ || transmitting_) return;
        goOffline();
        eventSettled();
    });
}

void Controller::cancelStopWait() {
    if (stopWaitEvent_) machine_.events().cancel(stopWaitEvent_);
    stopWaitEvent_ = 0;
}

std::optional<Nanoseconds> Controller::frameComingIn() const {
    if (faults_.removed() || !running_) return std::nullopt;
    std::uint8_t lb = regs_.tcr & tcr::kLbMask;
    if (!(regs_.dcr & dcr::kLs) || lb == tcr::kLbInternal || lb == tcr::kLbEncoder) return std::nullopt;
    Connector c = chip_.activeConnector();
    MediumState medium = chip_.medium(c);
    if (medium != MediumState::Sound && medium != MediumState::Noisy) return std::nullopt;
    const Port& p = c == Connector::A ? portA_ : portB_;
    const Segment* segment = p.segment();
    if (!segment || !segment->sender() || segment->sender() == &p) return std::nullopt;
    return segment->frameEnd();
}

void Controller::goOffline() {
    cancelStopWait();
    running_ = false;
    stopPending_ = false;
    runStateChanged();
    receiverLocked_ = false;
    regs_.isr |= isr::kRst;
    note("stopped");
}

void Controller::reset() {
    bool cutOff = transmitting_;
    cutOffTransmission();
    cancelStopWait();
    running_ = false;
    stopPending_ = false;
    runStateChanged();
    receiverLocked_ = false;
    dma_ = Dma::Idle;
    regs_.cr = cr::kStp | cr::kRdAbort;
    selectPage();
    regs_.isr = isr::kRst;
    regs_.imr = 0;
    regs_.tcr = tcr::kLbInternal;
    note(cutOff ? "reset (transmission cut off)" : "reset");
    updateInterruptLine();
}

Controller::Snapshot Controller::snapshot() const {
    return {regs_, running_, stopPending_, receiverLocked_, static_cast<int>(dma_), dmaRemaining_, latch_, gapEnd_,
            record_.size(), stopGivenAt_};
}

void Controller::restore(const Snapshot& s) {
    cutOffTransmission();
    cancelStopWait();
    clearTxFrame();
    captured_ = 0;
    collisions_ = 0;
    txPort_ = nullptr;
    regs_ = s.regs;
    selectPage();
    running_ = s.running;
    stopPending_ = s.stopPending;
    runStateChanged();
    receiverLocked_ = s.receiverLocked;
    dma_ = static_cast<Dma>(s.dma);
    dmaRemaining_ = s.dmaRemaining;
    latch_ = s.latch;
    gapEnd_ = s.gapEnd;
    if (record_.size() > s.records) record_.resize(s.records);
    stopGivenAt_ = s.stopGivenAt;
    // No transmission is left to wait for; a frame coming in may be.
    if (stopPending_) settleStop();
    updateInterruptLine();
}

// --- Remote DMA -----------------------------------------------------------------------

std::uint16_t Controller::advanceRemote(std::uint16_t address, unsigned bytes) const {
    auto next = static_cast<std::uint16_t>(address + bytes);
    // Like the ring: entering page PSTOP continues at page PSTART.
    if ((next >> 8) != (address >> 8) && (next >> 8) == regs_.pstop)
        next = static_cast<std::uint16_t>((regs_.pstart << 8) | (next & 0xFF));
    return next;
}


template <typename F>
inline std::uint16_t Controller::eachRingRun(std::uint16_t address, std::size_t count, F&& f) const {
    for (std::size_t done = 0; done < count;) {
        std::size_t wrap = untilRingWrap(address);
        std::size_t run = std::min(count - done, wrap);
        f(address, done, run);
        done += run;
        address = run == wrap ? static_cast<std::uint16_t>(regs_.pstart << 8) : static_cast<std::uint16_t>(address + run);
    }
    return address;
}

std::uint16_t Controller::ringRead(std::uint16_t address, std::uint8_t* out, std::size_t count) const {
    return eachRingRun(address, count,
                       [&](std::uint16_t at, std::size_t offset, std::size_t run) { memory_.read(at, out + offset, run); });
}

std::uint16_t Controller::ringWrite(std::uint16_t address, const std::uint8_t* in, std::size_t count) {
    return eachRingRun(address, count,
                       [&](std::uint16_t at, std::size_t offset, std::size_t run) { memory_.write(at, in + offset, run); });
}

// Card memory is 16 bits wide: a word transfer takes the aligned word that
// holds the current address, so an odd address moves the same word as the
// even address below it. BOS = 0 puts the even byte in the low half.
std::uint16_t Controller::loadWord(std::uint16_t address) const {
    auto even = static_cast<std::uint16_t>(address & ~1u);
    if (CardMemory::isRam(even) && faults_.ramFaults.empty() && !(regs_.dcr & dcr::kBos)) [[likely]]
        return memory_.storedWord(even);
    std::uint8_t a = memory_.peek(even);
    std::uint8_t b = memory_.peek(static_cast<std::uint16_t>(even + 1));
    if (regs_.dcr & dcr::kBos) return static_cast<std::uint16_t>((a << 8) | b);
    return static_cast<std::uint16_t>((b << 8) | a);
}

void Controller::storeWord(std::uint16_t address, std::uint16_t word) {
    auto even = static_cast<std::uint16_t>(address & ~1u);
    auto low = static_cast<std::uint8_t>(word);
    auto high = static_cast<std::uint8_t>(word >> 8);
    bool swap = regs_.dcr & dcr::kBos;
    memory_.poke(even, swap ? high : low);
    memory_.poke(static_cast<std::uint16_t>(even + 1), swap ? low : high);
}

// A command runs on the address and count counters as they stand: a second
// command without new RSAR and RBCR values continues where the last stopped.
void Controller::startRemoteDma(std::uint8_t command) {
    if (command & cr::kRdAbort) {
        dma_ = Dma::Idle;  // ends the transfer; RDC does not come
        return;
    }
    if (command == cr::kRdSend) {
        note("send-packet command ignored");
        return;
    }
    if (faults_.remoteDmaStuck) {
        dma_ = Dma::Stuck;
        return;
    }
    if (dmaRemaining_ == 0) {
        remoteDmaDone();
        return;
    }
    dma_ = command == cr::kRdRead ? Dma::Read : Dma::Write;
    if (dma_ == Dma::Read) prefetch();
}

// A remote read keeps one transfer unit ahead of the host, so CRDA moves
// as soon as the command is given.
void Controller::prefetchOther() {
    unsigned unit = wordMode() ? 2 : 1;
    latch_ = wordMode() ? loadWord(regs_.crda) : memory_.peek(regs_.crda);
    regs_.crda = advanceRemote(regs_.crda, unit);
}

void Controller::consume(unsigned bytes) {
    dmaRemaining_ -= std::min(bytes, dmaRemaining_);
    if (dmaRemaining_ == 0) {
        remoteDmaDone();
        updateInterruptLine();
    } else if (dma_ == Dma::Read) {
        prefetch();
    }
}

std::uint16_t Controller::readLastWord() {
    const std::uint16_t v = latch_;
    dmaRemaining_ = 0;
    remoteDmaDone();
    updatePlainLine();
    return v;
}

std::size_t Controller::blockAccesses(std::size_t count) const {
    const std::size_t left = (dmaRemaining_ + 1) / 2;
    if (count < left) return count;
    // The last access sets RDC: it may go with the others when the INT line
    // stays as it is, which a card with a fault in play is not checked for.
    const bool lineKept = faults_.registersPlain() && rdcKeepsLine();
    return lineKept ? left : left - 1;
}

std::uint16_t Controller::readData16() {
    if (dma_ != Dma::Read) return 0xFFFF;
    if (!wordMode()) {
        // One byte per access; the upper data lines float.
        auto v = static_cast<std::uint16_t>(0xFF00 | latch_);
        consume(1);
        return v;
    }
    std::uint16_t v = latch_;
    consume(2);
    return v;
}

std::size_t Controller::copied(void* to, const void* from, std::size_t bytes, std::size_t n) {
    std::memcpy(to, from, bytes);
    return n;
}

std::size_t Controller::readData16BlockOther(std::uint16_t* out, std::size_t count) {
    if (dma_ != Dma::Read || !wordMode() || count == 0 || faults_.removed()) return 0;
    const std::size_t n = blockAccesses(count);
    if (n == 0) return 0;
    dmaRemaining_ -= std::min(static_cast<unsigned>(2 * n), dmaRemaining_);
    const bool ends = dmaRemaining_ == 0;
    // The latched word, then the words fetched after it; unless the block
    // ends the transfer, the word after those is fetched ahead. Mostly all
    // of them are one run of plain RAM before the ring's wrap.
    out[0] = latch_;
    const auto odd = static_cast<std::uint16_t>(regs_.crda & 1u);
    auto even = static_cast<std::uint16_t>(regs_.crda & ~1u);
    const std::size_t bytes = 2 * (n - 1);
    const std::size_t span = bytes + (ends ? 0 : 2);
    // Card memory holds the even byte first, as the host keeps a word's low byte.
    static_assert(std::endian::native == std::endian::little);
    const std::uint8_t* run =
        !(regs_.dcr & dcr::kBos) && span < untilRingWrap(even) ? memory_.plainBytes(even, span) : nullptr;
    if (run) {
        std::memcpy(out + 1, run, bytes);
        even = static_cast<std::uint16_t>(even + bytes);
    } else {
        even = ringRead(even, reinterpret_cast<std::uint8_t*>(out + 1), bytes);
        if (regs_.dcr & dcr::kBos) {
            for (std::size_t k = 1; k < n; ++k) out[k] = static_cast<std::uint16_t>((out[k] << 8) | (out[k] >> 8));
        }
    }
    if (ends) {
        latch_ = out[n - 1];
        regs_.crda = static_cast<std::uint16_t>(even | odd);
        remoteDmaDone();
        return n;
    }
    if (run) std::memcpy(&latch_, run + bytes, sizeof latch_);
    else latch_ = loadWord(even);
    regs_.crda = static_cast<std::uint16_t>(advanceRemote(even, 2) | odd);
    return n;
}

std::size_t Controller::writeData16BlockOther(const std::uint16_t* in, std::size_t count) {
    if (dma_ != Dma::Write || !wordMode() || count == 0 || faults_.removed()) return 0;
    // The accesses a block may make (a last odd byte still writes its whole
    // word)...
    const std::size_t n = blockAccesses(count);
    // ...but, while a frame is on the wire, none into that frame: the
    // transmitter reads it from memory as it goes out, so such a write must
    // go at its own time.
    const bool sending = phase_ == TxPhase::OnWire;
    const unsigned txFirst = txBase_, txEnd = unsigned{txBase_} + txLength_;
    static_assert(std::endian::native == std::endian::little);
    const bool swap = regs_.dcr & dcr::kBos;
    const auto odd = static_cast<std::uint16_t>(regs_.crda & 1u);
    auto even = static_cast<std::uint16_t>(regs_.crda & ~1u);
    std::size_t done = 0;
    // Mostly one run of RAM before the ring's wrap, clear of any frame on
    // the wire.
    const bool offFrame = !sending || even + 2 * n <= txFirst || even >= txEnd;
    if (!swap && offFrame && 2 * n < untilRingWrap(even)) {
        if (std::uint8_t* ram = memory_.ramBytes(even, 2 * n)) {
            std::memcpy(ram, in, 2 * n);
            even = static_cast<std::uint16_t>(even + 2 * n);
            done = n;
        }
    }
    while (done < n) {
        const std::size_t wrap = untilRingWrap(even);
        std::size_t words = std::min(n - done, wrap / 2);
        bool blocked = false;
        if (sending) {
            // The word at e touches the frame if e + 1 >= txFirst and e < txEnd.
            unsigned first = even, last = even + 2 * static_cast<unsigned>(words - 1);
            if (last + 1 >= txFirst && first < txEnd) {
                std::size_t clear = first + 1 >= txFirst ? 0 : (txFirst - first) / 2;
                words = clear;
                blocked = true;
            }
        }
        if (!swap) {
            memory_.write(even, reinterpret_cast<const std::uint8_t*>(in + done), 2 * words);
        } else {
            std::uint16_t swapped[256];
            for (std::size_t at = 0; at < words;) {
                std::size_t chunk = std::min<std::size_t>(words - at, std::size(swapped));
                for (std::size_t k = 0; k < chunk; ++k) {
                    std::uint16_t w = in[done + at + k];
                    swapped[k] = static_cast<std::uint16_t>((w << 8) | (w >> 8));
                }
                memory_.write(static_cast<std::uint16_t>(even + 2 * at), reinterpret_cast<const std::uint8_t*>(swapped),
                              2 * chunk);
                at += chunk;
            }
        }
        done += words;
        even = 2 * words == wrap ? static_cast<std::uint16_t>(regs_.pstart << 8)
                                 : static_cast<std::uint16_t>(even + 2 * words);
        if (blocked) break;
    }
    regs_.crda = static_cast<std::uint16_t>(even | odd);
    dmaRemaining_ -= std::min(static_cast<unsigned>(2 * done), dmaRemaining_);
    if (dmaRemaining_ == 0) remoteDmaDone();
    return done;
}

std::uint8_t Controller::readData8() {
    if (dma_ != Dma::Read) return 0xFF;
    auto v = static_cast<std::uint8_t>(latch_);
    consume(wordMode() ? 2 : 1);
    return v;
}

void Controller::writeData16(std::uint16_t value) {
    if (dma_ != Dma::Write) return;
    captureSent();
    if (wordMode()) {
        storeWord(regs_.crda, value);  // a last odd byte still writes the whole word
        regs_.crda = advanceRemote(regs_.crda, 2);
        consume(2);
    } else {
        memory_.poke(regs_.crda, static_cast<std::uint8_t>(value));
        regs_.crda = advanceRemote(regs_.crda, 1);
        consume(1);
    }
}

void Controller::writeData8(std::uint8_t value) {
    if (dma_ != Dma::Write) return;
    if (wordMode()) {
        writeData16(static_cast<std::uint16_t>(0xFF00 | value));
        return;
    }
    writeData16(value);
}

// --- Transmit ------------------------------------------------------------------------

Controller::Port::Port(Controller& controller, Connector which, Machine& machine)
    : connector(which), loose(machine), controller_(controller) {
    loose.attach(*this);
}

std::size_t Controller::Port::attemptLength() {
    return controller_.txLength_ + (controller_.txAppendCrc_ ? kFcsBytes : 0);
}
bool Controller::Port::attemptCollides() { return controller_.attemptCollides(connector); }
void Controller::Port::attemptStarted() { controller_.attemptStarted(); }
void Controller::Port::attemptCollided() { controller_.attemptCollided(); }
const FrameBytes& Controller::Port::frameOnWire() { return controller_.frameOnWire(); }
SharedFrame Controller::Port::sharedFrameOnWire() { return controller_.sharedFrameOnWire(); }
void Controller::Port::attemptSucceeded() { controller_.attemptSucceeded(); }
void Controller::Port::frameArrived(const FrameBytes& frame, bool dribble) {
    controller_.arrived(connector, std::make_shared<const FrameBytes>(frame), dribble);
}
void Controller::Port::frameArrivedShared(const SharedFrame& frame, bool dribble) {
    controller_.arrived(connector, frame, dribble);
}

void Controller::plug(Connector c, Segment* segment) {
    Port& p = port(c);
    Segment* target = segment ? segment : &p.loose;
    if (p.segment() == target) return;
    bool moving = transmitting_ && txPort_ == &p && (phase_ == TxPhase::Deferring || phase_ == TxPhase::OnWire);
    target->attach(p);  // leaves the old segment, dropping any attempt there
    if (moving) {
        // The attempt is lost with the old cable; the frame tries again on the new one.
        phase_ = TxPhase::Deferring;
        target->requestStart(p);
    }
}

Segment* Controller::segmentOf(Connector c) const {
    const Port& p = c == Connector::A ? portA_ : portB_;
    return p.segment() == &p.loose ? nullptr : p.segment();
}

// TXP: TPSR, TBCR and TCR.CRC are taken now; TSR and NCR start afresh.
void Controller::startTransmit() {
    transmitting_ = true;
    regs_.cr |= cr::kTxp;
    regs_.tsr = 0;
    regs_.ncr = 0;
    txBase_ = static_cast<std::uint16_t>(regs_.tpsr << 8);
    txLength_ = regs_.tbcr;
    txAppendCrc_ = !(regs_.tcr & tcr::kCrcInhibit);
    collisions_ = 0;
    phase_ = TxPhase::Waiting;
    Nanoseconds at = std::max(machine_.now(), gapEnd_);
    txEvent_ = machine_.events().schedule(at, [this] {
        txEvent_ = 0;
        beginAttempt();
    });
}

void Controller::beginAttempt() {
    std::uint8_t lb = regs_.tcr & tcr::kLbMask;
    bool internal = !(regs_.dcr & dcr::kLs) || lb == tcr::kLbInternal || lb == tcr::kLbEncoder;
    Connector c = chip_.activeConnector();
    txConnector_ = c;
    txBegan_ = machine_.now();
    MediumState medium = chip_.medium(c);
    bool linkDown = c == Connector::A && (medium == MediumState::Faulty || medium == MediumState::None);
    path_ = internal ? TxPath::Internal : linkDown ? TxPath::LinkDown : TxPath::Cable;
    if (path_ != TxPath::Cable) {
        // Clocked out at wire speed to no one.
        attemptStarted();
        std::size_t bytes = txLength_ + (txAppendCrc_ ? kFcsBytes : 0);
        txEvent_ = machine_.events().schedule(machine_.now() + ethernet::wireTime(bytes), [this] {
            txEvent_ = 0;
            finishLocal();
        });
        return;
    }
    txPort_ = &port(c);
    requestAttempt();
}

// The last thing the transmitter's event does.
void Controller::requestAttempt() {
    phase_ = TxPhase::Deferring;
    // A segment that has gone away leaves the connector with a loose cable.
    if (!txPort_->segment()) txPort_->loose.attach(*txPort_);
    txPort_->segment()->requestStartAsEventEnds(*txPort_);
}

bool Controller::attemptCollides(Connector c) {
    switch (chip_.medium(c)) {
    case MediumState::Sound: return false;
    case MediumState::Noisy: return machine_.random().chance(noise_.collisionProbability);
    case MediumState::Faulty:
    case MediumState::None: return true;  // an open coaxial segment
    }
    return false;
}

void Controller::attemptStarted() {
    phase_ = TxPhase::OnWire;
    attemptStart_ = machine_.now();
    clearTxFrame();
    captured_ = 0;
}

// Keeps the bytes the transmitter has already read: byte i of the frame is
// read as its first bit goes out, 8 + i byte times into the attempt.
void Controller::captureSent() {
    if (phase_ != TxPhase::OnWire) return;
    Nanoseconds elapsed = machine_.now() - attemptStart_;
    Nanoseconds first = kPreambleBytes * kByteTime;
    std::size_t sent = elapsed < first ? 0 : static_cast<std::size_t>((elapsed - first) / kByteTime) + 1;
    captureUpTo(std::min<std::size_t>(sent, txLength_));
}

void Controller::captureUpTo(std::size_t sent) {
    if (sent <= captured_) return;
    const std::size_t count = sent - captured_;
    const auto from = static_cast<std::uint16_t>(txBase_ + captured_);
    Frame& frame = *txFrame_;
    // Mostly plain RAM: the bytes go over as they lie.
    if (const std::uint8_t* bytes = memory_.plainBytes(from, count)) [[likely]] {
        frame.insert(frame.end(), bytes, bytes + count);
    } else {
        const std::size_t at = frame.size();
        frame.resize(at + count);
        memory_.read(from, frame.data() + at, count);
    }
    captured_ = sent;
}

// The frame ends: the bytes not yet captured, then the CRC over all it
// sent, least significant byte first.
void Controller::captureRest() {
    captureUpTo(txLength_);
    if (txAppendCrc_) {
        Frame& frame = *txFrame_;
        static_assert(std::endian::native == std::endian::little);
        const std::uint32_t fcs = frameCheckSequence(frame.data(), frame.size());
        const std::size_t at = frame.size();
        frame.resize(at + sizeof fcs);
        std::memcpy(frame.data() + at, &fcs, sizeof fcs);
    }
}

void Controller::attemptCollided() {
    ++collisions_;
    if (stopPending_) {
        endByStop();  // no retry after the jam
        return;
    }
    if (collisions_ >= kMaxAttempts) {
        complete(tsr::kAbt, isr::kTxe);
        return;
    }
    phase_ = TxPhase::BackingOff;
    txEvent_ = machine_.events().schedule(machine_.now() + ethernet::backoff(machine_.random(), collisions_), [this] {
        txEvent_ = 0;
        requestAttempt();
    });
}

const Controller::Frame& Controller::frameOnWire() {
    captureRest();
    static const Frame nothing;
    return faults_.removed() ? nothing : *txFrame_;
}

// The frame the segment hands to every receiver is the transmitter's own
// buffer, not a copy: a receiver may keep it, so the next attempt starts in a
// new buffer unless the transmitter holds the only reference.
SharedFrame Controller::sharedFrameOnWire() {
    captureRest();
    if (faults_.removed()) [[unlikely]]
        return noFrame();
    return txFrame_;
}

SharedFrame Controller::noFrame() {
    static const SharedFrame nothing = std::make_shared<const Frame>();
    return nothing;
}

void Controller::clearTxFrame() {
    if (txFrame_.use_count() == 1) [[likely]] {
        txFrame_->clear();
        return;
    }
    newTxFrame();
}

void Controller::newTxFrame() {
    txFrame_ = std::make_shared<Frame>();
    txFrame_->reserve(1536);
}

void Controller::attemptSucceeded() {
    if (!faults_.removed()) {
        if ((regs_.tcr & tcr::kLbMask) == tcr::kLbExternal) [[unlikely]]
            loopBack();
        if (network_) network_(*txFrame_);
    }
    complete(tsr::kPtx, isr::kPtx);
}

// In external loopback the frame comes back through the transceiver and is
// taken in as its last bit returns, before the transmitter reports.
void Controller::loopBack() {
    MediumState medium = chip_.medium(txPort_->connector);
    if (medium == MediumState::Sound || medium == MediumState::Noisy) {
        Frame back = *txFrame_;
        bool dribble = false;
        if (medium == MediumState::Noisy) damage(back, dribble);
        receiveFromWire(back, dribble);
    }
}

void Controller::finishLocal() {
    captureRest();
    complete(path_ == TxPath::LinkDown ? tsr::kPtx | tsr::kCrs : tsr::kPtx, isr::kPtx);
}

void Controller::complete(std::uint8_t status, std::uint8_t interrupt) {
    transmitting_ = false;
    phase_ = TxPhase::Idle;
    regs_.cr = static_cast<std::uint8_t>(regs_.cr & ~cr::kTxp);
    if (collisions_) status |= tsr::kCol;
    regs_.tsr = status;
    regs_.ncr = static_cast<std::uint8_t>(collisions_ & tsr::kNcrMask);
    if (!txFrame_->empty()) regs_.fifo = txFrame_->back();
    regs_.isr |= interrupt;
    gapEnd_ = machine_.now() + kInterframeGap;
    if (trace()) [[unlikely]]
        note("transmit %s: %zu bytes, TSR 0x%02X, %u collisions", (status & tsr::kAbt) ? "aborted" : "done",
             txFrame_->size(), status, collisions_);
    if (onTransmitEnd) onTransmitEnd(regs_.tsr, txConnector_, txBegan_);
    if (stopPending_) settleStop();
    eventSettled();
}

// A stop ends the transmission without PTX or TXE; the frame was not sent.
void Controller::endByStop() {
    transmitting_ = false;
    bool jammed = phase_ == TxPhase::OnWire;
    phase_ = TxPhase::Idle;
    regs_.cr = static_cast<std::uint8_t>(regs_.cr & ~cr::kTxp);
    regs_.tsr = collisions_ ? tsr::kCol : 0;
    regs_.ncr = static_cast<std::uint8_t>(collisions_ & tsr::kNcrMask);
    if (jammed) gapEnd_ = machine_.now() + kInterframeGap;
    note("transmission ended by the stop after %u collisions", collisions_);
    if (onTransmitEnd) onTransmitEnd(regs_.tsr, txConnector_, txBegan_);
    settleStop();
    eventSettled();
}

// The reset port: whatever the transmitter was doing stops now.
void Controller::cutOffTransmission() {
    if (txEvent_) machine_.events().cancel(txEvent_);
    txEvent_ = 0;
    if (transmitting_ && path_ == TxPath::Cable && txPort_ && txPort_->segment())
        txPort_->segment()->cutOff(*txPort_);
    transmitting_ = false;
    phase_ = TxPhase::Idle;
}

// A frame from the segment of connector `c`; heard only through the
// connector in use, and only if its medium carries it.
void Controller::arrived(Connector c, const SharedFrame& frame, bool dribble) {
    if (c != chip_.activeConnector()) return;
    const MediumState medium = chip_.medium(c);
    if (medium == MediumState::Sound) [[likely]]
        return receiveFromWire(frame, dribble);
    if (medium == MediumState::Noisy) arrivedNoisy(frame, dribble);
}

void Controller::arrivedNoisy(const SharedFrame& frame, bool dribble) {
    auto copy = std::make_shared<Frame>(*frame);
    damage(*copy, dribble);
    receiveFromWire(SharedFrame(std::move(copy)), dribble);
}

// A noisy medium damages a frame now and then: one bit flipped (a CRC
// error), or also cut off a few bits past a byte boundary (an alignment error).
void Controller::damage(Frame& frame, bool& dribble) {
    if (frame.empty()) return;
    double u = static_cast<double>(machine_.random().next() >> 11) * 0x1.0p-53;
    bool crc = u < noise_.crcErrorRate;
    bool alignment = !crc && u < noise_.crcErrorRate + noise_.alignmentErrorRate;
    if (!crc && !alignment) return;
    std::size_t at = machine_.random().below(frame.size());
    frame[at] ^= static_cast<std::uint8_t>(1u << machine_.random().below(8));
    if (alignment) dribble = true;
}

// --- Receive -------------------------------------------------------------------------

std::uint8_t Controller::nextPage(std::uint8_t page) const {
    auto next = static_cast<std::uint8_t>(page + 1);
    return next == regs_.pstop ? regs_.pstart : next;
}

bool Controller::accepts(const std::uint8_t* d) const {
    if (!(d[0] & 1)) return (regs_.rcr & rcr::kPro) || std::memcmp(d, regs_.par.data(), 6) == 0;
    bool broadcast = std::all_of(d, d + 6, [](std::uint8_t b) { return b == 0xFF; });
    if (broadcast) return regs_.rcr & rcr::kAb;
    if (!(regs_.rcr & rcr::kAm)) return false;
    unsigned index = multicastHashIndex(d);
    return (regs_.mar[index >> 3] >> (index & 7)) & 1;
}

void Controller::count(unsigned counter) {
    std::uint8_t& c = regs_.cntr[counter];
    if (c >= kCounterLimit) return;
    ++c;
    if (c == 0x80) regs_.isr |= isr::kCnt;  // bit 7 has just become set
}

const char* toString(FrameFate fate) {
    switch (fate) {
    case FrameFate::Stored: return "stored";
    case FrameFate::Filtered: return "filtered";
    case FrameFate::Missed: return "missed";
    case FrameFate::Error: return "error";
    case FrameFate::Runt: return "runt";
    case FrameFate::Unseen: return "unseen";
    }
    return "?";
}

void Controller::receiveFromWire(const Frame& frame, bool dribble) {
    receiveFromWire(std::make_shared<const Frame>(frame), dribble);
}

// While a stop is pending, a frame that began before it is the one the stop
// waits for; one that began after it is not received.
void Controller::receiveWhileStopping(const SharedFrame& shared, bool dribble) {
    const bool afterStop = machine_.now() >= stopGivenAt_ + ethernet::wireTime(shared->size());
    takeIn(shared, dribble, afterStop);
    if (!afterStop && stopPending_ && !transmitting_) {
        goOffline();
        eventSettled();
    }
}

// Mostly a frame is taken the plain way: a sound controller receiving from
// the cable, not monitoring, and an intact frame of at least the minimum
// size for the station's own address (or any unicast, promiscuous). Its
// status is then PRX alone; everything else is out of line.
void Controller::takeIn(const SharedFrame& shared, bool dribble, bool unseen) {
    FrameRecord& r = record_.emplace_back();
    r.time = machine_.now();
    r.bytes = shared;
    const std::uint8_t* const data = shared->data();
    const std::size_t size = shared->size();
    const std::uint8_t lb = regs_.tcr & tcr::kLbMask;
    if (!unseen && faults_.registersPlain() && running_ && !receiverLocked_ && (regs_.dcr & dcr::kLs) &&
        lb != tcr::kLbInternal && lb != tcr::kLbEncoder && !(regs_.rcr & rcr::kMon) && size >= kMinFrameWithFcs &&
        !(data[0] & 1) && ((regs_.rcr & rcr::kPro) || std::memcmp(data, regs_.par.data(), 6) == 0) &&
        fcsIntact(shared)) [[likely]] {
        if (!store(data, size, rsr::kPrx, r)) [[unlikely]]
            return overflowed(r, size, rsr::kPrx);
        regs_.rsr = rsr::kPrx;
        regs_.isr |= isr::kPrx;
        if (trace()) [[unlikely]]
            traceStatus();
        return updatePlainLine();
    }
    takeInOther(shared, r, dribble, unseen);
}

void Controller::takeInOther(const SharedFrame& shared, FrameRecord& r, bool dribble, bool unseen) {
    const std::size_t index = newestIndex();
    const std::uint8_t* const data = shared->data();
    const std::size_t size = shared->size();
    auto fate = [&](FrameFate f, std::uint8_t status) {
        r.fate = f;
        r.rsr = status;
        if (trace()) note("frame %zu (%zu bytes): %s", index, size, toString(f));
    };

    if (faults_.removed() || !running_ || unseen) return fate(FrameFate::Unseen, 0);
    std::uint8_t lb = regs_.tcr & tcr::kLbMask;
    if (!(regs_.dcr & dcr::kLs) || lb == tcr::kLbInternal || lb == tcr::kLbEncoder) return fate(FrameFate::Unseen, 0);

    const bool intact = fcsIntact(shared);
    const bool passes = size >= 6 && accepts(data);
    // In promiscuous mode the chip counts errors of every frame, even one
    // its filter would refuse; otherwise only of frames it would take.
    const bool promiscuous = regs_.rcr & rcr::kPro;
    if (!passes && !(promiscuous && !intact && size >= 6)) return fate(FrameFate::Filtered, 0);
    if (size < kMinFrameWithFcs && !(regs_.rcr & rcr::kAr)) return fate(FrameFate::Runt, 0);

    std::uint8_t status = (data[0] & 1) ? rsr::kPhy : 0;
    if (!intact) {
        // An alignment error is a CRC error as well, but counts in CNTR0 only.
        status |= dribble ? static_cast<std::uint8_t>(rsr::kFae | rsr::kCrc) : rsr::kCrc;
        count(dribble ? 0 : 1);
        regs_.isr |= isr::kRxe;
        if (!(regs_.rcr & rcr::kSep) || !passes) {
            regs_.rsr = status;
            eventSettled();
            return fate(FrameFate::Error, status);
        }
    } else {
        status |= rsr::kPrx;
    }

    if ((regs_.rcr & rcr::kMon) || receiverLocked_) {
        count(2);
        // A monitored frame shows only that it was missed, and whether it
        // went to a group address.
        regs_.rsr = (regs_.rcr & rcr::kMon) ? static_cast<std::uint8_t>(rsr::kMpa | (status & rsr::kPhy))
                                            : static_cast<std::uint8_t>((status & ~rsr::kPrx) | rsr::kMpa);
        regs_.isr |= isr::kRxe;
        eventSettled();
        return fate(FrameFate::Missed, regs_.rsr);
    }

    if (!store(data, size, status, r)) return overflowed(r, size, status);
    regs_.rsr = status;
    if (intact) regs_.isr |= isr::kPrx;
    eventSettled();
}

// The ring had no room for a frame that passed the filter.
void Controller::overflowed(FrameRecord& r, std::size_t size, std::uint8_t status) {
    const std::size_t index = newestIndex();
    receiverLocked_ = true;
    count(2);
    regs_.rsr = static_cast<std::uint8_t>((status & ~rsr::kPrx) | rsr::kMpa);
    // Lost after passing the filter: RXE as well.
    regs_.isr |= isr::kOvw | isr::kRst | isr::kRxe;
    note("ring overflow: %zu-byte frame dropped at CURR 0x%02X, BNRY 0x%02X", size, regs_.curr, regs_.bnry);
    eventSettled();
    r.fate = FrameFate::Missed;
    r.rsr = regs_.rsr;
    if (trace()) note("frame %zu (%zu bytes): %s", index, size, toString(FrameFate::Missed));
}

// The bytes of a shared frame never change, and a flood shares one frame
// among all its copies: the frame last checked, kept alive here, is checked
// only once.
bool Controller::fcsChecked(const SharedFrame& frame) {
    checkedIntact_ = sim::fcsIntact(frame->data(), frame->size());
    checkedFrame_ = frame;
    return checkedIntact_;
}

// Header (status, next page, count low, count high) and frame from page
// CURR on; the receiver never writes into page BNRY.
//
// Mostly the frame lies before PSTOP in RAM and nothing alters its header:
// room is then BNRY outside its pages, and it goes in as one header and one
// copy. The rest is out of line.
inline bool Controller::store(const std::uint8_t* data, std::size_t size, std::uint8_t status, FrameRecord& r) {
    const std::size_t total = 4 + size;
    const std::size_t pages = (total + 255) / 256;
    const std::uint8_t first = regs_.curr;
    if (first + pages <= regs_.pstop && !headerFaultsPlanned()) [[likely]] {
        const unsigned start = unsigned{first} << 8;
        std::uint8_t* at = memory_.ramBytes(static_cast<std::uint16_t>(start), total);
        if (at) [[likely]] {
            if (static_cast<std::uint8_t>(regs_.bnry - first) < pages) return false;
            const auto end = static_cast<std::uint8_t>(first + pages);
            const std::uint8_t page = end == regs_.pstop ? regs_.pstart : end;
            // The header as one word: status, next page, then the count, low byte first.
            static_assert(std::endian::native == std::endian::little);
            const std::uint32_t header = status | unsigned{page} << 8 | static_cast<std::uint32_t>(size & 0xFFFFu) << 16;
            std::memcpy(at, &header, sizeof header);
            std::memcpy(at + sizeof header, data, size);
            regs_.curr = page;
            // A frame ending at PSTOP leaves the address at PSTART, as the ring wraps.
            regs_.clda = start + total == unsigned{regs_.pstop} << 8 ? static_cast<std::uint16_t>(regs_.pstart << 8)
                                                                      : static_cast<std::uint16_t>(start + total);
            stored(r, first, page, size, status);
            return true;
        }
    }
    return storeOther(data, size, status, r);
}

// The page walk: a frame past PSTOP or the end of RAM, or a header the fault
// plan alters.
bool Controller::storeOther(const std::uint8_t* data, std::size_t size, std::uint8_t status, FrameRecord& r) {
    const std::size_t index = newestIndex();
    const std::size_t pages = (4 + size + 255) / 256;
    const std::uint8_t first = regs_.curr;
    std::uint8_t page = first;
    for (std::size_t i = 0; i < pages; ++i) {
        if (page == regs_.bnry) return false;
        page = nextPage(page);
    }
    auto count16 = static_cast<std::uint16_t>(size);
    std::uint8_t header[4] = {status, page, static_cast<std::uint8_t>(count16),
                              static_cast<std::uint8_t>(count16 >> 8)};
    bool defect = faults_.byteCountDefectFrames.count(index) != 0;
    if (!defect && faults_.byteCountDefectRate > 0.0) defect = machine_.random().chance(faults_.byteCountDefectRate);
    if (defect && header[3] != header[2]) {
        header[3] = header[2];
        r.headerAltered = true;
    }
    if (auto it = faults_.corruptHeaders.find(index); it != faults_.corruptHeaders.end()) {
        const HeaderCorruption& c = it->second;
        if (c.status) header[0] = *c.status;
        if (c.nextPage) header[1] = *c.nextPage;
        if (c.countLow) header[2] = *c.countLow;
        if (c.countHigh) header[3] = *c.countHigh;
        r.headerAltered = true;
    }
    for (std::uint8_t& b : header) {
        if (auto v = faults_.script.next()) {
            b = *v;
            r.headerAltered = true;
        }
    }
    // Four bytes from the start of a page never reach the wrap.
    auto address = static_cast<std::uint16_t>(first << 8);
    memory_.write(address, header, sizeof header);
    address = ringWrite(static_cast<std::uint16_t>(address + sizeof header), data, size);
    regs_.curr = page;
    regs_.clda = address;
    stored(r, first, page, size, status);
    return true;
}

void Controller::stored(FrameRecord& r, std::uint8_t first, std::uint8_t next, std::size_t bytes, std::uint8_t status) {
    r.fate = FrameFate::Stored;
    r.page = first;
    r.nextPage = next;
    if (trace()) [[unlikely]]
        note("frame stored at page 0x%02X: %zu bytes, RSR 0x%02X, next 0x%02X%s", first, bytes, status, next,
             r.headerAltered ? " (header altered by the fault plan)" : "");
}

}  // namespace pcether::sim
