#include "halvora/render.h"

namespace halvora::render {

namespace {

std::string below(const std::string& path, std::string_view step) {
  if (path.empty()) return std::string(step);
  std::string deeper = path;
  deeper += '.';
  deeper += step;
  return deeper;
}

}  // namespace

void walk(const std::string& path, const codec::Value& value,
          std::vector<std::pair<std::string, std::string>>& lines) {
  switch (value.kind()) {
    case codec::Kind::kObject: {
      const auto& object = value.as_object();
      if (object.empty()) {
        lines.emplace_back(path, "{}");
        return;
      }
      for (const auto& [name, member] : object) walk(below(path, name), member, lines);
      return;
    }
    case codec::Kind::kArray: {
      const auto& array = value.as_array();
      if (array.empty()) {
        lines.emplace_back(path, "[]");
        return;
      }
      for (std::size_t i = 0; i < array.size(); ++i) {
        walk(below(path, std::to_string(i)), array[i], lines);
      }
      return;
    }
    case codec::Kind::kString:
      lines.emplace_back(path, std::string(value.as_string()));
      return;
    default:
      lines.emplace_back(path, codec::compact(value));
      return;
  }
}

std::string render(const codec::Value& document, bool json) {
  if (json) return codec::pretty(document) + "\n";
  std::vector<std::pair<std::string, std::string>> lines;
  walk("", document, lines);
  std::string text;
  for (const auto& [path, leaf] : lines) {
    text += path;
    text += ": ";
    text += leaf;
    text += '\n';
  }
  return text;
}

}  // namespace halvora::render
