#include "sim/net/pcap_recorder.h"

#include <pcap/pcap.h>

namespace pcether::sim {
namespace {
constexpr int kSnapLength = 65535;
}

std::unique_ptr<PcapFile> PcapFile::open(const std::string& path, std::string* error) {
    pcap_t* pcap = pcap_open_dead_with_tstamp_precision(DLT_EN10MB, kSnapLength, PCAP_TSTAMP_PRECISION_NANO);
    if (!pcap) {
        *error = "libpcap could not start a capture";
        return nullptr;
    }
    pcap_dumper_t* dumper = pcap_dump_open(pcap, path.c_str());
    if (!dumper) {
        *error = pcap_geterr(pcap);
        pcap_close(pcap);
        return nullptr;
    }
    return std::unique_ptr<PcapFile>(new PcapFile(pcap, dumper));
}

PcapFile::~PcapFile() {
    pcap_dump_close(dumper_);
    pcap_close(pcap_);
}

void PcapFile::write(Nanoseconds time, std::span<const std::uint8_t> frameWithFcs) {
    std::size_t length = frameWithFcs.size() > ethernet::kFcsBytes ? frameWithFcs.size() - ethernet::kFcsBytes : 0;
    pcap_pkthdr header{};
    header.ts.tv_sec = static_cast<decltype(header.ts.tv_sec)>(time / 1000000000u);
    // With nanosecond precision this field holds nanoseconds.
    header.ts.tv_usec = static_cast<decltype(header.ts.tv_usec)>(time % 1000000000u);
    header.caplen = static_cast<bpf_u_int32>(length);
    header.len = static_cast<bpf_u_int32>(length);
    pcap_dump(reinterpret_cast<u_char*>(dumper_), &header, frameWithFcs.data());
    ++frames_;
}

bool PcapFile::flush() { return pcap_dump_flush(dumper_) == 0; }

PcapRecorder::PcapRecorder(Segment& segment, PcapFile& file) : machine_(segment.machine()), file_(file) {
    segment.attach(*this);
}

void PcapRecorder::frameArrived(const FrameBytes& frameWithFcs, bool) { file_.write(machine_.now(), frameWithFcs); }

}  // namespace pcether::sim
