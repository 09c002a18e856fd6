// Fuzz entry points: each takes any bytes, drives one part of vantor that reads outside input,
// and ends the process when a property that must hold for every input fails. libFuzzer runs
// them through libfuzzer_main.cc; the unit tests run the seed corpus through them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// Command-line words (split at NUL bytes, program name first) through the parser and its texts.
int vantor_fuzz_cli(const std::uint8_t* data, std::size_t size);

// Failure reports and their wrapping, with settings and widths taken from the first bytes.
int vantor_fuzz_report(const std::uint8_t* data, std::size_t size);

// A configuration file's bytes through the TOML reader, the schema and the error report.
int vantor_fuzz_toml(const std::uint8_t* data, std::size_t size);

// A `listen` or `connect` text through the numeric socket-address and port parsers.
int vantor_fuzz_address(const std::uint8_t* data, std::size_t size);

// A metrics client's bytes through the HTTP request reader.
int vantor_fuzz_http(const std::uint8_t* data, std::size_t size);

// Any bytes through the UTF-8 decoder, validator, lossy conversion and encoder.
int vantor_fuzz_utf8(const std::uint8_t* data, std::size_t size);

// The first bytes of a connection through the PROXY header parser, and written headers back.
int vantor_fuzz_proxy_header(const std::uint8_t* data, std::size_t size);

namespace vantor::fuzz {

// Ends the process with `what` on standard error unless `ok`: a finding for libFuzzer, a
// failed run for the unit tests.
void require(bool ok, std::string_view what);

// `bytes` split at each `separator`; no bytes give one empty part.
std::vector<std::string_view> split(std::string_view bytes, char separator);

}  // namespace vantor::fuzz
