// A capture of the frames on a segment, written through libpcap as they pass
// (Ethernet link type, nanosecond timestamps of virtual time, FCS stripped),
// so that Wireshark and tshark read what the simulated wire carried.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "sim/machine/time.h"

typedef struct pcap pcap_t;
typedef struct pcap_dumper pcap_dumper_t;

namespace pcether::sim {

// Something attached to a segment that sees every frame on it.
class FrameObserver {
public:
    virtual ~FrameObserver() = default;
    // A frame that went over the wire, FCS included; `time` is when its last
    // bit was sent.
    virtual void frame(Nanoseconds time, std::span<const std::uint8_t> frameWithFcs) = 0;
};

class PcapRecorder : public FrameObserver {
public:
    // Creates (or truncates) the file; null with `error` set when it cannot.
    static std::unique_ptr<PcapRecorder> open(const std::string& path, std::string* error);
    ~PcapRecorder() override;
    PcapRecorder(const PcapRecorder&) = delete;
    PcapRecorder& operator=(const PcapRecorder&) = delete;

    void frame(Nanoseconds time, std::span<const std::uint8_t> frameWithFcs) override;
    std::uint64_t frames() const { return frames_; }
    // Writes what is buffered; false if the file could not take it.
    bool flush();

private:
    PcapRecorder(pcap_t* pcap, pcap_dumper_t* dumper) : pcap_(pcap), dumper_(dumper) {}

    pcap_t* pcap_;
    pcap_dumper_t* dumper_;
    std::uint64_t frames_ = 0;
};

}  // namespace pcether::sim
