// The environment variables the library reads, behind a port so that runs
// and tests can supply their own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessary {

class Environment {
 public:
  virtual ~Environment() = default;

  // The variable's bytes, or none when it is unset.
  virtual std::optional<std::string> raw(std::string_view name) const = 0;

  // The variable when it is set and valid UTF-8 text.
  std::optional<std::string> text(std::string_view name) const;
};

// The environment of this process.
std::shared_ptr<const Environment> process_environment();

}  // namespace tessary
