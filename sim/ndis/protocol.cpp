// Binding protocols above an adapter.
#include <fmt/format.h>

#include "sim/ndis/wrapper.h"

namespace pcether::sim {

ProtocolBinding& Wrapper::bindProtocol(MiniportBlock& block, Protocol& protocol, std::string name) {
    auto binding = std::make_unique<ProtocolBinding>();
    binding->block = &block;
    binding->protocol = &protocol;
    binding->name = std::move(name);
    block.bindings.push_back(std::move(binding));
    machine_.note(fmt::format("ndis: {} bound to {}", block.bindings.back()->name, block.name()));
    return *block.bindings.back();
}

void Wrapper::unbindProtocol(ProtocolBinding& binding) {
    if (!binding.open) return;
    binding.open = false;
    machine_.note(fmt::format("ndis: {} unbound from {}", binding.name, binding.block->name()));
    // What only this binding asked for is no longer taken by the card.
    narrowCombinedFilter(*binding.block);
}

}  // namespace pcether::sim
