// The main sequence: from the command line to the wait for Ctrl-C, and the exit code.
#pragma once

namespace vantor::main {

// Runs the whole program and returns the process exit code.
int run(int argc, char** argv);

}  // namespace vantor::main
