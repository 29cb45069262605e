// A small program that `hardened_programs_test` builds in several forms, so
// that each of its checks is seen to pass and to fail: a stack buffer the
// stack protector guards and a copy into it the checked functions bound.
#include <cstdio>

int main(int argc, char** argv) {
  char line[64];
  std::snprintf(line, sizeof line, "%s %d", argv[0], argc);
  return std::puts(line) < 0;
}
