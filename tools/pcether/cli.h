// The command line of pcether: `pcether run [SCENARIO] [options]`, `--help`,
// `--version`. Every refusal of the command line, the scenario or an input
// file exits 2 with one line on `err`; a run exits 0 when the scenario's
// expectations hold and 1 when they do not.
#pragma once

#include <cstdio>

namespace pcether::tools {

int pcetherMain(int argc, const char* const* argv, std::FILE* out, std::FILE* err);

}  // namespace pcether::tools
