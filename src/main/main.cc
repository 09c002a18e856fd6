#include "main/app.h"
#include "platform/process.h"

// The process ends here and nowhere else, apart from the command line's and the log file's own
// exits: threads may still run (the log file writer, a lookup), so no static destructor may.
int main(int argc, char** argv) { vantor::platform::end_process(vantor::main::run(argc, argv)); }
