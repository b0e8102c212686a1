/*
 * Names the two driver builds for test output and finds the built image, giving an empty path when
 * the file is absent.
 */
#include "tests/support/driver_state.h"

#include <filesystem>

namespace pcether::test {

const char* toString(Build build) { return build == Build::Image ? "image" : "host"; }

std::string NtImage() {
    const std::string path = std::string(PCETHER_NT_BUILD_DIR) + "/pcether.sys";
    return std::filesystem::exists(path) ? path : std::string();
}

}  // namespace pcether::test
