// What the wrapper records of handler calls and of its own events, for the
// trace and the timelines drawn from it.
#include <fmt/format.h>

#include "sim/ndis/wrapper.h"

namespace pcether::sim {
namespace {

// The constant's name from a table of them, or the value as `fallback` shows it.
template <typename T, std::size_t N>
std::string nameIn(const std::pair<T, const char*> (&names)[N], T value, const char* fallback) {
    // The tables are short, so a linear search is enough; if a value were listed twice, the first
    // name would be used.
    for (const auto& [v, name] : names) {
        if (v == value) return name;
    }
    // The format arrives as a parameter, so fmt needs runtime() to accept it unchecked; it must
    // have exactly one integer field. The cast makes a negative status print as its eight-digit
    // bit pattern, not as a minus sign and a magnitude.
    return fmt::format(fmt::runtime(fallback), static_cast<std::uint32_t>(value));
}

}  // namespace

// A status missing from the table comes out as plain hexadecimal, so a new status needs an entry
// here only to be shown by name.
std::string statusText(NDIS_STATUS status) {
    static const std::pair<NDIS_STATUS, const char*> names[] = {
        {NDIS_STATUS_SUCCESS, "NDIS_STATUS_SUCCESS"}, {NDIS_STATUS_PENDING, "NDIS_STATUS_PENDING"},
        {NDIS_STATUS_FAILURE, "NDIS_STATUS_FAILURE"}, {NDIS_STATUS_RESOURCES, "NDIS_STATUS_RESOURCES"},
        {NDIS_STATUS_NOT_SUPPORTED, "NDIS_STATUS_NOT_SUPPORTED"},
        {NDIS_STATUS_ADAPTER_NOT_FOUND, "NDIS_STATUS_ADAPTER_NOT_FOUND"},
        {NDIS_STATUS_INVALID_LENGTH, "NDIS_STATUS_INVALID_LENGTH"},
        {NDIS_STATUS_INVALID_DATA, "NDIS_STATUS_INVALID_DATA"}, {NDIS_STATUS_INVALID_OID, "NDIS_STATUS_INVALID_OID"},
        {NDIS_STATUS_UNSUPPORTED_MEDIA, "NDIS_STATUS_UNSUPPORTED_MEDIA"},
        {NDIS_STATUS_BAD_VERSION, "NDIS_STATUS_BAD_VERSION"},
        {NDIS_STATUS_BAD_CHARACTERISTICS, "NDIS_STATUS_BAD_CHARACTERISTICS"},
        {NDIS_STATUS_RESOURCE_CONFLICT, "NDIS_STATUS_RESOURCE_CONFLICT"},
    };
    return nameIn(names, status, "0x{:08X}");
}

// Works like statusText, but an unlisted value keeps an "OID" prefix so that it can't be mistaken
// for a status: 0xFF000001 reads "OID 0xFF000001".
std::string oidName(NDIS_OID oid) {
    static const std::pair<NDIS_OID, const char*> names[] = {
        {OID_GEN_SUPPORTED_LIST, "OID_GEN_SUPPORTED_LIST"}, {OID_GEN_HARDWARE_STATUS, "OID_GEN_HARDWARE_STATUS"},
        {OID_GEN_MEDIA_SUPPORTED, "OID_GEN_MEDIA_SUPPORTED"}, {OID_GEN_MEDIA_IN_USE, "OID_GEN_MEDIA_IN_USE"},
        {OID_GEN_MAXIMUM_LOOKAHEAD, "OID_GEN_MAXIMUM_LOOKAHEAD"},
        {OID_GEN_MAXIMUM_FRAME_SIZE, "OID_GEN_MAXIMUM_FRAME_SIZE"}, {OID_GEN_LINK_SPEED, "OID_GEN_LINK_SPEED"},
        {OID_GEN_TRANSMIT_BUFFER_SPACE, "OID_GEN_TRANSMIT_BUFFER_SPACE"},
        {OID_GEN_RECEIVE_BUFFER_SPACE, "OID_GEN_RECEIVE_BUFFER_SPACE"},
        {OID_GEN_TRANSMIT_BLOCK_SIZE, "OID_GEN_TRANSMIT_BLOCK_SIZE"},
        {OID_GEN_RECEIVE_BLOCK_SIZE, "OID_GEN_RECEIVE_BLOCK_SIZE"}, {OID_GEN_VENDOR_ID, "OID_GEN_VENDOR_ID"},
        {OID_GEN_VENDOR_DESCRIPTION, "OID_GEN_VENDOR_DESCRIPTION"},
        {OID_GEN_CURRENT_PACKET_FILTER, "OID_GEN_CURRENT_PACKET_FILTER"},
        {OID_GEN_CURRENT_LOOKAHEAD, "OID_GEN_CURRENT_LOOKAHEAD"}, {OID_GEN_DRIVER_VERSION, "OID_GEN_DRIVER_VERSION"},
        {OID_GEN_MAXIMUM_TOTAL_SIZE, "OID_GEN_MAXIMUM_TOTAL_SIZE"},
        {OID_GEN_PROTOCOL_OPTIONS, "OID_GEN_PROTOCOL_OPTIONS"}, {OID_GEN_MAC_OPTIONS, "OID_GEN_MAC_OPTIONS"},
        {OID_GEN_XMIT_OK, "OID_GEN_XMIT_OK"}, {OID_GEN_RCV_OK, "OID_GEN_RCV_OK"},
        {OID_GEN_XMIT_ERROR, "OID_GEN_XMIT_ERROR"}, {OID_GEN_RCV_ERROR, "OID_GEN_RCV_ERROR"},
        {OID_GEN_RCV_NO_BUFFER, "OID_GEN_RCV_NO_BUFFER"},
        {OID_802_3_PERMANENT_ADDRESS, "OID_802_3_PERMANENT_ADDRESS"},
        {OID_802_3_CURRENT_ADDRESS, "OID_802_3_CURRENT_ADDRESS"},
        {OID_802_3_MULTICAST_LIST, "OID_802_3_MULTICAST_LIST"},
        {OID_802_3_MAXIMUM_LIST_SIZE, "OID_802_3_MAXIMUM_LIST_SIZE"},
        {OID_802_3_RCV_ERROR_ALIGNMENT, "OID_802_3_RCV_ERROR_ALIGNMENT"},
        {OID_802_3_XMIT_ONE_COLLISION, "OID_802_3_XMIT_ONE_COLLISION"},
        {OID_802_3_XMIT_MORE_COLLISIONS, "OID_802_3_XMIT_MORE_COLLISIONS"},
    };
    return nameIn(names, oid, "OID 0x{:08X}");
}

namespace {
// The card an adapter's records belong to: the first port it registered.
std::uint16_t cardOf(const MiniportBlock* block) {
    // Gives 0 for a null block and for an adapter that has no ports yet, so records made before
    // its first port registration carry port 0.
    return block && !block->ports.empty() ? block->ports.front().first : 0;
}
}  // namespace

// Meant to be called in pairs, once on entry with the arguments as detail and once on exit with
// the result. A null block marks a call that belongs to the driver as a whole, and the text then
// names "driver".
void Wrapper::traceHandler(const MiniportBlock* block, const char* name, HandlerLevel level, bool entering,
                           const std::string& detail) {
    TraceRecord r;
    r.time = machine_.now();
    r.kind = TraceKind::Handler;
    r.port = cardOf(block);
    // Handler records have no access width, so this field carries the phase instead. Whatever
    // reads the trace must check the kind before it interprets width or value.
    r.width = static_cast<std::uint8_t>(entering ? HandlerPhase::Enter : HandlerPhase::Exit);
    // The level is stored as a number: 0 for deferred, 1 for interrupt and 2 for any other level.
    // Code that reads the records depends on these numbers, so a new level would be folded into 2
    // unless it is given its own.
    r.value = static_cast<std::uint16_t>(level == HandlerLevel::Deferred    ? 0
                                         : level == HandlerLevel::Interrupt ? 1
                                                                            : 2);
    const std::string who = block ? block->name() : std::string("driver");
    // Entry reads like "name(detail)", with the parentheses kept even when detail is empty. Exit
    // reads "name = detail", or just "name" when there is no result to show.
    r.text = entering ? fmt::format("{} {}({})", who, name, detail)
                      : fmt::format("{} {}{}{}", who, name, detail.empty() ? "" : " = ", detail);
    machine_.trace().event(std::move(r));
}

// Takes a reference because an event needs an adapter to name. Width and value keep their
// defaults, since an event has no phase or level.
void Wrapper::traceEvent(const MiniportBlock& block, const std::string& what) {
    TraceRecord r;
    r.time = machine_.now();
    r.kind = TraceKind::Event;
    r.port = cardOf(&block);
    r.text = block.name() + " " + what;
    machine_.trace().event(std::move(r));
}

}  // namespace pcether::sim
