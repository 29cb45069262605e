/*
 * Takes the four settings the core cannot default and fills a print's id into the context command
 * in one pass from left to right.
 */
#include "halvora-core/config.h"

#include <string_view>
#include <utility>

namespace halvora {

CoreConfig::CoreConfig(std::string context_command, std::map<Adjustable, Range> bounds,
                       ActionPermissions permissions, std::int64_t agent_min_interval_s)
    : bounds(std::move(bounds)),
      permissions(std::move(permissions)),
      agent_min_interval_s(agent_min_interval_s),
      context_command(std::move(context_command)) {}

std::string CoreConfig::context_command_for(const PrintId& print_id) const {
  constexpr std::string_view kPlaceholder = "{print_id}";
  const std::string id = print_id.to_string();
  std::string command;
  std::string_view rest = context_command;
  for (auto at = rest.find(kPlaceholder); at != std::string_view::npos;
       at = rest.find(kPlaceholder)) {
    command.append(rest.substr(0, at)).append(id);
    // Drops what was copied along with the placeholder, so the inserted id is not searched again.
    // For "{print_id}/{print_id}" the second search starts at "/".
    rest.remove_prefix(at + kPlaceholder.size());
  }
  command.append(rest);
  return command;
}

}  // namespace halvora
