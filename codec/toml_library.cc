// toml++'s compiled half, built once here; every other file uses its headers
// alone. It is built as the distribution builds the library, without the
// parser's internal assertions: one of them fires on malformed input that the
// parser otherwise refuses with a syntax error.
#ifndef NDEBUG
#define NDEBUG
#endif
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
