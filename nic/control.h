// The controller's control sequences: stop, program and start, bring to a
// safe idle state, and restart from the settings kept in the Adapter.
#pragma once

#include "driver/adapter.h"

// Stops the controller and aborts any remote DMA. Does not wait for it to
// come to rest.
VOID NicStop(Adapter* adapter);

// Programs the controller from the Adapter (data path, receive ring, station
// address, multicast filter, interrupt mask) and starts it in internal
// loopback. Resets the driver's receive position. FALSE, with nothing
// programmed and no field changed, when the controller does not read back
// as stopped.
BOOLEAN NicOpen(Adapter* adapter);

// Stops the controller, waits up to about 2 ms for the reset state and
// restarts it in internal loopback: it then takes nothing from the network
// and sends nothing. IMR is left as it was.
VOID NicQuiesce(Adapter* adapter);

// Quiesces and reopens the controller, then returns it to normal operation.
// A failed reopen is logged and leaves the controller stopped.
BOOLEAN NicRestart(Adapter* adapter);
