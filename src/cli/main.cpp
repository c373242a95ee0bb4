#include "cli/process_main.h"

// Passes arguments and environment to processMain and exits with its result.
int main(int argc, char** argv, char** envp) { return vex::processMain(argc, argv, envp); }
