/*
 * Writes simulated frames to a capture file through libpcap calls looked up at run time. Opening a
 * file triggers the one load of the library, and later calls go through the same table of function
 * pointers. A recorder attached to a segment passes each arriving frame, stamped with the
 * machine's current time, to its file, which drops the FCS and appends a record.
 */
#include "sim/net/pcap_recorder.h"

#include <dlfcn.h>
#include <pcap/pcap.h>

namespace pcether::sim {
namespace {
constexpr int kSnapLength = 65535;

// libpcap (and the libraries it brings in) is loaded on the first capture, so
// a run that writes none does not pay for loading and relocating it.
struct Library {
#define PCETHER_PCAP_CALLS(X) X(open_dead_with_tstamp_precision) X(dump_open) X(geterr) X(close) X(dump) X(dump_flush) X(dump_close)
// decltype only reads the type from the header and never evaluates the name, so nothing here needs
// linking against libpcap.
#define PCETHER_PCAP_MEMBER(name) decltype(&pcap_##name) name = nullptr;
    PCETHER_PCAP_CALLS(PCETHER_PCAP_MEMBER)
#undef PCETHER_PCAP_MEMBER
    std::string error;  // why it could not be loaded; empty once it is

    Library() {
        void* handle = nullptr;
        for (const char* name : {"libpcap.so.0.8", "libpcap.so.1", "libpcap.so"}) {
            if ((handle = dlopen(name, RTLD_NOW | RTLD_LOCAL))) break;
        }
        if (!handle) {
            error = std::string("libpcap cannot be loaded: ") + dlerror();
            return;
        }
#define PCETHER_PCAP_BIND(name)                                                    \
    name = reinterpret_cast<decltype(name)>(dlsym(handle, "pcap_" #name));         \
    if (!name) {                                                                   \
        error = "libpcap has no pcap_" #name;                                      \
        dlclose(handle);                                                           \
        return;                                                                    \
    }
        PCETHER_PCAP_CALLS(PCETHER_PCAP_BIND)
#undef PCETHER_PCAP_BIND
#undef PCETHER_PCAP_CALLS
    }
};

// Loaded once per process and kept.
const Library& library() {
    // A failed load is kept too: later opens report the same error without trying again.
    static const Library loaded;
    return loaded;
}

}  // namespace

std::unique_ptr<PcapFile> PcapFile::open(const std::string& path, std::string* error) {
    const Library& lib = library();
    // Must come before any call through lib, since after a failed load some or all pointers are
    // still null.
    if (!lib.error.empty()) {
        *error = lib.error;
        return nullptr;
    }
    pcap_t* pcap = lib.open_dead_with_tstamp_precision(DLT_EN10MB, kSnapLength, PCAP_TSTAMP_PRECISION_NANO);
    if (!pcap) {
        *error = "libpcap could not start a capture";
        return nullptr;
    }
    pcap_dumper_t* dumper = lib.dump_open(pcap, path.c_str());
    if (!dumper) {
        *error = lib.geterr(pcap);
        // The error text lives inside pcap, so it is copied out before this frees it.
        lib.close(pcap);
        return nullptr;
    }
    return std::unique_ptr<PcapFile>(new PcapFile(pcap, dumper));
}

PcapFile::~PcapFile() {
    library().dump_close(dumper_);
    library().close(pcap_);
}

void PcapFile::write(Nanoseconds time, std::span<const std::uint8_t> frameWithFcs) {
    // A 64-byte frame is recorded as 60 bytes; one of four bytes or fewer becomes an empty record
    // and still counts.
    std::size_t length = frameWithFcs.size() > ethernet::kFcsBytes ? frameWithFcs.size() - ethernet::kFcsBytes : 0;
    pcap_pkthdr header{};
    // 1500000123 ns becomes 1 s here and 500000123 ns below.
    header.ts.tv_sec = static_cast<decltype(header.ts.tv_sec)>(time / 1000000000u);
    // With nanosecond precision this field holds nanoseconds.
    header.ts.tv_usec = static_cast<decltype(header.ts.tv_usec)>(time % 1000000000u);
    header.caplen = static_cast<bpf_u_int32>(length);
    header.len = static_cast<bpf_u_int32>(length);
    // pcap_dump returns nothing, so a failed write can't be noticed here and frames_ counts frames
    // handed over.
    library().dump(reinterpret_cast<u_char*>(dumper_), &header, frameWithFcs.data());
    ++frames_;
}

bool PcapFile::flush() { return library().dump_flush(dumper_) == 0; }

PcapRecorder::PcapRecorder(Segment& segment, PcapFile& file) : machine_(segment.machine()), file_(file) {
    // The file is held by reference and must outlive the frames delivered here.
    segment.attach(*this);
}

void PcapRecorder::frameArrived(const FrameBytes& frameWithFcs, bool) { file_.write(machine_.now(), frameWithFcs); }

}  // namespace pcether::sim
