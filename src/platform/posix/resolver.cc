// The system resolver's texts on POSIX: the C library's own, by getaddrinfo's codes.
#include <fmt/format.h>
#include <netdb.h>

#include "platform/resolver.h"

namespace vantor::platform {
namespace {

int resolver_code(ResolverFailure f) {
  switch (f) {
    case ResolverFailure::NotFound:
      return EAI_NONAME;
    case ResolverFailure::NoData:
#ifdef EAI_NODATA
      return EAI_NODATA;
#else
      return EAI_NONAME;  // a C library without the GNU codes folds it into "not known"
#endif
    case ResolverFailure::TryAgain:
      return EAI_AGAIN;
    case ResolverFailure::NoRecovery:
      return EAI_FAIL;
    case ResolverFailure::UnknownService:
      return EAI_SERVICE;
    case ResolverFailure::SocketType:
      return EAI_SOCKTYPE;
  }
  return EAI_FAIL;
}

}  // namespace

std::string resolver_error_text(ResolverFailure f) {
  const int code = resolver_code(f);
  return fmt::format("{} (os error {})", ::gai_strerror(code), code);
}

}  // namespace vantor::platform
