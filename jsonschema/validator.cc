/*
 * Turns a schema into a Validator and runs it on instances. Building finds the meta-schema,
 * optionally evaluates the schema against it, then indexes the document and resolves its
 * references into a shared Compiled. The check uses the same evaluator as ordinary validation,
 * with a custom meta-schema compiled first or a standard one built on first use. Failures in a
 * user's schema come back as error text; only a broken built-in meta-schema aborts.
 */
#include "jsonschema/validator.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "jsonschema/compiled.h"
#include "jsonschema/dialect.h"
#include "jsonschema/frame.h"
#include "jsonschema/index.h"

namespace jsonschema {

namespace {

using detail::Compiled;
using detail::Dialect;
using detail::MetaSchema;

struct KnownDraft {
  Draft draft;
  std::string_view name;
  std::string_view uri;
};

constexpr std::array<KnownDraft, 5> kDrafts{{
    {Draft::k4, "draft 4", "http://json-schema.org/draft-04/schema"},
    {Draft::k6, "draft 6", "http://json-schema.org/draft-06/schema"},
    {Draft::k7, "draft 7", "http://json-schema.org/draft-07/schema"},
    {Draft::k2019_09, "draft 2019-09", "https://json-schema.org/draft/2019-09/schema"},
    {Draft::k2020_12, "draft 2020-12", "https://json-schema.org/draft/2020-12/schema"},
}};

// Indexes by the enum's value, so the table must list the drafts in the order Draft declares them.
const KnownDraft& known(Draft draft) { return kDrafts[static_cast<std::size_t>(draft)]; }

std::string joined_texts(const std::vector<Error>& errors) {
  std::string out;
  for (const Error& e : errors) {
    if (!out.empty()) out += "; ";
    out += e.text();
  }
  return out;
}

}  // namespace

std::string_view draft_name(Draft draft) { return known(draft).name; }

std::optional<Draft> draft_of(std::string_view uri) {
  while (uri.ends_with('#')) uri.remove_suffix(1);
  for (const KnownDraft& d : kDrafts) {
    if (d.uri == uri) return d.draft;
  }
  return std::nullopt;
}

void Registry::add(std::string uri, codec::Value document) {
  // Adding the same URI again replaces the entry. Holders of the earlier document keep it alive
  // through their own shared pointer.
  documents_.insert_or_assign(std::move(uri),
                              std::make_shared<const codec::Value>(std::move(document)));
}

std::shared_ptr<const codec::Value> Registry::find(std::string_view uri) const {
  const auto found = documents_.find(uri);
  return found != documents_.end() ? found->second : nullptr;
}

// Both locations are printed as fragments, for example "#/a: message (schema
// #/properties/a/type)".
std::string Error::text() const {
  return fmt::format("#{}: {} (schema #{})", instance_location, message, schema_location);
}

std::expected<Validator, std::string> Validator::compile(codec::Value schema,
                                                         const Options& options) {
  return build(std::make_shared<const codec::Value>(std::move(schema)), options, true);
}

// The five validators are built together on the first call, and the static initialisation makes
// that happen once even with several threads. Building them with the check on would call this
// function again while its static is still being initialised.
const Validator& Validator::standard(Draft draft) {
  // Built into the library and not checked against themselves: failing to
  // compile one is a defect of the build, not of any input.
  static const std::array<Validator, 5> validators = [] {
    auto make = [](Draft d) {
      auto built =
          build(detail::standard_document(known(d).uri), Options{.default_draft = d}, false);
      if (!built) {
        std::fprintf(stderr, "jsonschema: the built-in %s meta-schema: %s\n",
                     std::string(known(d).name).c_str(), built.error().c_str());
        std::abort();
      }
      return std::move(*built);
    };
    return std::array<Validator, 5>{make(Draft::k4), make(Draft::k6), make(Draft::k7),
                                    make(Draft::k2019_09), make(Draft::k2020_12)};
  }();
  return validators[static_cast<std::size_t>(draft)];
}

std::expected<Validator, std::string> Validator::build(std::shared_ptr<const codec::Value> schema,
                                                       const Options& options, bool check) {
  // The options' default draft is handed over as the starting dialect; the result supplies the
  // dialect used below and, for a custom meta-schema, its document.
  auto meta = detail::find_meta_schema(*schema, Dialect{options.default_draft}, options.registry);
  if (!meta) return std::unexpected(std::move(meta.error()));
  if (check) {
    std::optional<Validator> custom;
    if (meta->document != nullptr) {
      // Goes through compile, so a custom meta-schema is itself checked against its own
      // meta-schema before it is used to judge the schema.
      auto compiled = compile(*meta->document, options);
      if (!compiled) return std::unexpected("its meta-schema is invalid: " + compiled.error());
      custom = std::move(*compiled);
    }
    const Validator& checker = custom ? *custom : standard(meta->dialect.draft);
    std::vector<Error> errors;
    const detail::Verdict verdict = detail::evaluate(*checker.compiled_, *schema, &errors);
    if (!verdict.valid) {
      const std::string meta_name =
          custom ? std::string("its") : fmt::format("the {}", draft_name(meta->dialect.draft));
      // Tested first, because running out of budget also makes the verdict invalid but does not
      // show that the schema breaks a rule.
      if (verdict.too_costly) {
        return std::unexpected(fmt::format("the schema is too costly to check against {} "
                                           "meta-schema: {}",
                                           meta_name, detail::too_costly(verdict.budget)));
      }
      return std::unexpected(fmt::format("the schema does not satisfy {} meta-schema: {}",
                                         meta_name, joined_texts(errors)));
    }
  }
  auto compiled = std::make_shared<Compiled>();
  detail::Indexer indexer(*compiled, options.registry);
  // The document is added under an empty URI; an identifier inside it may name it as well.
  auto root = indexer.add_document(schema, "", meta->dialect);
  if (!root) return std::unexpected(std::move(root.error()));
  // Has to follow add_document, which collects the references that are resolved here.
  if (auto resolved = indexer.resolve_references(); !resolved) {
    return std::unexpected(std::move(resolved.error()));
  }
  compiled->entry = {schema.get(), *root};
  // Read after resolution, so that subschemas in documents loaded for references are counted too.
  compiled->subschemas = indexer.subschemas();
  // True if at least one resolved reference names a dynamic anchor or is recursive, since the
  // target of such a reference can depend on the path evaluation took to it.
  compiled->dynamic_scope = std::ranges::any_of(compiled->references, [](const auto& r) {
    return !r.second.dynamic_anchor.empty() || r.second.recursive;
  });
  return Validator(std::move(compiled));
}

std::vector<Error> Validator::validate(const codec::Value& instance) const {
  std::vector<Error> errors;
  detail::evaluate(*compiled_, instance, &errors);
  return errors;
}

bool Validator::is_valid(const codec::Value& instance) const {
  // A null error list asks for the verdict alone.
  return detail::evaluate(*compiled_, instance, nullptr).valid;
}

// The draft settled for the root resource, which need not be the default given in the options.
Draft Validator::draft() const { return compiled_->entry.resource->dialect.draft; }

}  // namespace jsonschema
