// The frame check sequence and the multicast hash live with the network, which
// every station shares.
#pragma once

#include "sim/net/crc32.h"
