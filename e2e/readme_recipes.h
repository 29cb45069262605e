// The README's recipes as an operator copies them, for the tests that follow
// them: the two can never drift apart.
#ifndef HALVORA_E2E_README_RECIPES_H_
#define HALVORA_E2E_README_RECIPES_H_

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace halvora::e2e {

// Every fenced block of `language` in `readme` whose text holds `holding`,
// in the README's order.
inline std::vector<std::string> fenced_blocks(std::string_view readme, std::string_view language,
                                              std::string_view holding) {
  std::vector<std::string> blocks;
  const std::string open = "```" + std::string(language) + "\n";
  for (std::size_t at = readme.find(open); at != std::string_view::npos; at = readme.find(open, at)) {
    const std::size_t start = at + open.size();
    const std::size_t close = readme.find("\n```", start);
    if (close == std::string_view::npos) break;
    const std::string_view block = readme.substr(start, close - start + 1);
    if (block.find(holding) != std::string_view::npos) blocks.emplace_back(block);
    at = close + 4;
  }
  return blocks;
}

// The README's Apprise recipe: the shell blocks that write an Apprise
// configuration (one for each form it shows), and the `[[notify]]` table
// that names the script.
struct AppriseRecipe {
  std::vector<std::string> files;
  std::string table;
};

inline AppriseRecipe apprise_recipe(std::string_view readme) {
  AppriseRecipe recipe{.files = fenced_blocks(readme, "sh", "<<'EOF_APPRISE'"), .table = {}};
  for (const std::string& table : fenced_blocks(readme, "toml", "halvora-apprise\", \"--config\"")) {
    if (table.starts_with("[[notify]]\nname = \"apprise\"\n")) {
      recipe.table = table;
      break;
    }
  }
  return recipe;
}

// `text` with every `from` replaced by `to`.
inline std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A recipe's shell block with each address it writes (from its scheme to the
// end of its line) replaced by `address` followed by its number, from 1:
// the README's services are not reachable from a test, its form is kept.
inline std::string with_addresses(const std::string& block, std::string_view address) {
  std::string out;
  int n = 0;
  std::size_t from = 0;
  while (from < block.size()) {
    std::size_t end = block.find('\n', from);
    if (end == std::string::npos) end = block.size();
    std::string line = block.substr(from, end - from);
    const std::size_t scheme_end = line.find("://");
    if (scheme_end != std::string::npos && line.find("<<") == std::string::npos) {
      std::size_t scheme = scheme_end;
      while (scheme > 0 && std::isalnum(static_cast<unsigned char>(line[scheme - 1]))) --scheme;
      line = line.substr(0, scheme) + std::string(address) + std::to_string(++n);
    }
    out += line;
    if (end < block.size()) out += '\n';
    from = end + 1;
  }
  return out;
}

}  // namespace halvora::e2e

#endif  // HALVORA_E2E_README_RECIPES_H_
