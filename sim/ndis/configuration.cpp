// NdisOpenConfiguration and the reads that follow it: an adapter's registry
// parameters, its network-address override and its Micro Channel POS data.
#include <fmt/format.h>

#include <cctype>
#include <limits>

#include "sim/ndis/wrapper.h"

using pcether::sim::RegistryValue;
using pcether::sim::Wrapper;
using pcether::sim::WrapperOperation;

namespace pcether::sim {

// The map owns the handle and is keyed by the handle's own address, so the pointer given to the
// driver doubles as the lookup key. Each call makes a new handle, so one adapter can have several
// open at once.
Wrapper::ConfigurationHandle* Wrapper::openConfiguration(MiniportBlock& block) {
    auto handle = std::make_unique<ConfigurationHandle>();
    handle->block = &block;
    // Taken before the move, because the unique_ptr is null once the map has it.
    ConfigurationHandle* h = handle.get();
    configurations_[h] = std::move(handle);
    return h;
}

// Looks the value up without dereferencing it, so a stale or invented handle gives null instead of
// a bad read. The callers turn that null into a verifier fault.
Wrapper::ConfigurationHandle* Wrapper::findConfiguration(NDIS_HANDLE handle) {
    auto it = configurations_.find(handle);
    return it == configurations_.end() ? nullptr : it->second.get();
}

// Erasing the entry destroys the handle along with the strings, parameters and addresses stored in
// it. Pointers that the reads returned from this handle are dead from here on.
void Wrapper::closeConfiguration(NDIS_HANDLE handle) {
    if (configurations_.erase(handle) == 0)
        verifierFault("NdisCloseConfiguration of a handle that is not open");
}

}  // namespace pcether::sim

namespace {

// Keywords are UTF-16; registry names here are ASCII.
std::string narrow(const NDIS_STRING& s) {
    std::string out;
    // Length counts bytes, not characters, and no terminator is relied on. A Length of 6 gives
    // three characters; a Length of 0 gives an empty string without touching Buffer.
    for (USHORT i = 0; i < s.Length / sizeof(WCHAR); ++i) {
        WCHAR c = s.Buffer[i];
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}

// Gives 0 to 15, or -1 for anything else. It knows nothing of the base, so a decimal caller must
// itself refuse 10 and above.
int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A REG_SZ read as an integer: decimal (an optional sign) or hexadecimal (an
// optional 0x), nothing else in the string, at most 32 bits.
bool parseInteger(const std::string& s, unsigned base, ULONG* value) {
    std::size_t i = 0;
    bool negative = false;
    // The sign is consumed here and applied only at the end, so "-1" comes out as 0xFFFFFFFF. A
    // sign in a hexadecimal string is not skipped and fails as a bad digit.
    if (base == 10 && i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    // The size test leaves a bare "0x" unskipped, and its 'x' then fails as a digit. "0x1F" starts
    // at index 2 and gives 1 * 16 + 15 = 31.
    if (base == 16 && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) i = 2;
    // Refuses an empty string and a lone sign, which would otherwise read as 0.
    if (i == s.size()) return false;
    std::uint64_t v = 0;
    for (; i < s.size(); ++i) {
        int d = digitValue(s[i]);
        if (d < 0 || static_cast<unsigned>(d) >= base) return false;
        v = v * base + static_cast<unsigned>(d);
        // Tested after each digit, so v is at most 32 bits wide before the next multiplication and
        // the 64-bit sum cannot wrap, however long the string is. "4294967296" is refused at its
        // last digit.
        if (v > std::numeric_limits<ULONG>::max()) return false;
    }
    *value = static_cast<ULONG>(negative ? (0u - static_cast<ULONG>(v)) : v);
    return true;
}

// "02-00-00-00-00-01", "02:00:..." or "020000000001": two hex digits a byte,
// a separator only between bytes.
bool parseNetworkAddress(const std::string& s, std::vector<std::uint8_t>* bytes) {
    std::size_t i = 0;
    while (i < s.size()) {
        // The vector doubles as the "not the first byte" flag, so it must arrive empty. One
        // separator is skipped at most; a second one, or a leading one, fails as a digit.
        if (!bytes->empty() && (s[i] == '-' || s[i] == ':')) ++i;
        // Catches an odd digit count and a trailing separator: in "02-" the index moves to 3, past
        // the end. On failure the bytes parsed so far stay in the vector.
        if (i + 1 >= s.size()) return false;
        int hi = digitValue(s[i]), lo = digitValue(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes->push_back(static_cast<std::uint8_t>(hi * 16 + lo));
        i += 2;
    }
    // An empty string is a failure. The number of bytes is not checked, so the caller has to pass
    // the length on.
    return !bytes->empty();
}

}  // namespace

NDIS_API VOID NdisOpenConfiguration(PNDIS_STATUS Status, PNDIS_HANDLE ConfigurationHandle,
                                    NDIS_HANDLE WrapperConfigurationContext) {
    Wrapper& w = Wrapper::current();
    // Asked before the context is looked up, so an injected failure takes effect whatever the
    // context is. The caller's handle is left unwritten on both failure paths.
    if (w.shouldFail(WrapperOperation::OpenConfiguration)) {
        *Status = pcether::sim::injectedFailureStatus(WrapperOperation::OpenConfiguration);
        w.recordRefusal(nullptr, "NdisOpenConfiguration", *Status, "");
        return;
    }
    pcether::sim::MiniportBlock* block = w.findByConfigurationContext(WrapperConfigurationContext);
    if (!block) {
        w.verifierFault("NdisOpenConfiguration with a context that Initialize was not given");
        *Status = NDIS_STATUS_FAILURE;
        return;
    }
    *ConfigurationHandle = w.openConfiguration(*block);
    *Status = NDIS_STATUS_SUCCESS;
}

// The result points into storage owned by the open configuration and is good until that is closed.
// Status starts as failure, so each early return reports it and leaves *ParameterValue as it was.
NDIS_API VOID NdisReadConfiguration(PNDIS_STATUS Status, PNDIS_CONFIGURATION_PARAMETER* ParameterValue,
                                    NDIS_HANDLE ConfigurationHandle, PNDIS_STRING Keyword,
                                    NDIS_PARAMETER_TYPE ParameterType) {
    Wrapper& w = Wrapper::current();
    *Status = NDIS_STATUS_FAILURE;
    if (w.shouldFail(WrapperOperation::ReadConfiguration)) {
        *Status = pcether::sim::injectedFailureStatus(WrapperOperation::ReadConfiguration);
        return;
    }
    Wrapper::ConfigurationHandle* h = w.findConfiguration(ConfigurationHandle);
    if (!h || !Keyword || !ParameterValue) {
        w.verifierFault("NdisReadConfiguration with a handle that is not open, or no keyword");
        return;
    }
    const RegistryValue* v = h->block->config.find(narrow(*Keyword));
    // A missing keyword is an ordinary failure, not a verifier fault.
    if (!v) return;

    NDIS_CONFIGURATION_PARAMETER p{};
    switch (v->type) {
    case RegistryValue::Type::Dword:
        // A DWORD is returned as an integer whatever type was asked for, so the caller must look
        // at the returned ParameterType. Only strings are converted to the requested type.
        p.ParameterType = NdisParameterInteger;
        p.ParameterData.IntegerData = v->dword;
        break;
    case RegistryValue::Type::String:
        if (ParameterType == NdisParameterInteger || ParameterType == NdisParameterHexInteger) {
            unsigned base = ParameterType == NdisParameterInteger ? 10 : 16;
            if (!parseInteger(v->string, base, &p.ParameterData.IntegerData)) return;
            p.ParameterType = ParameterType;
        } else if (ParameterType == NdisParameterString) {
            // The handle keeps the widened text because StringData.Buffer points into it. A short
            // string may hold its characters inside the object itself, so the container must not
            // move its elements as later reads add more.
            std::u16string& text = h->strings.emplace_back(v->string.begin(), v->string.end());
            p.ParameterType = NdisParameterString;
            p.ParameterData.StringData.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
            // Length leaves out the terminator and MaximumLength includes it: "abc" gives 6 and 8
            // bytes.
            p.ParameterData.StringData.MaximumLength = static_cast<USHORT>((text.size() + 1) * sizeof(WCHAR));
            p.ParameterData.StringData.Buffer = text.data();
        } else {
            return;
        }
        break;
    case RegistryValue::Type::Binary:
        return;
    }
    *ParameterValue = &h->parameters.emplace_back(p);
    *Status = NDIS_STATUS_SUCCESS;
}

NDIS_API VOID NdisReadNetworkAddress(PNDIS_STATUS Status, PVOID* NetworkAddress, PUINT NetworkAddressLength,
                                     NDIS_HANDLE ConfigurationHandle) {
    Wrapper& w = Wrapper::current();
    *Status = NDIS_STATUS_FAILURE;
    // Cleared before anything can fail, so a caller that looks only at the length sees 0 when
    // there is no override.
    if (NetworkAddressLength) *NetworkAddressLength = 0;
    if (w.shouldFail(WrapperOperation::ReadNetworkAddress)) {
        *Status = pcether::sim::injectedFailureStatus(WrapperOperation::ReadNetworkAddress);
        return;
    }
    Wrapper::ConfigurationHandle* h = w.findConfiguration(ConfigurationHandle);
    if (!h || !NetworkAddress || !NetworkAddressLength) {
        w.verifierFault("NdisReadNetworkAddress with a handle that is not open, or no place for the result");
        return;
    }
    const RegistryValue* v = h->block->config.find("NetworkAddress");
    // Having no override is a quiet failure; a value of another type, such as a DWORD, is treated
    // the same way.
    if (!v || v->type != RegistryValue::Type::String) return;
    std::vector<std::uint8_t> bytes;
    if (!parseNetworkAddress(v->string, &bytes)) return;
    // Moved into the handle so that the returned pointer outlives this call and lasts until the
    // configuration is closed.
    std::vector<std::uint8_t>& kept = h->addresses.emplace_back(std::move(bytes));
    *NetworkAddress = kept.data();
    *NetworkAddressLength = static_cast<UINT>(kept.size());
    *Status = NDIS_STATUS_SUCCESS;
}

NDIS_API VOID NdisCloseConfiguration(NDIS_HANDLE ConfigurationHandle) {
    Wrapper::current().closeConfiguration(ConfigurationHandle);
}

// Works from the wrapper context, not from a configuration handle, so no configuration needs to be
// open.
NDIS_API VOID NdisReadMcaPosInformation(PNDIS_STATUS Status, NDIS_HANDLE WrapperConfigurationContext,
                                        PUINT ChannelNumber, PNDIS_MCA_POS_DATA McaData) {
    Wrapper& w = Wrapper::current();
    *Status = NDIS_STATUS_FAILURE;
    if (w.shouldFail(WrapperOperation::ReadMcaPosInformation)) {
        *Status = pcether::sim::injectedFailureStatus(WrapperOperation::ReadMcaPosInformation);
        return;
    }
    pcether::sim::MiniportBlock* block = w.findByConfigurationContext(WrapperConfigurationContext);
    if (!block || !McaData) {
        w.verifierFault("NdisReadMcaPosInformation with a context that Initialize was not given, or no POS buffer");
        return;
    }
    std::optional<pcether::sim::McaSlot> slot = w.mcaSlotOf(*block);
    if (!slot) return;
    // The channel number is optional, unlike the POS buffer, which was required above.
    if (ChannelNumber) *ChannelNumber = slot->slot;
    *McaData = slot->pos;
    *Status = NDIS_STATUS_SUCCESS;
}
