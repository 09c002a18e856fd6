/*
 * Passes the command line to run_program; should that return, the process exits with status 0.
 */
#include "main/app.h"

int main(int argc, char** argv) { vantor::main::run_program(argc, argv); }
