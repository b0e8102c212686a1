// Protocols bound above an adapter, as NDIS binds a transport to a miniport.
// A binding is the protocol's open of the adapter: through it the protocol
// sends packets, asks for the rest of a received frame (TransferData), and
// queries and sets information; the wrapper tells the protocol of received
// frames (through the filter database, which applies the binding's own packet
// filter and multicast list), of their end, and of finished sends.
//
// Each side of the wrapper keeps its work in its own file: binding and
// unbinding in protocol.cpp, sends in send.cpp, receive indications and
// TransferData in receive.cpp, requests and the combined filter in
// requests.cpp.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "driver/platform/ndis.h"
#include "sim/card/card_description.h"

namespace pcether::sim {

struct MiniportBlock;
struct ProtocolBinding;

class Protocol {
public:
    virtual ~Protocol() = default;

    // A received frame that passed this binding's filter: the 14-byte MAC
    // header, the lookahead the driver gave, and the size of the frame behind
    // the header. The protocol may call Wrapper::transferData and
    // Wrapper::send from in here.
    virtual void receive(ProtocolBinding& binding, NDIS_HANDLE receiveContext, std::span<const std::uint8_t> header,
                         std::span<const std::uint8_t> lookahead, UINT packetSize) {
        (void)binding;
        (void)receiveContext;
        (void)header;
        (void)lookahead;
        (void)packetSize;
    }
    // The end of a run of receive indications.
    virtual void receiveComplete(ProtocolBinding& binding) { (void)binding; }
    // A packet this binding sent has been completed by the driver (or, after
    // a reset or halt left it in the driver's queue, by the wrapper).
    virtual void sendComplete(ProtocolBinding& binding, PNDIS_PACKET packet, NDIS_STATUS status) {
        (void)binding;
        (void)packet;
        (void)status;
    }
};

struct ProtocolBinding {
    MiniportBlock* block = nullptr;
    Protocol* protocol = nullptr;
    std::string name;
    bool open = true;  // false once unbound; the record stays for reports

    // What this binding asked for: the filter database indicates to it only
    // frames these let through.
    ULONG packetFilter = 0;  // NDIS_PACKET_TYPE_* bits
    std::vector<MacAddress> multicastList;
    ULONG lookahead = 0;
};

}  // namespace pcether::sim
