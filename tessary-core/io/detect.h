// Which executable starts a harness selector: the caller's override, a
// TESSARY_BIN_ variable, the configuration, then the registry's name, looked
// up the way the command search of a shell does.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tessary-core/domain/harness.h"
#include "tessary-core/errors.h"
#include "tessary-core/io/environment.h"

namespace tessary {

using BinMap = std::map<std::string, std::string, std::less<>>;

// Executables by selector text (a tool id, or "id:variant").
class BinOverrides {
 public:
  // "ID=PATH" entries, split at the first "="; a later entry for a key wins.
  static std::expected<BinOverrides, TessaryError> parse(std::span<const std::string> entries);

  // `overrides` with its configured executables replaced by `configured`.
  static BinOverrides with_config_bins(BinOverrides overrides, BinMap configured);

  const BinMap& explicit_bins() const { return explicit_; }
  const BinMap& configured_bins() const { return configured_; }

 private:
  BinMap explicit_;
  BinMap configured_;
};

struct Resolved {
  std::string candidate;                      // the executable looked for
  std::optional<std::filesystem::path> path;  // where it was found
  bool found = false;
};

namespace detect {

// "TESSARY_BIN_" and the selector upper-cased with "-" turned into "_".
std::string bin_variable(std::string_view selector);

// Never fails: an executable that cannot be found leaves `found` unset.
Resolved resolve_named(const HarnessSpec& spec, std::string_view selector,
                       const BinOverrides& overrides, const Environment& env);

}  // namespace detect

}  // namespace tessary
