// Built by the nt preset only, with the image's compiler and flags: the
// simulator's idea of the 32-bit adapter record against the record itself.
#include "driver/adapter.h"
#include "sim/guest/adapter_layout.h"

namespace {

using pcether::sim::guest::AdapterField;
using pcether::sim::guest::layoutOf;

#define PCETHER_CHECK_FIELD(name)                                                           \
    static_assert(layoutOf(AdapterField::name).offset == __builtin_offsetof(Adapter, name) && \
                      layoutOf(AdapterField::name).width == sizeof(Adapter{}.name),         \
                  "sim/guest/adapter_layout.h: " #name " is not where the image has it")

PCETHER_CHECK_FIELD(OverflowRecovery);
PCETHER_CHECK_FIELD(InterruptMask);

}  // namespace
