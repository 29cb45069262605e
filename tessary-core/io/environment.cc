/*
 * Gives access to environment variables through one shared, stateless object.
 */
#include "tessary-core/io/environment.h"

#include <cstdlib>

#include "tessary-core/domain/text.h"

namespace tessary {
namespace {

class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> raw(std::string_view name) const override {
    // The view may lack a terminating NUL, which `getenv` needs, hence the copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }
};

}  // namespace

std::optional<std::string> Environment::text(std::string_view name) const {
  std::optional<std::string> value = raw(name);
  // A value that is not UTF-8 looks the same as an unset variable; `raw` still returns its bytes.
  if (value && !valid_utf8(*value)) return std::nullopt;
  return value;
}

std::shared_ptr<const Environment> process_environment() {
  static const auto environment = std::make_shared<const ProcessEnvironment>();
  return environment;
}

}  // namespace tessary
