// TOML dates and times: offset date-times, local date-times, local dates and local times.
// Internal to the reader.
#pragma once

#include "config/toml_document.h"
#include "config/toml_scanner.h"

namespace vantor::config::toml {

// True when the text at the cursor begins like a date (four digits and `-`) or a time (two
// digits and `:`), rather than like a number.
bool starts_datetime(const Scanner& s);

// Reads a date, a time or a date-time with an optional offset into `out`, checking that each
// field is in range. On failure records the error in `s` and returns false.
bool scan_datetime(Scanner& s, Datetime& out);

}  // namespace vantor::config::toml
