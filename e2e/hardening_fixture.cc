// A small program that `hardened_programs_test` builds in several forms, so
// that each of its checks is seen to pass and to fail: a stack buffer the
// stack protector guards and a copy into it the checked functions bound, a
// frame larger than a page that stack-clash protection probes, and a `main`
// that control-flow protection marks as a branch's landing place.
#include <cstdio>
#include <cstring>

__attribute__((noinline)) int spread(int argc, char** argv) {
  char pages[3 * 4096];
  std::memset(pages, argc, sizeof pages);
  return std::puts(pages + std::strlen(argv[0]) % 64);
}

int main(int argc, char** argv) {
  char line[64];
  std::snprintf(line, sizeof line, "%s %d", argv[0], argc);
  return (std::puts(line) < 0) + spread(argc, argv);
}
