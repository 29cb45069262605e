// The validator's worst cases, each at two sizes four times apart: uniqueItems
// over many distinct items, and schemas whose references are shared by the
// branches of allOf, anyOf and oneOf at every level. Beside them, an ordinary
// schema with shared definitions, so the cost of remembering verdicts shows.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "codec/json.h"
#include "codec/source.h"
#include "jsonschema/validator.h"

namespace {

using codec::Value;

// The text must parse: a malformed schema or instance prints the parser's error and aborts the
// run, so the callers go on without checking.
Value json(std::string_view text) {
  auto value = codec::parse(text);
  if (!value) {
    std::fprintf(stderr, "bench: %s\n", value.error().text().c_str());
    std::abort();
  }
  return std::move(*value);
}

// Called before each timing loop, so the cost of parsing and compiling a schema stays out of the
// figures. A schema the compiler refuses aborts the run.
jsonschema::Validator compiled(std::string_view schema) {
  auto validator = jsonschema::Validator::compile(json(schema));
  if (!validator) {
    std::fprintf(stderr, "bench: %s\n", validator.error().c_str());
    std::abort();
  }
  return std::move(*validator);
}

// Distinct small records, the last equal to none before it.
Value records(std::size_t n) {
  Value::Array items;
  items.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The id alone keeps the records distinct: the names repeat every 97, so items 0 and 97 are
    // both spool-0 and differ only in their ids.
    items.push_back(Value::object({{"id", Value(static_cast<std::uint64_t>(i))},
                                   {"name", Value(fmt::format("spool-{}", i % 97))}}));
  }
  return Value(std::move(items));
}

// No item repeats, so no early duplicate can end the check and the whole array has to be gone
// through.
void BM_UniqueItems(benchmark::State& state) {
  const auto v = compiled(R"({"uniqueItems": true})");
  const Value instance = records(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(v.is_valid(instance));
  // Counted per item so that the two sizes compare directly: the rate holds steady if the time
  // grows with n, and falls to a quarter at four times the items if it grows with n squared.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// `levels` definitions, each applying `keyword` to two references to the next.
std::string chained(std::string_view keyword, long levels) {
  // With two levels, l0 holds two references to l1, l1 two to l2, and l2 is the integer leaf. The
  // text grows by one definition a level while the ways down double: 20 levels make 21 definitions
  // and 2^20 = 1,048,576 ways to the leaf. Doubled braces are fmt's escape for a literal one.
  std::string defs;
  for (long i = 0; i < levels; ++i) {
    defs += fmt::format(R"("l{}": {{"{}": [{{"$ref": "#/$defs/l{}"}}, {{"$ref": "#/$defs/l{}"}}]}},)",
                        i, keyword, i + 1, i + 1);
  }
  // Each entry in defs ends in a comma, so the leaf has to come last to close the object.
  return fmt::format(R"({{"$defs": {{{} "l{}": {{"type": "integer"}}}}, "$ref": "#/$defs/l0"}})",
                     defs, levels);
}

void chain(benchmark::State& state, std::string_view keyword, bool report) {
  const auto v = compiled(chained(keyword, state.range(0)));
  // A string fails the integer leaf, so no branch matches at any level. An integer would let anyOf
  // stop at its first branch.
  const Value instance = json(R"("x")");
  for (auto _ : state) {
    if (report) {
      benchmark::DoNotOptimize(v.validate(instance));
    } else {
      benchmark::DoNotOptimize(v.is_valid(instance));
    }
  }
}

void BM_ChainedAnyOf(benchmark::State& state) { chain(state, "anyOf", false); }
void BM_ChainedOneOf(benchmark::State& state) { chain(state, "oneOf", false); }
// Every way down reports the leaf's error, so the step budget refuses it.
void BM_ChainedAllOfReported(benchmark::State& state) { chain(state, "allOf", true); }

// Print-action-like requests: a oneOf of variants over shared definitions.
constexpr std::string_view kActions = R"({
  "$defs": {
    "actor": {"oneOf": [
      {"type": "object", "properties": {"kind": {"const": "agent"},
        "session_name": {"type": "string", "minLength": 1}},
        "required": ["kind", "session_name"], "additionalProperties": false},
      {"type": "object", "properties": {"kind": {"enum": ["operator", "system"]}},
        "required": ["kind"], "additionalProperties": false}]},
    "reason": {"type": "string", "minLength": 1, "maxLength": 2000},
    "percent": {"type": "number", "minimum": 0, "maximum": 1000},
    "duration": {"type": "integer", "minimum": 1}
  },
  "oneOf": [
    {"type": "object", "properties": {"action": {"const": "pause"},
      "actor": {"$ref": "#/$defs/actor"}, "reason": {"$ref": "#/$defs/reason"}},
      "required": ["action", "actor", "reason"], "additionalProperties": false},
    {"type": "object", "properties": {"action": {"const": "set_feedrate"},
      "actor": {"$ref": "#/$defs/actor"}, "reason": {"$ref": "#/$defs/reason"},
      "percent": {"$ref": "#/$defs/percent"}, "duration_s": {"$ref": "#/$defs/duration"}},
      "required": ["action", "actor", "reason", "percent"], "additionalProperties": false},
    {"type": "object", "properties": {"action": {"const": "set_fan"},
      "actor": {"$ref": "#/$defs/actor"}, "reason": {"$ref": "#/$defs/reason"},
      "percent": {"$ref": "#/$defs/percent"}, "duration_s": {"$ref": "#/$defs/duration"}},
      "required": ["action", "actor", "reason", "percent"], "additionalProperties": false}
  ]
})";

void BM_ActionRequests(benchmark::State& state) {
  const auto v = compiled(kActions);
  // The first two requests each match one variant, pause and set_fan. The third matches none: its
  // agent has no session_name, its reason is empty and its percent is below 0.
  const Value requests[] = {
      json(R"({"action": "pause", "actor": {"kind": "operator"}, "reason": "spaghetti"})"),
      json(R"({"action": "set_fan", "actor": {"kind": "agent", "session_name": "s1"},
               "reason": "cooling", "percent": 80, "duration_s": 120})"),
      json(R"({"action": "set_feedrate", "actor": {"kind": "agent"}, "reason": "", "percent": -1})"),
  };
  for (auto _ : state) {
    for (const Value& r : requests) benchmark::DoNotOptimize(v.is_valid(r));
  }
  // The 3 is the length of requests and has to change with it.
  state.SetItemsProcessed(state.iterations() * 3);
}

}  // namespace

BENCHMARK(BM_UniqueItems)->Arg(25'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
// The argument is the number of levels, so going from 20 to 80 adds 60 definitions but multiplies
// the ways down by 2^60.
BENCHMARK(BM_ChainedAnyOf)->Arg(20)->Arg(80)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChainedOneOf)->Arg(20)->Arg(80)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChainedAllOfReported)->Arg(20)->Arg(80)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ActionRequests)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
