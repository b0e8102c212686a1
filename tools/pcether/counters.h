// The driver's statistics the report and a station's page show, with the
// OIDs they are asked for by.
#pragma once

#include <span>

#include "driver/platform/ndis.h"

namespace pcether::tools {

struct CounterOid {
    const char* name;     // in English: "frames sent"
    const char* oidName;  // "OID_GEN_XMIT_OK"
    NDIS_OID oid;
    bool neverCounted;  // the driver keeps the counter but nothing adds to it
};

inline constexpr CounterOid kCounterOids[] = {
    {"frames sent", "OID_GEN_XMIT_OK", OID_GEN_XMIT_OK, false},
    {"frames received", "OID_GEN_RCV_OK", OID_GEN_RCV_OK, false},
    {"send errors", "OID_GEN_XMIT_ERROR", OID_GEN_XMIT_ERROR, false},
    {"receive errors", "OID_GEN_RCV_ERROR", OID_GEN_RCV_ERROR, false},
    {"missed for no buffer", "OID_GEN_RCV_NO_BUFFER", OID_GEN_RCV_NO_BUFFER, false},
    {"alignment errors", "OID_802_3_RCV_ERROR_ALIGNMENT", OID_802_3_RCV_ERROR_ALIGNMENT, false},
    {"sent after one collision", "OID_802_3_XMIT_ONE_COLLISION", OID_802_3_XMIT_ONE_COLLISION, true},
    {"sent after more collisions", "OID_802_3_XMIT_MORE_COLLISIONS", OID_802_3_XMIT_MORE_COLLISIONS, true},
};

}  // namespace pcether::tools
