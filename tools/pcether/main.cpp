// pcether: boots the simulated PC, lets the wrapper load the driver and bring
// up the configured adapters, runs a scenario and reports what happened.
#include <cstdio>

#include "tools/pcether/cli.h"

int main(int argc, char** argv) { return pcether::tools::pcetherMain(argc, argv, stdout, stderr); }
