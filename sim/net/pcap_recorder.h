// A capture of the frames on the simulated wire, written through libpcap as
// they pass (Ethernet link type, nanosecond timestamps of virtual time, FCS
// stripped), so that Wireshark and tshark read what the segments carried.
// One file takes the frames of one or more segments, a recorder on each.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "sim/machine/time.h"
#include "sim/net/segment.h"

typedef struct pcap pcap_t;
typedef struct pcap_dumper pcap_dumper_t;

namespace pcether::sim {

class PcapFile {
public:
    // Creates (or truncates) the file; null with `error` set when it cannot.
    static std::unique_ptr<PcapFile> open(const std::string& path, std::string* error);
    ~PcapFile();
    PcapFile(const PcapFile&) = delete;
    PcapFile& operator=(const PcapFile&) = delete;

    // A frame with its FCS; `time` is when its last bit passed.
    void write(Nanoseconds time, std::span<const std::uint8_t> frameWithFcs);
    std::uint64_t frames() const { return frames_; }
    // Writes what is buffered; false if the file could not take it.
    bool flush();

private:
    PcapFile(pcap_t* pcap, pcap_dumper_t* dumper) : pcap_(pcap), dumper_(dumper) {}

    pcap_t* pcap_;
    pcap_dumper_t* dumper_;
    std::uint64_t frames_ = 0;
};

// Plugged into a segment, writes every frame on it to a capture file.
class PcapRecorder : public Attachment {
public:
    PcapRecorder(Segment& segment, PcapFile& file);
    void frameArrived(const FrameBytes& frameWithFcs, bool dribble) override;

private:
    Machine& machine_;
    PcapFile& file_;
};

}  // namespace pcether::sim
