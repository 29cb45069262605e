/*
 * Maps permission modes to their names and back, through one name table that the error text and
 * the document reader share.
 */
#include "tessary-core/domain/mode.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tessary-core/domain/choice.h"

namespace tessary {
namespace {

// Indexed by the enumerator's value, so the order must be that of PermissionMode: kEdit is 3 and
// kNames[3] is "edit".
constexpr std::array<std::string_view, 6> kNames = {"read-only", "plan", "default",
                                                    "edit",      "auto", "bypass"};

// Same order as kPermissionModes, so a variant and its mode share a position.
constexpr std::array<codec::Variant, 6> kVariants = {{
    {kNames[0]},
    {kNames[1]},
    {kNames[2]},
    {kNames[3]},
    {kNames[4]},
    {kNames[5]},
}};

}  // namespace

std::string_view name(PermissionMode mode) { return kNames[static_cast<std::size_t>(mode)]; }

std::string permission_mode_list() { return fmt::format("{}", fmt::join(kNames, ", ")); }

std::expected<PermissionMode, std::string> parse_permission_mode(std::string_view text) {
  for (PermissionMode mode : kPermissionModes) {
    if (name(mode) == text) return mode;
  }
  return std::unexpected(fmt::format("must be one of {}, got `{}`", permission_mode_list(), text));
}

codec::Read<PermissionMode> read_permission_mode(codec::Source& src) {
  return read_unit_choice(src, kVariants, kPermissionModes);
}

}  // namespace tessary
