#include "proxy/refusals.h"

namespace vantor::proxy {

std::string_view refusal_name(Refusal r) {
  switch (r) {
    case Refusal::denied:
      return "denied";
    case Refusal::unlisted_sender:
      return "unlisted_sender";
    case Refusal::header_missing:
      return "header_missing";
    case Refusal::header_malformed:
      return "header_malformed";
    case Refusal::header_too_long:
      return "header_too_long";
    case Refusal::header_truncated:
      return "header_truncated";
    case Refusal::header_late:
      break;
  }
  return "header_late";
}

}  // namespace vantor::proxy
