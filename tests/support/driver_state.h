// Which build of the driver a test runs, and the driver's adapter record as
// the test reads it: through the host build's own pointer, or, with the NT
// image, from guest memory in the image's 32-bit layout.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "driver/adapter.h"
#include "sim/guest/guest_driver.h"

namespace pcether::test {

enum class Build { Host, Image };
const char* toString(Build build);
// Names a test of each build ("host", "image").
inline std::string BuildName(const ::testing::TestParamInfo<Build>& test) { return toString(test.param); }

// pcether.sys as the nt preset builds it; empty when it has not been built.
std::string NtImage();

// `context` is what the driver handed NDIS for the adapter; `guest` is the
// image running, or null for the host build.
template <typename T>
T AdapterValue(const void* context, sim::guest::GuestDriver* guest, sim::guest::AdapterField field,
               T Adapter::*member) {
    if (guest) return static_cast<T>(guest->readAdapter(context, field));
    return static_cast<const Adapter*>(context)->*member;
}

}  // namespace pcether::test
