// TEMPORARY stand-in for the receive pass until the receive ring is built:
// it reads nothing and reports the ring as drained, so the interrupt loop
// clears PRX and RXE. Replaced by the receive path.
#include "receive/receive.h"

BOOLEAN ProcessReceive(Adapter* adapter) {
    (void)adapter;
    return TRUE;
}
