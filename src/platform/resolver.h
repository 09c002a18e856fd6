// Failures of the system's name resolver, in terms every system has.
#pragma once

#include <string>

namespace vantor::platform {

// Why the system resolver returned no address, in terms that every system has.
enum class ResolverFailure { NotFound, NoData, TryAgain, NoRecovery, UnknownService, SocketType };

// The resolver's own text for `f` in the frame of error_text: "{text} (os error N)", where N is
// the resolver's code for it (POSIX: the EAI_ value that getaddrinfo returns; Windows: the
// WSA code).
std::string resolver_error_text(ResolverFailure f);

}  // namespace vantor::platform
