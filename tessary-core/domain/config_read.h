// Reading one configuration document from TOML. Keys match exactly; an
// unknown key, a value of the wrong type or an integer out of range refuses
// the whole document with the TOML reader's framed report.
#pragma once

#include <string_view>

#include "codec/refusal.h"
#include "tessary-core/domain/config.h"

namespace tessary {

namespace config {

codec::Read<FileConfig> read_file_config(std::string_view toml_text);

}  // namespace config

}  // namespace tessary
