// The configuration file as start-up and every reload read it.
#pragma once

#include <string>

#include "base/result.h"
#include "config/config.h"
#include "report/failure.h"

namespace vantor::main {

// Reads and checks the file at `path`: a configuration whose `proxy` is present, or the failure
// to report (the file cannot be read or checked, or it defines no entries). Blocks while the
// file is read, which may take long (a FIFO, a remote file system).
Result<config::Config, report::Failure> load_config(const std::string& path);

}  // namespace vantor::main
