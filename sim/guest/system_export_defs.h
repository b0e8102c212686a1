// The texts of driver/image/NDIS.def and HAL.def, compiled in at configure time.
#pragma once

#include <string_view>

namespace pcether::sim::guest {
std::string_view ndisDefText();
std::string_view halDefText();
}  // namespace pcether::sim::guest
