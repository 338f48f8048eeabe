// corvane (also started as pelto): technical SEO crawler and site audit.
#include <cstdio>
#include <string_view>

#include "cli/version.hpp"

int main(int argc, char** argv) {
  if (argc > 1 && (std::string_view(argv[1]) == "--version" || std::string_view(argv[1]) == "-V")) {
    std::printf("corvane %.*s\n", static_cast<int>(corvane::cli::program_version().size()),
                corvane::cli::program_version().data());
    return 0;
  }
  std::fprintf(stderr, "Usage: corvane [OPTIONS] [COMMAND]\n");
  return 2;
}
