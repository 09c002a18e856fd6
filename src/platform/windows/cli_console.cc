// Styled console text through console text attributes, for consoles that cannot process escape
// sequences (older Windows versions). Each part's attributes are derived from the attributes the
// console had before, so its background and the user's default foreground survive.
#include <windows.h>

#include "platform/console.h"

namespace vantor::platform {
namespace {

constexpr WORD kForegroundColors = FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE;

WORD color_bits(TextColor c, WORD previous) {
  switch (c) {
    case TextColor::Red:
      return FOREGROUND_RED;
    case TextColor::Green:
      return FOREGROUND_GREEN;
    case TextColor::Yellow:
      return FOREGROUND_RED | FOREGROUND_GREEN;
    case TextColor::Default:
      break;
  }
  return previous & kForegroundColors;
}

WORD attributes_for(TextStyle style, WORD previous) {
  WORD attrs = static_cast<WORD>(
      previous & ~(kForegroundColors | FOREGROUND_INTENSITY | COMMON_LVB_UNDERSCORE));
  attrs |= color_bits(style.color, previous);
  // Without a bold face, intensity is the console's way to make text stand out.
  if (style.bold || style.color != TextColor::Default) attrs |= FOREGROUND_INTENSITY;
  if (style.underline) attrs |= COMMON_LVB_UNDERSCORE;
  return attrs;
}

bool is_plain(TextStyle style) {
  return !style.bold && !style.underline && style.color == TextColor::Default;
}

}  // namespace

void write_with_console_attributes(Stream s, std::span<const StyledText> parts) {
  HANDLE h = GetStdHandle(s == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO info;
  bool styled = h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleScreenBufferInfo(h, &info);
  for (const StyledText& part : parts) {
    if (!styled || is_plain(part.style) || part.text.empty()) {
      write_stream(s, part.text);
      continue;
    }
    SetConsoleTextAttribute(h, attributes_for(part.style, info.wAttributes));
    write_stream(s, part.text);
    SetConsoleTextAttribute(h, info.wAttributes);
  }
}

}  // namespace vantor::platform
