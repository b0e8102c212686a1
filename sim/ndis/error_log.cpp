// The error log: NdisWriteErrorLogEntry and how an entry reads.
#include <fmt/format.h>

#include <cstdarg>

#include "sim/ndis/wrapper.h"

namespace pcether::sim {
namespace {

struct KnownCode {
    NDIS_ERROR_CODE code;
    const char* text;
};

// Codes missing from this table are still logged; describe gives them the text "Unknown error
// code."
constexpr KnownCode kKnownCodes[] = {
    {NDIS_ERROR_CODE_HARDWARE_FAILURE, "The network adapter had a hardware failure."},
    {NDIS_ERROR_CODE_ADAPTER_NOT_FOUND, "The network adapter was not found."},
    {NDIS_ERROR_CODE_INTERRUPT_CONNECT, "The network adapter's interrupt could not be connected."},
    {NDIS_ERROR_CODE_DRIVER_FAILURE, "The network adapter's driver failed internally."},
    {NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION, "The network adapter does not support the configuration given."},
};

// The two top bits of an NT status code.
const char* severity(NDIS_ERROR_CODE code) {
    // The shift leaves a value from 0 to 3: 0xC000138A gives 3, an error.
    switch (code >> 30) {
    case 3: return "Error";
    case 2: return "Warning";
    case 1: return "Information";
    default: return "Success";
    }
}

}  // namespace

std::string describe(const ErrorLogEntry& entry) {
    const char* text = "Unknown error code.";
    for (const KnownCode& k : kKnownCodes) {
        if (k.code == entry.code) text = k.text;
    }
    // The time is split into whole milliseconds and six decimals, so 1234567 prints as "1.234567
    // ms"; the zero padding keeps 1000005 from reading as 1.5. The event number is the low 16 bits
    // of the code: 0xC000138A is event 5002.
    std::string line = fmt::format("{}.{:06} ms  {}  {}  event {} (0x{:08X})  {}", entry.time / 1000000,
                                   entry.time % 1000000, severity(entry.code), entry.adapter, entry.code & 0xFFFF,
                                   entry.code, text);
    if (!entry.values.empty()) {
        line += "  Data:";
        for (ULONG v : entry.values) line += fmt::format(" {:08X}", v);
    }
    return line;
}

}  // namespace pcether::sim

NDIS_API VOID NdisWriteErrorLogEntry(NDIS_HANDLE NdisAdapterHandle, NDIS_ERROR_CODE ErrorCode,
                                     ULONG NumberOfErrorValues, ...) {
    // An error-log packet has room for a few dozen values; more is a driver bug.
    constexpr ULONG kMaxValues = 64;
    pcether::sim::Wrapper& w = pcether::sim::Wrapper::current();
    ULONG count = NumberOfErrorValues;
    // The count comes from the driver and decides how many arguments are read, so it is capped
    // before the loop. The fault reports the count as given, and the first 64 values are still
    // logged.
    if (count > kMaxValues) {
        w.verifierFault(fmt::format("NdisWriteErrorLogEntry with {} values", NumberOfErrorValues));
        count = kMaxValues;
    }
    std::vector<ULONG> values;
    va_list args;
    va_start(args, NumberOfErrorValues);
    // Variadic arguments carry no type, so the caller must pass at least as many values as it
    // counts, each as wide as a ULONG.
    for (ULONG i = 0; i < count; ++i) values.push_back(va_arg(args, ULONG));
    va_end(args);
    w.recordErrorLogEntry(NdisAdapterHandle, ErrorCode, std::move(values));
}
