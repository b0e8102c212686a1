// What the interrupt handlers and the receive pass call of each other.
#pragma once

#include "driver/adapter.h"

// One receive pass over the ring (an overflow recovery when
// Adapter.OverflowRecovery is set). TRUE when it reached the controller's
// write pointer, FALSE when it stopped early at its frame limit.
BOOLEAN ProcessReceive(Adapter* adapter);

// Adds the three tally counters (read and thereby cleared) to the Adapter.
VOID AccumulateTallies(Adapter* adapter);
