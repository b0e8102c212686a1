// The driver's statistics the report and a station's page show, with the
// OIDs they are asked for by.
#pragma once

#include <span>

#include "driver/platform/ndis.h"

namespace pcether::tools {

struct CounterOid {
    const char* name;
    NDIS_OID oid;
};

inline constexpr CounterOid kCounterOids[] = {
    {"frames sent", OID_GEN_XMIT_OK},
    {"frames received", OID_GEN_RCV_OK},
    {"send errors", OID_GEN_XMIT_ERROR},
    {"receive errors", OID_GEN_RCV_ERROR},
    {"missed for no buffer", OID_GEN_RCV_NO_BUFFER},
    {"alignment errors", OID_802_3_RCV_ERROR_ALIGNMENT},
    {"sent after one collision", OID_802_3_XMIT_ONE_COLLISION},
    {"sent after more collisions", OID_802_3_XMIT_MORE_COLLISIONS},
};

}  // namespace pcether::tools
