// Styled console text on POSIX. Terminals here take escape sequences, so there are no text
// attributes to fall back on and the text is written as it is.
#include <string>

#include "platform/console.h"

namespace vantor::platform {

void write_with_console_attributes(Stream s, std::span<const StyledText> parts) {
  std::string text;
  for (const StyledText& part : parts) text += part.text;
  write_stream(s, text);
}

}  // namespace vantor::platform
