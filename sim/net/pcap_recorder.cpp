#include "sim/net/pcap_recorder.h"

#include <pcap/pcap.h>

namespace pcether::sim {
namespace {
constexpr std::size_t kFcsBytes = 4;
constexpr int kSnapLength = 65535;
}  // namespace

std::unique_ptr<PcapRecorder> PcapRecorder::open(const std::string& path, std::string* error) {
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
    return std::unique_ptr<PcapRecorder>(new PcapRecorder(pcap, dumper));
}

PcapRecorder::~PcapRecorder() {
    pcap_dump_close(dumper_);
    pcap_close(pcap_);
}

void PcapRecorder::frame(Nanoseconds time, std::span<const std::uint8_t> frameWithFcs) {
    std::size_t length = frameWithFcs.size() > kFcsBytes ? frameWithFcs.size() - kFcsBytes : 0;
    pcap_pkthdr header{};
    header.ts.tv_sec = static_cast<decltype(header.ts.tv_sec)>(time / 1000000000u);
    // With nanosecond precision the field holds nanoseconds.
    header.ts.tv_usec = static_cast<decltype(header.ts.tv_usec)>(time % 1000000000u);
    header.caplen = static_cast<bpf_u_int32>(length);
    header.len = static_cast<bpf_u_int32>(length);
    pcap_dump(reinterpret_cast<u_char*>(dumper_), &header, frameWithFcs.data());
    ++frames_;
}

bool PcapRecorder::flush() { return pcap_dump_flush(dumper_) == 0; }

}  // namespace pcether::sim
