// Permission modes: how much an agent tool may do without asking.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "codec/source.h"

namespace tessary {

enum class PermissionMode { kReadOnly, kPlan, kDefault, kEdit, kAuto, kBypass };

inline constexpr std::array<PermissionMode, 6> kPermissionModes = {
    PermissionMode::kReadOnly, PermissionMode::kPlan, PermissionMode::kDefault,
    PermissionMode::kEdit,     PermissionMode::kAuto, PermissionMode::kBypass};

// "read-only", "plan", "default", "edit", "auto", "bypass".
std::string_view name(PermissionMode mode);

// The six names in order joined with ", ".
std::string permission_mode_list();

// An exact, case-sensitive name; otherwise "must be one of {}, got `{}`".
std::expected<PermissionMode, std::string> parse_permission_mode(std::string_view text);

// A name, or the readers' one-member form of an enumeration.
codec::Read<PermissionMode> read_permission_mode(codec::Source& src);

}  // namespace tessary
