// Returning a running adapter's wrapper-side state to an earlier point.
#include <cassert>

#include "sim/ndis/wrapper.h"

namespace pcether::sim {

Wrapper::AdapterSnapshot Wrapper::snapshotAdapter(const MiniportBlock& b) const {
    // The list is positional, so its order has to follow the members of AdapterSnapshot. The empty
    // braces stand for the bindings, which the loop below fills.
    AdapterSnapshot s{b.portFaultsReported, b.interruptLevelRuns, b.dpcQueued, b.interruptCount, b.deferredCount,
                      b.unrecognizedInterrupts, b.handlerCallsAfterDeregister, b.sendCompletions, b.indications,
                      b.receiveCompletes, b.sends, b.sendSerial,
                      b.sendsAbortedByWrapper, b.resetStatus, b.filterAddress, b.transfers, b.driverPacketFilter,
                      b.driverMulticastList, b.queryRequests, b.setRequests, {}, errorLog_, b.counts};
    for (const auto& binding : b.bindings)
        s.bindings.push_back({binding->open, binding->packetFilter, binding->multicastList, binding->lookahead});
    return s;
}

// Bindings are matched by index, so they must be the same ones in the same order as at the
// snapshot; the assertion compares only their number.
void Wrapper::restoreAdapter(MiniportBlock& b, const AdapterSnapshot& s) {
    assert(b.activeHandlers == 0 && b.bindings.size() == s.bindings.size());
    b.portFaultsReported = s.portFaultsReported;
    b.interruptLevelRuns = s.interruptLevelRuns;
    // Goes through queueDeferred because a bare flag on the block would not tell the wrapper,
    // which keeps its own deferredQueued_, that there is work.
    if (s.dpcQueued) queueDeferred(b);
    else b.dpcQueued = 0;
    b.interruptCount = s.interruptCount;
    b.deferredCount = s.deferredCount;
    b.unrecognizedInterrupts = s.unrecognizedInterrupts;
    b.handlerCallsAfterDeregister = s.handlerCallsAfterDeregister;
    b.sendCompletions = s.sendCompletions;
    b.indications = s.indications;
    b.receiveCompletes = s.receiveCompletes;
    b.sends = s.sends;
    b.sendSerial = s.sendSerial;
    b.sendsAbortedByWrapper = s.sendsAbortedByWrapper;
    b.resetStatus = s.resetStatus;
    b.filterAddress = s.filterAddress;
    // Not taken from the snapshot but reset, which fits the precondition that no handler is
    // running.
    b.indicating = {};
    b.transfers = s.transfers;
    b.driverPacketFilter = s.driverPacketFilter;
    b.driverMulticastList = s.driverMulticastList;
    b.queryRequests = s.queryRequests;
    b.setRequests = s.setRequests;
    b.counts = s.counts;
    for (std::size_t i = 0; i < s.bindings.size(); ++i) {
        ProtocolBinding& binding = *b.bindings[i];
        binding.open = s.bindings[i].open;
        binding.packetFilter = s.bindings[i].packetFilter;
        binding.multicastList = s.bindings[i].multicastList;
        binding.lookahead = s.bindings[i].lookahead;
    }
    // The log belongs to the wrapper, so this also takes back what other adapters logged since the
    // snapshot.
    errorLog_ = s.errorLog;
}

}  // namespace pcether::sim
