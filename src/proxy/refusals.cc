/*
 * Gives each refusal reason the fixed text that serves as its label value in the metrics.
 */
#include "proxy/refusals.h"

namespace vantor::proxy {

std::string_view refusal_name(Refusal r) {
  switch (r) {
    case Refusal::denied:
      return "policy";
    case Refusal::unlisted_sender:
      return "unlisted_sender";
    case Refusal::header_missing:
      return "proxy_header_missing";
    case Refusal::header_malformed:
      return "proxy_header_malformed";
    case Refusal::header_too_long:
      return "proxy_header_too_long";
    case Refusal::header_truncated:
      return "proxy_header_truncated";
    case Refusal::header_late:
      // Shares the return below the switch, which also gives a value outside the enumerators a
      // name.
      break;
  }
  return "proxy_header_late";
}

}  // namespace vantor::proxy
