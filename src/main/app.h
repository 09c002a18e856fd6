// The main sequence: from the command line to the wait for Ctrl-C, and the exit code.
#pragma once

namespace vantor::main {

// Runs the whole program and ends the process with its exit code: the one place it ends.
[[noreturn]] void run_program(int argc, char** argv);

}  // namespace vantor::main
