// The system resolver's texts on Windows: its errors are Winsock codes with system texts.
#include <winsock2.h>

#include "platform/errors.h"
#include "platform/resolver.h"

namespace vantor::platform {

std::string resolver_error_text(ResolverFailure f) {
  switch (f) {
    case ResolverFailure::NotFound:
      return error_text({WSAHOST_NOT_FOUND});
    case ResolverFailure::NoData:
      return error_text({WSANO_DATA});
    case ResolverFailure::TryAgain:
      return error_text({WSATRY_AGAIN});
    case ResolverFailure::NoRecovery:
      return error_text({WSANO_RECOVERY});
    case ResolverFailure::UnknownService:
      return error_text({WSATYPE_NOT_FOUND});
    case ResolverFailure::SocketType:
      return error_text({WSAESOCKTNOSUPPORT});
  }
  return error_text({WSANO_RECOVERY});
}

}  // namespace vantor::platform
