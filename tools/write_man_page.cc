// Writes the manual page vantor(1) to the file named by its one argument. Run by the build.
#include <cstdio>
#include <string>

#include "cli_text/man_page.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: write_man_page OUTPUT\n", stderr);
    return 2;
  }
  std::string page = vantor::cli_text::man_page();
  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  bool ok = std::fwrite(page.data(), 1, page.size(), out) == page.size();
  ok = std::fclose(out) == 0 && ok;
  if (!ok) std::perror(argv[1]);
  return ok ? 0 : 1;
}
