// The card's network controller: the two-page register file at port offsets
// 00-0F, the remote-DMA channel behind the data port, the transmitter and the
// receiver with its ring in card memory. It follows the chip's documented
// behaviour whatever the host does; a senseless access does what the chip
// would do and never stops the simulation.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/card/card_description.h"
#include "sim/card/card_memory.h"
#include "sim/card/fault_plan.h"
#include "sim/card/frame_record.h"
#include "sim/card/interface_chip.h"
#include "sim/machine/machine.h"
#include "sim/net/segment.h"

namespace pcether::sim {

// Register offsets and bits, one table per page as the host sees them.
namespace reg {
// Page 0, written.
constexpr unsigned kCr = 0x00;
constexpr unsigned kPstart = 0x01;
constexpr unsigned kPstop = 0x02;
constexpr unsigned kBnry = 0x03;
constexpr unsigned kTpsr = 0x04;
constexpr unsigned kTbcr0 = 0x05;
constexpr unsigned kTbcr1 = 0x06;
constexpr unsigned kIsr = 0x07;
constexpr unsigned kRsar0 = 0x08;
constexpr unsigned kRsar1 = 0x09;
constexpr unsigned kRbcr0 = 0x0A;
constexpr unsigned kRbcr1 = 0x0B;
constexpr unsigned kRcr = 0x0C;
constexpr unsigned kTcr = 0x0D;
constexpr unsigned kDcr = 0x0E;
constexpr unsigned kImr = 0x0F;
// Page 0, read.
constexpr unsigned kClda0 = 0x01;
constexpr unsigned kClda1 = 0x02;
constexpr unsigned kTsr = 0x04;
constexpr unsigned kNcr = 0x05;
constexpr unsigned kFifo = 0x06;
constexpr unsigned kCrda0 = 0x08;
constexpr unsigned kCrda1 = 0x09;
constexpr unsigned kRsr = 0x0C;
constexpr unsigned kCntr0 = 0x0D;
constexpr unsigned kCntr1 = 0x0E;
constexpr unsigned kCntr2 = 0x0F;
// Page 1, read and written.
constexpr unsigned kPar0 = 0x01;  // PAR0..PAR5
constexpr unsigned kCurr = 0x07;
constexpr unsigned kMar0 = 0x08;  // MAR0..MAR7
// Page 2, read: the page-0 write-only registers.
constexpr unsigned kP2Pstart = 0x01;
constexpr unsigned kP2Pstop = 0x02;
constexpr unsigned kP2Tpsr = 0x04;
constexpr unsigned kP2Lnpp = 0x05;
constexpr unsigned kP2Rcr = 0x0C;
constexpr unsigned kP2Tcr = 0x0D;
constexpr unsigned kP2Dcr = 0x0E;
constexpr unsigned kP2Imr = 0x0F;

namespace cr {
constexpr std::uint8_t kStp = 0x01;
constexpr std::uint8_t kSta = 0x02;
constexpr std::uint8_t kTxp = 0x04;
constexpr std::uint8_t kRdMask = 0x38;
constexpr std::uint8_t kRdRead = 0x08;
constexpr std::uint8_t kRdWrite = 0x10;
constexpr std::uint8_t kRdSend = 0x18;
constexpr std::uint8_t kRdAbort = 0x20;  // any RD2 value
constexpr std::uint8_t kPsMask = 0xC0;
constexpr unsigned kPsShift = 6;
}  // namespace cr
namespace isr {
constexpr std::uint8_t kPrx = 0x01;
constexpr std::uint8_t kPtx = 0x02;
constexpr std::uint8_t kRxe = 0x04;
constexpr std::uint8_t kTxe = 0x08;
constexpr std::uint8_t kOvw = 0x10;
constexpr std::uint8_t kCnt = 0x20;
constexpr std::uint8_t kRdc = 0x40;
constexpr std::uint8_t kRst = 0x80;
constexpr std::uint8_t kInterruptSources = 0x7F;
}  // namespace isr
namespace dcr {
constexpr std::uint8_t kWts = 0x01;
constexpr std::uint8_t kBos = 0x02;
constexpr std::uint8_t kLs = 0x08;
}  // namespace dcr
namespace tcr {
constexpr std::uint8_t kCrcInhibit = 0x01;
constexpr std::uint8_t kLbMask = 0x06;
constexpr std::uint8_t kLbNormal = 0x00;
constexpr std::uint8_t kLbInternal = 0x02;
constexpr std::uint8_t kLbEncoder = 0x04;
constexpr std::uint8_t kLbExternal = 0x06;
}  // namespace tcr
namespace rcr {
constexpr std::uint8_t kSep = 0x01;
constexpr std::uint8_t kAr = 0x02;
constexpr std::uint8_t kAb = 0x04;
constexpr std::uint8_t kAm = 0x08;
constexpr std::uint8_t kPro = 0x10;
constexpr std::uint8_t kMon = 0x20;
}  // namespace rcr
namespace tsr {
constexpr std::uint8_t kPtx = 0x01;
constexpr std::uint8_t kNcrMask = 0x0F;  // NCR is 4 bits wide
constexpr std::uint8_t kCol = 0x04;
constexpr std::uint8_t kAbt = 0x08;
constexpr std::uint8_t kCrs = 0x10;
}  // namespace tsr
namespace rsr {
constexpr std::uint8_t kPrx = 0x01;
constexpr std::uint8_t kCrc = 0x02;
constexpr std::uint8_t kFae = 0x04;
constexpr std::uint8_t kMpa = 0x10;
constexpr std::uint8_t kPhy = 0x20;
constexpr std::uint8_t kDis = 0x40;
}  // namespace rsr
}  // namespace reg

// The register state, as the host would read it back where it can.
struct ControllerRegisters {
    std::uint8_t cr = 0;  // read-back value: TXP while a transmission runs
    std::uint8_t pstart = 0;
    std::uint8_t pstop = 0;
    std::uint8_t bnry = 0;
    std::uint8_t tpsr = 0;
    std::uint16_t tbcr = 0;
    std::uint8_t isr = 0;
    std::uint8_t imr = 0;
    std::uint16_t rsar = 0;
    std::uint16_t rbcr = 0;  // as programmed; the running count is remoteDmaRemaining()
    std::uint8_t rcr = 0;
    std::uint8_t tcr = 0;
    std::uint8_t dcr = 0;
    std::array<std::uint8_t, 6> par{};
    std::uint8_t curr = 0;
    std::array<std::uint8_t, 8> mar{};
    std::uint16_t crda = 0;  // current remote address
    std::uint16_t clda = 0;  // receiver's local DMA address after the last frame stored
    std::uint8_t tsr = 0;
    std::uint8_t ncr = 0;
    std::uint8_t rsr = 0;
    std::array<std::uint8_t, 3> cntr{};  // frame alignment, CRC, missed
    std::uint8_t fifo = 0;               // last byte the transmitter sent
};

class Controller {
public:
    using Frame = std::vector<std::uint8_t>;
    using TransmitSink = std::function<void(const Frame& frameWithFcs)>;

    // Ethernet timing at 10 Mbit/s.
    static constexpr Nanoseconds kByteTime = ethernet::kByteTime;
    static constexpr Nanoseconds kInterframeGap = ethernet::kInterframeGap;
    static constexpr Nanoseconds kSlotTime = ethernet::kSlotTime;
    static constexpr unsigned kPreambleBytes = ethernet::kPreambleBytes;
    static constexpr unsigned kJamBytes = ethernet::kJamBytes;
    static constexpr unsigned kFcsBytes = ethernet::kFcsBytes;
    static constexpr unsigned kMaxAttempts = ethernet::kMaxAttempts;
    static constexpr std::size_t kMinFrameWithFcs = ethernet::kMinFrameWithFcs;
    static constexpr std::uint8_t kCounterLimit = 0xC0;

    // `network` sees every frame that leaves the card on its cable (normal
    // operation or external loopback), as it leaves, whenever it is set: it
    // is the card's own, and outlives the controller.
    Controller(Machine& machine, const CardDescription& description, FaultPlan& faults, CardMemory& memory,
               InterfaceChip& chip, const TransmitSink& network);
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // Sees the TSR each transmission ends with, and the connector it began
    // on, whether or not the frame left the card (aborted after 16
    // collisions, no link, ended by a stop).
    std::function<void(std::uint8_t tsr, Connector connector, Nanoseconds began)> onTransmitEnd;
    // Sees each start that brings the controller back on line: from stopped,
    // or while a stop still waits (either ends an overflow's lock).
    std::function<void()> onRestart;

    // Offsets 00-0F at the page CR selects. A write leaves the INT line at
    // its new level.
    std::uint8_t readRegister(unsigned offset);
    // Where the byte a read of `offset` returns is kept, at the page CR
    // selects, for the registers whose read is that byte alone (the tally
    // counters, which clear when read, have none). Holds only while the
    // fault plan is idle (no script, no RST held back, not removed): on such
    // a card, a read of one of them is a load.
    const std::uint8_t* plainRead(unsigned offset) const { return window_->bank->reads[offset]; }
    void writeRegister(unsigned offset, std::uint8_t value);
    // Lets the machine reach the registers from port `first` without the
    // bus while `owner` holds them there and the fault plan leaves them
    // plain (with the bus's one window held by another card, they go by the
    // bus).
    void claimWindow(std::uint16_t first, PortDevice* owner);
    void releaseWindow();
    // Opens or closes the window as the fault plan now stands.
    void faultsChanged() {
        setCrFull(crFull_ | kCrUnsettled);
        window_->open = faults_.registersPlain();
        machine_.bus().windowChanged();
    }
    // The data port. A 16-bit access moves a word in word mode and one byte
    // in byte mode; an 8-bit access in word mode still moves a whole word, of
    // which the host sees or drives only the low half. Data lines the card
    // does not drive float high: they read, and write, as FF. Card memory is
    // 16 bits wide: a word transfer moves the aligned word that holds the
    // current address (the even byte low, unless DCR.BOS), so an odd address
    // moves the same word as the even one below it; the address still
    // advances by 2. The address wraps from page PSTOP to page PSTART.
    std::uint8_t readData8();
    void writeData8(std::uint8_t value);
    std::uint16_t readData16();
    // The common word read of a remote read in word mode, on a card with no
    // fault in play: one that fetches the next from plain RAM on the same
    // page, and so leaves ISR, and the INT line, alone, or the last, which
    // ends the transfer (out of line). False (nothing done) when the access
    // must go through readData16.
    [[gnu::always_inline]] bool readData16Plain(std::uint16_t& value) {
        const std::uint16_t crda = regs_.crda;
        if (dma_ != Dma::Read || (regs_.dcr & (reg::dcr::kWts | reg::dcr::kBos)) != reg::dcr::kWts) return false;
        if (dmaRemaining_ <= 2) [[unlikely]] {
            value = readLastWord();
            return true;
        }
        if ((crda & 0xFFu) >= 0xFEu || !CardMemory::isRam(crda) || !faults_.ramFaults.empty()) return false;
        value = latch_;
        latch_ = memory_.storedWord(static_cast<std::uint16_t>(crda & ~1u));
        regs_.crda = static_cast<std::uint16_t>(crda + 2);
        dmaRemaining_ -= 2;
        return true;
    }
    void writeData16(std::uint16_t value);
    // Up to `count` word accesses of the data port in one go, as long as
    // each one is like the last: a remote DMA in word mode, ended by the
    // block only when the RDC that sets leaves the INT line as it is, and,
    // for writes, no frame on the wire being read from the memory written.
    // Returns the accesses made; fewer than `count` when the next one must
    // go alone. A removed card makes none.
    //
    // Mostly a block is plain words of plain RAM, the word fetched ahead
    // included, before the ring's wrap, on a card with no fault in play and
    // clear of any frame on the wire: a few compares and one copy, here.
    // All else goes out of line.
    [[gnu::always_inline]] std::size_t readData16Block(std::uint16_t* out, std::size_t count) {
        if (dma_ == Dma::Read && plainWords() && faults_.ramFaults.empty()) [[likely]] {
            const std::size_t left = (dmaRemaining_ + 1) / 2;  // at least 1 while reading
            const unsigned even = regs_.crda & ~1u;
            if (count - 1 < left - 1) {
                // The latched word, the words after it, and the one fetched ahead.
                const unsigned span = 2 * static_cast<unsigned>(count);
                if (clearRun(even, span)) [[likely]] {
                    const std::uint8_t* run = memory_.storedBytes(static_cast<std::uint16_t>(even));
                    out[0] = latch_;
                    std::memcpy(&latch_, run + span - 2, sizeof latch_);
                    dmaRemaining_ -= span;
                    regs_.crda = static_cast<std::uint16_t>(regs_.crda + span);
                    return copied(out + 1, run, span - 2, count);
                }
            } else if (count != 0 && rdcKeepsLine()) {
                // To the end of the transfer: nothing is fetched ahead.
                const unsigned bytes = 2 * static_cast<unsigned>(left - 1);
                if (clearRun(even, bytes)) [[likely]] {
                    const std::uint8_t* run = memory_.storedBytes(static_cast<std::uint16_t>(even));
                    out[0] = latch_;
                    if (bytes) std::memcpy(&latch_, run + bytes - 2, sizeof latch_);
                    dmaRemaining_ = 0;
                    remoteDmaDone();
                    regs_.crda = static_cast<std::uint16_t>(regs_.crda + bytes);
                    return copied(out + 1, run, bytes, left);
                }
            }
        }
        return readData16BlockOther(out, count);
    }
    [[gnu::always_inline]] std::size_t writeData16Block(const std::uint16_t* in, std::size_t count) {
        if (dma_ == Dma::Write && plainWords() && count != 0) [[likely]] {
            const std::size_t left = (dmaRemaining_ + 1) / 2;
            const bool ends = count >= left;
            const std::size_t n = ends ? left : count;
            const unsigned even = regs_.crda & ~1u;
            const unsigned bytes = 2 * static_cast<unsigned>(n);  // a last odd byte still writes its whole word
            // The transmitter reads a frame on the wire from memory as it
            // goes out: a write into it must go at its own time.
            const bool offFrame =
                phase_ != TxPhase::OnWire || even + bytes <= txBase_ || even >= unsigned{txBase_} + txLength_;
            if (clearRun(even, bytes) && offFrame && (!ends || rdcKeepsLine())) [[likely]] {
                std::uint8_t* ram = memory_.storedBytes(static_cast<std::uint16_t>(even));
                regs_.crda = static_cast<std::uint16_t>(regs_.crda + bytes);
                if (ends) {
                    dmaRemaining_ = 0;
                    remoteDmaDone();
                } else {
                    dmaRemaining_ -= bytes;
                }
                return copied(ram, in, bytes, n);
            }
        }
        return writeData16BlockOther(in, count);
    }
    // The reset port: a hard reset, which also cuts off a transmission.
    void reset();

    // A frame whose last bit has just arrived from the cable. `dribble`: it
    // ended off a byte boundary, which makes a CRC error an alignment error.
    void receiveFromWire(const Frame& frameWithFcs, bool dribble = false);
    // The same for bytes the record may keep without copying them.
    void receiveFromWire(const SharedFrame& frameWithFcs, bool dribble = false) {
        if (!stopPending_) [[likely]]
            return takeIn(frameWithFcs, dribble, false);
        receiveWhileStopping(frameWithFcs, dribble);
    }

    // Plugs connector `c` into `segment` (nullptr: a cable to no other
    // station). The transmitter sends on, and the receiver hears, the segment
    // of the connector the interface chip has in use.
    void plug(Connector c, Segment* segment);
    Segment* segmentOf(Connector c) const;
    // What a noisy medium does from now on.
    void setNoise(const NoisyMedium& noise) { noise_ = noise; }

    const ControllerRegisters& registers() const { return regs_; }
    unsigned page() const { return regs_.cr >> reg::cr::kPsShift; }
    // Started and on line (a stop still waiting for a frame, sent or
    // received, counts as running).
    bool running() const { return running_; }
    bool stopPending() const { return stopPending_; }
    bool transmitting() const { return transmitting_; }
    // Where a transmission stands: deferring to carrier (or to the gap after
    // the card's own last frame), backing off after a collision, or with an
    // attempt on the wire.
    bool transmitDeferring() const { return phase_ == TxPhase::Waiting || phase_ == TxPhase::Deferring; }
    bool transmitBackingOff() const { return phase_ == TxPhase::BackingOff; }
    bool transmitOnWire() const { return phase_ == TxPhase::OnWire; }
    // After an overflow the receiver takes nothing until a stop and a start.
    bool receiverLocked() const { return receiverLocked_; }
    bool remoteDmaActive() const { return dma_ == Dma::Read || dma_ == Dma::Write; }
    unsigned remoteDmaRemaining() const { return dmaRemaining_; }
    // 0 idle, 1 reading, 2 writing, 3 stuck (a fault that never completes).
    unsigned remoteDmaState() const { return static_cast<unsigned>(dma_); }

    // What became of every frame that reached the card from the cable, in
    // arrival order: frame frameRecordBase() + position.
    const std::vector<FrameRecord>& frameRecord() const { return record_; }
    // Forgets the record; later frames are numbered from 0 again.
    void clearFrameRecord() {
        record_.clear();
        recordBase_ = 0;
    }
    // Forgets the frames recorded so far but keeps counting them, so that a
    // long run that reads the record as it goes holds only the latest frames
    // (a snapshot counts the frames kept: none is taken across a drop).
    void dropFrameRecord() {
        recordBase_ += record_.size();
        record_.clear();
    }
    std::size_t frameRecordBase() const { return recordBase_; }

    // The state a host can see or has set, for restoring a card to a point
    // taken while it was not transmitting (the frame record is cut back to
    // its length then). Card memory and the interface chip are not in it.
    struct Snapshot {
        ControllerRegisters regs;
        bool running;
        bool stopPending;
        bool receiverLocked;
        int dma;
        unsigned dmaRemaining;
        std::uint16_t latch;
        Nanoseconds gapEnd;
        std::size_t records;
        Nanoseconds stopGivenAt;
    };
    Snapshot snapshot() const;
    // Ends any transmission at once, without completing it.
    void restore(const Snapshot& snapshot);

    // The INT output: ISR AND IMR, low while the card is removed.
    [[gnu::always_inline]] bool interruptLine() const {
        if (faults_.script.on()) return !faults_.removed() && !faults_.script.quiet() && (regs_.imr & reg::isr::kInterruptSources);
        return !faults_.removed() && (regs_.isr & regs_.imr & reg::isr::kInterruptSources) != 0;
    }
    // Drives the PIC line to the current INT level if it changed.
    [[gnu::always_inline]] void updateInterruptLine() {
        bool level = interruptLine();
        if (level != line_) driveLine(level);
    }

private:
    enum class Dma { Idle, Read, Write, Stuck };
    // Waiting: for the gap after the card's own last frame, before the first attempt.
    enum class TxPhase { Idle, Waiting, Deferring, OnWire, BackingOff };
    // Internal: loopback inside the controller. LinkDown: a twisted pair
    // without link; the frame is clocked out to no one. Cable: on the segment.
    enum class TxPath { Internal, LinkDown, Cable };

    // A connector's attachment to its segment.
    class Port : public Station {
    public:
        Port(Controller& controller, Connector connector, Machine& machine);
        std::size_t attemptLength() override;
        bool attemptCollides() override;
        void attemptStarted() override;
        void attemptCollided() override;
        const FrameBytes& frameOnWire() override;
        SharedFrame sharedFrameOnWire() override;
        void attemptSucceeded() override;
        void frameArrived(const FrameBytes& frameWithFcs, bool dribble) override;
        void frameArrivedShared(const SharedFrame& frameWithFcs, bool dribble) override;

        Connector connector;
        Segment loose;  // when not plugged into a shared segment

    private:
        Controller& controller_;
    };

    void driveLine(bool level);
    // Puts the bank of the page CR selects in the window.
    void selectPage() { selectPage(regs_.cr); }
    void selectPage(std::uint8_t cr) { window_->bank = &banks_[cr >> reg::cr::kPsShift]; }
    void buildBanks();
    // The same, recorded for the timelines.
    [[gnu::noinline, gnu::cold]] void driveLineTraced(bool level);
    void traceLine(bool level, bool request) const;
    // After an event of the card's own (a frame stored, a transmission
    // ended) has set interrupt status: recorded for the timelines, then the
    // line worked out.
    void eventSettled() {
        if (trace()) [[unlikely]]
            traceStatus();
        updateInterruptLine();
    }
    void traceStatus() const;
    // updateInterruptLine on a card with no fault in play, where INT is ISR
    // AND IMR.
    [[gnu::always_inline]] void updatePlainLine() {
        const bool level = (regs_.isr & regs_.imr & reg::isr::kInterruptSources) != 0;
        if (level != line_) driveLine(level);
    }
    std::uint8_t scriptedIsr();
    // A CR write. Most select a page or abort a remote DMA on a controller
    // already running: that leaves the run state alone and is done here.
    // It changes no cause in ISR (RST is none) and not IMR, so INT stays as
    // it is. A remote DMA command that leaves the run state alone skips the
    // run-state work of a full command, and so does a transmit command on a
    // controller running steadily. Each runs out of line, so the common
    // register write saves no registers for them. Which way a value goes is
    // one test against the bits kept in crFull_; while the fault plan has
    // changed since INT was last worked out by a CR write, every value takes
    // the full command, which works it out (a card put back in its socket
    // raises it again there).
    [[gnu::always_inline]] void writeCommand(std::uint8_t value) {
        const unsigned full = (value | kCrUnsettled) & crFull_;
        if (full == 0) [[likely]]
            return selectCommand(value);
        if ((full & ~kCrRemote) == 0) return remoteCommand(value);
        if (full == reg::cr::kTxp) return transmitCommand(value);
        commandWritten(value);
    }
    // A page select, with or without an abort, that leaves the run state as
    // it is.
    [[gnu::always_inline]] void selectCommand(std::uint8_t value) {
        if (value & reg::cr::kRdAbort) dma_ = Dma::Idle;  // RDC does not come
        if (value & reg::cr::kSta) regs_.isr = static_cast<std::uint8_t>(regs_.isr & ~reg::isr::kRst);
        regs_.cr = static_cast<std::uint8_t>(value | (transmitting_ ? reg::cr::kTxp : 0));
        selectPage(value);
    }
    // The banks' CR routine: writeCommand, or, while the controller runs
    // steadily and INT is settled (crFull_ is kCrSteady), the same with the
    // test against crFull_ made against the constant.
    static void commandRoutine(void* controller, std::uint8_t value, std::size_t);
    static void steadyCommandRoutine(void* controller, std::uint8_t value, std::size_t);
    // The steady routine's values that are neither a page select nor a
    // remote command: a transmit command or a full one.
    [[gnu::noinline]] void steadyCommand(unsigned value);
    // The bits of a CR value that take it past the page select and abort:
    // a remote read or write, which remoteCommand does, TXP, and the stop
    // bit and STA (while a start would change the run state), which need
    // the full command.
    static constexpr unsigned kCrRemote = reg::cr::kRdRead | reg::cr::kRdWrite;
    static constexpr unsigned kCrRuns = reg::cr::kStp | reg::cr::kTxp;
    static constexpr unsigned kCrSteady = kCrRuns | kCrRemote;
    // Past the CR value's own bits: set while the fault plan has changed
    // since a CR write last worked out INT.
    static constexpr unsigned kCrUnsettled = 0x100;
    // Worked out again wherever running_ or stopPending_ changes (a stop
    // waiting for its frame is pending, so the wait's own end needs nothing).
    void runStateChanged() {
        const bool steady = running_ && !stopPending_ && !stopWaitEvent_;
        setCrFull((crFull_ & kCrUnsettled) | kCrSteady | (steady ? 0u : reg::cr::kSta));
    }
    // Keeps crFull_ and the banks' CR routine together.
    void setCrFull(unsigned full) {
        crFull_ = full;
        const RegisterBank::Write routine = full == kCrSteady ? &steadyCommandRoutine : &commandRoutine;
        for (RegisterBank& bank : banks_) bank.writes[reg::kCr] = routine;
    }
    [[gnu::noinline]] void commandWritten(unsigned value);
    // A CR write that gives a remote DMA command and leaves the run state
    // as it is (STA on a controller already running, or no run bit at all).
    [[gnu::noinline]] void remoteCommand(unsigned value);
    // Its body, which the steady routine has inline.
    [[gnu::always_inline]] inline void startRemote(unsigned value);
    // The remote DMA commands that change ISR or do not start a transfer.
    [[gnu::noinline]] void remoteCommandOther(unsigned value);
    // A CR write with TXP and no remote read or write that leaves the run
    // state as it is.
    [[gnu::noinline]] void transmitCommand(unsigned value);
    void command(std::uint8_t value);
    // TXP given: a transmission starts unless one is in progress or the
    // controller is stopped or stopping.
    void transmitAsked();
    // After every register write by the bus: only a scripted card's line
    // needs working out again (where ISR or IMR may have changed, the write
    // has worked out the line itself).
    [[gnu::always_inline]] void settingWritten() {
        if (faults_.script.on()) updateInterruptLine();
    }
    // After a write that may have changed ISR or IMR. Registers are written
    // only on a card in its socket, so the line is theirs alone; a scripted
    // card (never reached but by the bus) has its line worked out after
    // every write all the same, so only a change needs a look at the script.
    [[gnu::always_inline]] void statusWritten() {
        const bool level = (regs_.isr & regs_.imr & reg::isr::kInterruptSources) != 0;
        if (level != line_) [[unlikely]]
            statusChanged(level);
    }
    [[gnu::noinline]] void statusChanged(bool level);
    void start();
    void stop();
    void settleStop();
    void cancelStopWait();
    void goOffline();
    // When the last bit of a frame now arriving on the connector in use will
    // have come; none if no frame is arriving or the receiver would not hear it.
    std::optional<Nanoseconds> frameComingIn() const;
    void startRemoteDma(std::uint8_t command);
    // Mostly a word of plain RAM on the same page: one load.
    void prefetch() {
        const std::uint16_t crda = regs_.crda;
        if ((regs_.dcr & (reg::dcr::kWts | reg::dcr::kBos)) == reg::dcr::kWts && (crda & 0xFFu) < 0xFEu &&
            CardMemory::isRam(crda) && faults_.ramFaults.empty()) [[likely]] {
            latch_ = memory_.storedWord(static_cast<std::uint16_t>(crda & ~1u));
            regs_.crda = static_cast<std::uint16_t>(crda + 2);
            return;
        }
        prefetchOther();
    }
    [[gnu::noinline]] void prefetchOther();
    // The word that ends a remote read in word mode: RDC, and INT worked
    // out once.
    [[gnu::noinline]] std::uint16_t readLastWord();
    void consume(unsigned bytes);
    // A transfer whose count has run out: RDC, and the data port idle.
    void remoteDmaDone() {
        dma_ = Dma::Idle;
        regs_.isr |= reg::isr::kRdc;
    }
    // How many of `count` word accesses of a running remote DMA can go in
    // one block.
    std::size_t blockAccesses(std::size_t count) const;
    // Word mode without a byte swap, on a card with no fault in play.
    bool plainWords() const {
        return (regs_.dcr & (reg::dcr::kWts | reg::dcr::kBos)) == reg::dcr::kWts && faults_.registersPlain();
    }
    // Whether the `bytes` from the even address `even` on are all RAM and
    // stop before the ring's wrap: one bound for both, the lower of PSTOP
    // and the end of RAM. A run from at or past a PSTOP inside RAM fails
    // too, though its wrap is far off; the out-of-line path takes it.
    bool clearRun(unsigned even, unsigned bytes) const {
        const unsigned stop = unsigned{regs_.pstop} << 8;
        constexpr unsigned kRamEnd = unsigned{CardMemory::kRamStart} + CardMemory::kRamSize;
        const unsigned bound = stop - CardMemory::kRamStart - 1 < CardMemory::kRamSize ? stop : kRamEnd + 1;
        return even >= CardMemory::kRamStart && even + bytes < bound;
    }
    // Whether the RDC that ends a transfer leaves the INT line as it is.
    bool rdcKeepsLine() const {
        return (((regs_.isr | reg::isr::kRdc) & regs_.imr & reg::isr::kInterruptSources) != 0) == line_;
    }
    // Copies `bytes` and returns `n`: the last step of a block, out of line
    // so that the block's checks need no registers saved.
    [[gnu::noinline]] static std::size_t copied(void* to, const void* from, std::size_t bytes, std::size_t n);
    // The blocks the common case leaves: byte swaps, stuck bits, the ring's
    // wrap, the ends of RAM, a frame on the wire, a fault in play.
    [[gnu::noinline]] std::size_t readData16BlockOther(std::uint16_t* out, std::size_t count);
    [[gnu::noinline]] std::size_t writeData16BlockOther(const std::uint16_t* in, std::size_t count);
    void storeWord(std::uint16_t address, std::uint16_t word);
    std::uint16_t loadWord(std::uint16_t address) const;
    std::uint16_t advanceRemote(std::uint16_t address, unsigned bytes) const;
    // Card memory through the ring, wrapping like the remote address; each
    // returns the address after the last byte.
    //
    // Bytes from `address` on before it would enter page PSTOP and go on at
    // page PSTART instead (a whole turn of the address space when it starts there).
    std::size_t untilRingWrap(std::uint16_t address) const {
        const unsigned distance = ((unsigned{regs_.pstop} << 8) - address) & 0xFFFFu;
        return distance == 0 ? 0x10000 : distance;
    }
    // Calls f(address, offset, run) for each run of `count` bytes from
    // `address` that stays before the wrap; returns the address after them.
    template <typename F>
    [[gnu::always_inline]] std::uint16_t eachRingRun(std::uint16_t address, std::size_t count, F&& f) const;
    std::uint16_t ringRead(std::uint16_t address, std::uint8_t* out, std::size_t count) const;
    std::uint16_t ringWrite(std::uint16_t address, const std::uint8_t* in, std::size_t count);
    std::uint8_t nextPage(std::uint8_t page) const;
    bool wordMode() const { return regs_.dcr & reg::dcr::kWts; }

    void startTransmit();
    void beginAttempt();
    void requestAttempt();
    void attemptStarted();
    void attemptCollided();
    const Frame& frameOnWire();
    SharedFrame sharedFrameOnWire();
    // What a removed card puts on the wire: nothing.
    [[gnu::noinline, gnu::cold]] static SharedFrame noFrame();
    void clearTxFrame();
    [[gnu::noinline]] void newTxFrame();
    void attemptSucceeded();
    [[gnu::noinline]] void loopBack();
    void finishLocal();
    void complete(std::uint8_t status, std::uint8_t interrupt);
    void endByStop();
    void cutOffTransmission();
    void captureSent();
    void captureUpTo(std::size_t sent);
    void captureRest();
    bool attemptCollides(Connector c);
    void arrived(Connector c, const SharedFrame& frame, bool dribble);
    [[gnu::noinline]] void arrivedNoisy(const SharedFrame& frame, bool dribble);
    [[gnu::noinline]] void receiveWhileStopping(const SharedFrame& frameWithFcs, bool dribble);
    void takeIn(const SharedFrame& frameWithFcs, bool dribble, bool unseen);
    // takeIn's cases but the plain one: `record` is the frame's, just added.
    [[gnu::noinline]] void takeInOther(const SharedFrame& frameWithFcs, FrameRecord& record, bool dribble,
                                       bool unseen);
    [[gnu::noinline]] void overflowed(FrameRecord& record, std::size_t size, std::uint8_t status);
    // The number of the frame just added to the record.
    std::size_t newestIndex() const { return recordBase_ + record_.size() - 1; }
    void damage(Frame& frame, bool& dribble);
    Port& port(Connector c) { return c == Connector::A ? portA_ : portB_; }

    bool fcsIntact(const SharedFrame& frame) { return frame == checkedFrame_ ? checkedIntact_ : fcsChecked(frame); }
    [[gnu::noinline]] bool fcsChecked(const SharedFrame& frame);
    bool accepts(const std::uint8_t* destination) const;
    [[gnu::always_inline]] inline bool store(const std::uint8_t* data, std::size_t size, std::uint8_t status,
                                             FrameRecord& record);
    [[gnu::noinline]] bool storeOther(const std::uint8_t* data, std::size_t size, std::uint8_t status,
                                      FrameRecord& record);
    // A frame now in the ring: its record, and the trace.
    void stored(FrameRecord& record, std::uint8_t first, std::uint8_t next, std::size_t bytes, std::uint8_t status);
    // The fault plan changes some stored headers (or scripts them).
    bool headerFaultsPlanned() const {
        return !faults_.byteCountDefectFrames.empty() || faults_.byteCountDefectRate > 0.0 ||
               !faults_.corruptHeaders.empty() || faults_.script.on();
    }
    void count(unsigned counter);

    bool trace() const { return machine_.trace().enabled(); }
    void note(const char* format, ...) const __attribute__((format(printf, 2, 3)));

    Machine& machine_;
    FaultPlan& faults_;
    CardMemory& memory_;
    InterfaceChip& chip_;
    const TransmitSink& network_;
    int irq_;
    std::string name_;  // "card@0x300"

    ControllerRegisters regs_;
    // Each page's registers: a read that is a load, and each write. A
    // bank's writes leave INT alone where a write cannot change ISR or IMR.
    std::array<RegisterBank, 4> banks_{};
    // The machine's window while the controller holds it, else one of its own.
    RegisterWindow ownWindow_;
    RegisterWindow* window_ = &ownWindow_;
    bool running_ = false;
    bool stopPending_ = false;
    bool receiverLocked_ = false;
    bool line_ = false;
    unsigned crFull_ = kCrRuns | kCrRemote | reg::cr::kSta;  // see writeCommand
    Nanoseconds stopGivenAt_ = 0;          // the first STP of a pending stop
    EventQueue::EventId stopWaitEvent_ = 0;  // the end of the frame a stop waits for

    Dma dma_ = Dma::Idle;
    unsigned dmaRemaining_ = 0;
    std::uint16_t latch_ = 0;  // the word or byte fetched ahead by a remote read

    NoisyMedium noise_;
    Port portA_;
    Port portB_;

    bool transmitting_ = false;
    TxPhase phase_ = TxPhase::Idle;
    TxPath path_ = TxPath::Internal;
    Port* txPort_ = nullptr;
    Connector txConnector_ = Connector::A;  // in use when the transmission began
    Nanoseconds txBegan_ = 0;
    std::uint16_t txBase_ = 0;      // TPSR and TBCR as given with TXP
    std::uint16_t txLength_ = 0;
    bool txAppendCrc_ = true;
    unsigned collisions_ = 0;
    Nanoseconds attemptStart_ = 0;  // first preamble bit of the attempt on the wire
    Nanoseconds gapEnd_ = 0;
    EventQueue::EventId txEvent_ = 0;
    // The bytes sent so far in this attempt: the transmitter reads card
    // memory as it goes, so bytes already sent are kept before a remote
    // write can change them.
    std::shared_ptr<Frame> txFrame_ = std::make_shared<Frame>();
    std::size_t captured_ = 0;

    SharedFrame checkedFrame_;  // the frame fcsIntact saw last, and its result
    bool checkedIntact_ = false;

    std::vector<FrameRecord> record_;
    std::size_t recordBase_ = 0;  // frames dropped from the front of the record
};

}  // namespace pcether::sim
