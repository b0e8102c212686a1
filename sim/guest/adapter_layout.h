// Where the fields of the driver's adapter record that the simulator reads
// lie in the image's 32-bit layout: their offsets and widths. The nt preset
// checks each against the record as the cross compiler lays it out
// (driver/image/adapter_layout_check.cpp), so the two cannot part unnoticed.
#pragma once

#include <stdint.h>  // the image's compiler checks this header too, with no C++ library

namespace pcether::sim::guest {

enum class AdapterField { OverflowRecovery, InterruptMask };

struct FieldLayout {
    uint32_t offset;
    uint32_t width;  // bytes: 1, 2 or 4
};

constexpr FieldLayout layoutOf(AdapterField field) {
    switch (field) {
    case AdapterField::OverflowRecovery: return {240, 1};
    case AdapterField::InterruptMask: return {285, 1};
    }
    return {0, 0};
}

}  // namespace pcether::sim::guest
