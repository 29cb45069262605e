// Files built into the program (cmake/EmbedFiles.cmake writes their bytes).
#pragma once

#include <span>
#include <string_view>

namespace halvora_server {

struct EmbeddedFile {
  std::string_view name;
  std::string_view bytes;
};

// The operator page's files, by their names in halvora-server/page/.
std::span<const EmbeddedFile> embedded_files();

}  // namespace halvora_server
