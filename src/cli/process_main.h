#pragma once

namespace vex {

// The entry of `vex`: prepares the process, runs one command line and turns
// its result into the exit status.
int processMain(int argc, char** argv, char** envp);

}  // namespace vex
