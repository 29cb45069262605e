// A JSON Schema validator over codec values, for drafts 4, 6, 7, 2019-09 and
// 2020-12. A schema is checked against its draft's meta-schema before it is
// compiled, and validation reports every error of an instance.
//
// References reach only the schema itself, the standard meta-schemas built
// into the library and the documents of a `Registry`: nothing is ever fetched.
// `format` and the content keywords are annotations and assert nothing.
// `pattern` and `patternProperties` use RE2, which lacks some ECMA-262
// constructs (lookaround, backreferences); a schema using them is refused.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json.h"

namespace jsonschema {

enum class Draft { k4, k6, k7, k2019_09, k2020_12 };

// "draft 4" ... "draft 2020-12".
std::string_view draft_name(Draft draft);

// The draft whose meta-schema identifier is `uri`, trailing "#"s ignored.
std::optional<Draft> draft_of(std::string_view uri);

// Documents that a schema may refer to by absolute URI, held in memory.
class Registry {
 public:
  // `uri` is absolute and has no fragment; a later document under one URI wins.
  void add(std::string uri, codec::Value document);
  std::shared_ptr<const codec::Value> find(std::string_view uri) const;

 private:
  std::map<std::string, std::shared_ptr<const codec::Value>, std::less<>> documents_;
};

struct Options {
  // The draft of a schema without `$schema` (or one that is not an object).
  Draft default_draft = Draft::k2020_12;
  // Read while compiling only; the validator keeps what it uses.
  const Registry* registry = nullptr;
};

struct Error {
  std::string instance_location;  // JSON Pointer into the instance
  std::string schema_location;    // JSON Pointer to the keyword, through references
  std::string message;

  // "#/a: 1 is not of type "string" (schema #/properties/a/type)"
  std::string text() const;
};

namespace detail {
struct Compiled;
}

// Immutable once compiled; copies share the compiled schema, and any number of
// threads may validate with it at once.
class Validator {
 public:
  // Refuses with a message: an unknown `$schema`, a schema that fails its
  // meta-schema or is too costly to check against it, a reference that cannot
  // be resolved, a pattern RE2 cannot compile, or a schema nested too deeply.
  static std::expected<Validator, std::string> compile(codec::Value schema,
                                                       const Options& options = {});

  // Every error of `instance`, in schema order; empty when it is valid. Work
  // is bounded: a schema that would evaluate itself over and over at one
  // place gives instead the one error that it is too costly.
  std::vector<Error> validate(const codec::Value& instance) const;
  // Stops at the first error.
  bool is_valid(const codec::Value& instance) const;

  Draft draft() const;

 private:
  explicit Validator(std::shared_ptr<const detail::Compiled> compiled)
      : compiled_(std::move(compiled)) {}
  // `check`: validate the schema against its meta-schema first.
  static std::expected<Validator, std::string> build(std::shared_ptr<const codec::Value> schema,
                                                     const Options& options, bool check);
  // The validator of a standard draft's meta-schema.
  static const Validator& standard(Draft draft);

  std::shared_ptr<const detail::Compiled> compiled_;
};

}  // namespace jsonschema
