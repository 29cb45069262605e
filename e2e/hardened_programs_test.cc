// The Release programs as a host receives them: position-independent, loaded
// by the system's loader, every relocation done and made read-only before
// `main`, and the project's code built with the stack protector, the checked
// string functions, stack-clash protection and indirect branch tracking. Reads the programs in the directory
// HALVORA_E2E_PROGRAMS names (a Release build's `halvora/`), as the
// continuous integration runs it against its Release build; skips without it.
#include <elf.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

namespace halvora::e2e {
namespace {

// A 64-bit little-endian ELF file whole, read through bounds-checked views.
class ElfFile {
 public:
  explicit ElfFile(std::string bytes) : bytes_(std::move(bytes)) {}

  // Why the file is not one this test can read, or empty.
  std::string unreadable() const {
    if (bytes_.size() < sizeof(Elf64_Ehdr) || std::memcmp(bytes_.data(), ELFMAG, SELFMAG) != 0) {
      return "it is not an ELF file";
    }
    if (bytes_[EI_CLASS] != ELFCLASS64 || bytes_[EI_DATA] != ELFDATA2LSB) {
      return "it is not a 64-bit little-endian ELF file";
    }
    return "";
  }

  Elf64_Ehdr header() const { return at<Elf64_Ehdr>(0); }

  std::vector<Elf64_Phdr> segments() const {
    return table<Elf64_Phdr>(header().e_phoff, header().e_phnum, header().e_phentsize);
  }

  std::vector<Elf64_Shdr> sections() const {
    return table<Elf64_Shdr>(header().e_shoff, header().e_shnum, header().e_shentsize);
  }

  // The entries of the dynamic segment up to DT_NULL.
  std::vector<Elf64_Dyn> dynamic() const {
    for (const Elf64_Phdr& segment : segments()) {
      if (segment.p_type != PT_DYNAMIC) continue;
      std::vector<Elf64_Dyn> entries;
      for (const Elf64_Dyn& entry :
           table<Elf64_Dyn>(segment.p_offset, segment.p_filesz / sizeof(Elf64_Dyn), sizeof(Elf64_Dyn))) {
        if (entry.d_tag == DT_NULL) break;
        entries.push_back(entry);
      }
      return entries;
    }
    return {};
  }

  // The names of the dynamic symbols the program takes from its libraries.
  std::vector<std::string> imported_symbols() const {
    std::vector<std::string> names;
    for (auto& [symbol, name] : symbols(SHT_DYNSYM)) {
      if (symbol.st_shndx == SHN_UNDEF) names.push_back(std::move(name));
    }
    return names;
  }

  // The names of the symbol table's symbols the program defines.
  std::vector<std::string> defined_symbols() const {
    std::vector<std::string> names;
    for (auto& [symbol, name] : symbols(SHT_SYMTAB)) {
      if (symbol.st_shndx != SHN_UNDEF) names.push_back(std::move(name));
    }
    return names;
  }

  // The libraries the program names for the loader to load (DT_NEEDED).
  std::vector<std::string> needed() const {
    std::vector<std::string> names;
    const auto all = sections();
    for (const Elf64_Shdr& section : all) {
      if (section.sh_type != SHT_DYNAMIC || section.sh_link >= all.size()) continue;
      for (const Elf64_Dyn& entry : dynamic()) {
        if (entry.d_tag != DT_NEEDED) continue;
        if (auto name = string_at(all[section.sh_link], entry.d_un.d_val)) names.push_back(std::move(*name));
      }
    }
    return names;
  }

  // The address of the function named in the symbol table, if it has one.
  std::optional<std::uint64_t> function(std::string_view wanted) const {
    for (const auto& [symbol, name] : symbols(SHT_SYMTAB)) {
      if (ELF64_ST_TYPE(symbol.st_info) == STT_FUNC && symbol.st_shndx != SHN_UNDEF && name == wanted) {
        return symbol.st_value;
      }
    }
    return std::nullopt;
  }

  // The `count` bytes loaded at `address`, or fewer where the file ends.
  std::string_view loaded(std::uint64_t address, std::size_t count) const {
    for (const Elf64_Phdr& segment : segments()) {
      if (segment.p_type != PT_LOAD || address < segment.p_vaddr ||
          address - segment.p_vaddr >= segment.p_filesz) {
        continue;
      }
      const std::uint64_t offset = segment.p_offset + (address - segment.p_vaddr);
      if (offset >= bytes_.size()) return {};
      return std::string_view(bytes_).substr(offset, count);
    }
    return {};
  }

  // Whether the code the program loads holds these bytes.
  bool code_holds(std::string_view pattern) const {
    for (const Elf64_Phdr& segment : segments()) {
      if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0 || segment.p_offset >= bytes_.size()) {
        continue;
      }
      if (std::string_view(bytes_).substr(segment.p_offset, segment.p_filesz).find(pattern) !=
          std::string_view::npos) {
        return true;
      }
    }
    return false;
  }

 private:
  // The string at `offset` of the string table `strings`, if it lies there.
  std::optional<std::string> string_at(const Elf64_Shdr& strings, std::uint64_t offset) const {
    if (offset >= strings.sh_size) return std::nullopt;
    const std::size_t start = strings.sh_offset + offset;
    if (start >= bytes_.size()) return std::nullopt;
    return std::string(bytes_.c_str() + start, ::strnlen(bytes_.c_str() + start, bytes_.size() - start));
  }

  // Every symbol of the tables of `type` (SHT_DYNSYM or SHT_SYMTAB), with its name.
  std::vector<std::pair<Elf64_Sym, std::string>> symbols(std::uint32_t type) const {
    std::vector<std::pair<Elf64_Sym, std::string>> found;
    const auto all = sections();
    for (const Elf64_Shdr& section : all) {
      if (section.sh_type != type || section.sh_link >= all.size()) continue;
      for (const Elf64_Sym& symbol :
           table<Elf64_Sym>(section.sh_offset, section.sh_size / sizeof(Elf64_Sym), sizeof(Elf64_Sym))) {
        if (auto name = string_at(all[section.sh_link], symbol.st_name)) found.emplace_back(symbol, std::move(*name));
      }
    }
    return found;
  }

  template <typename T>
  T at(std::size_t offset) const {
    T value{};
    if (offset <= bytes_.size() && bytes_.size() - offset >= sizeof(T)) {
      std::memcpy(&value, bytes_.data() + offset, sizeof(T));
    }
    return value;
  }

  template <typename T>
  std::vector<T> table(std::size_t offset, std::size_t count, std::size_t entry_size) const {
    std::vector<T> entries;
    if (entry_size < sizeof(T)) return entries;
    for (std::size_t i = 0; i < count && offset + (i + 1) * entry_size <= bytes_.size(); ++i) {
      entries.push_back(at<T>(offset + i * entry_size));
    }
    return entries;
  }

  std::string bytes_;
};

// What the program lacks of its hardening, one sentence each.
std::vector<std::string> missing_hardening(const ElfFile& elf) {
  std::vector<std::string> missing;
  if (std::string why = elf.unreadable(); !why.empty()) return {why};
  if (elf.header().e_type != ET_DYN) {
    missing.push_back(fmt::format("it is not position-independent (ELF type {}, not DYN)", elf.header().e_type));
  }
  bool interpreter = false, relro = false, executable_stack = true;
  for (const Elf64_Phdr& segment : elf.segments()) {
    interpreter |= segment.p_type == PT_INTERP;
    relro |= segment.p_type == PT_GNU_RELRO;
    if (segment.p_type == PT_GNU_STACK) executable_stack = (segment.p_flags & PF_X) != 0;
  }
  if (!interpreter) missing.push_back("it names no loader (PT_INTERP): a static program does not load libcrypto");
  if (!relro) missing.push_back("it has no read-only-after-relocation segment (GNU_RELRO)");
  if (executable_stack) missing.push_back("its stack is executable, or it does not say (GNU_STACK)");
  bool bind_now = false;
  for (const Elf64_Dyn& entry : elf.dynamic()) {
    bind_now |= (entry.d_tag == DT_FLAGS && (entry.d_un.d_val & DF_BIND_NOW) != 0) ||
                (entry.d_tag == DT_FLAGS_1 && (entry.d_un.d_val & DF_1_NOW) != 0);
  }
  if (!bind_now) missing.push_back("its symbols are bound lazily: no BIND_NOW in DT_FLAGS or DT_FLAGS_1");
  const auto imported = elf.imported_symbols();
  const auto imports = [&](auto&& accepts) { return std::ranges::any_of(imported, accepts); };
  if (!imports([](std::string_view name) { return name == "__stack_chk_fail"; })) {
    missing.push_back("it never calls __stack_chk_fail: nothing was built with the stack protector");
  }
  if (!imports([](std::string_view name) { return name != "__stack_chk_fail" && name.ends_with("_chk"); })) {
    missing.push_back("it calls no checked function (__*_chk): nothing was built with _FORTIFY_SOURCE");
  }
  // A frame larger than a page is grown a page at a time, each page touched
  // as it is taken (`sub $0x1000,%rsp; or $0,(%rsp)`), so that no frame can
  // step over the guard page below the stack. The C++ runtime linked in has
  // none of these, so they come from the project's code.
  constexpr std::string_view kPageProbe("\x48\x81\xec\x00\x10\x00\x00\x48\x83\x0c\x24\x00", 12);
  if (!elf.code_holds(kPageProbe)) {
    missing.push_back("it never probes a frame larger than a page as it grows the stack: nothing was "
                      "built with -fstack-clash-protection");
  }
  // Indirect branch tracking marks every function that may be reached
  // indirectly with `endbr64`; the C++ runtime linked in carries its own, so
  // the program's own `main` is read. The property note that would tell the
  // loader is dropped at the link here: the C library's start files carry none.
  constexpr std::string_view kLandingPad("\xf3\x0f\x1e\xfa", 4);
  if (const auto main = elf.function("main"); !main) {
    missing.push_back("it has no symbol table naming `main`, whose first instruction tells -fcf-protection");
  } else if (elf.loaded(*main, kLandingPad.size()) != kLandingPad) {
    missing.push_back("its `main` does not begin with endbr64: it was not built with -fcf-protection");
  }
  return missing;
}

std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST(HardenedProgramsTest, BothProgramsAreHardened) {
  const char* dir = std::getenv("HALVORA_E2E_PROGRAMS");
  if (dir == nullptr || *dir == '\0') {
    GTEST_SKIP() << "HALVORA_E2E_PROGRAMS names no directory of Release programs; set it to a Release "
                    "build's halvora/ directory to check them";
  }
  for (const char* name : {"halvora", "halvora-server"}) {
    SCOPED_TRACE(name);
    const std::filesystem::path program = std::filesystem::path(dir) / name;
    ASSERT_TRUE(std::filesystem::is_regular_file(program)) << program << " is not there";
    const std::vector<std::string> missing = missing_hardening(ElfFile(read_whole(program)));
    EXPECT_TRUE(missing.empty()) << program.string() << ": " << fmt::format("{}", fmt::join(missing, "; "));
  }
}

// Every command an agent or operator runs starts the client: it loads the
// C library alone (no maths library, which a stray rounding pulls in), and
// carries none of the server's HTTP transport, which its link drops as it
// drops all it never reaches.
TEST(HardenedProgramsTest, TheClientLoadsTheCLibraryAloneAndNoneOfTheServer) {
  const char* dir = std::getenv("HALVORA_E2E_PROGRAMS");
  if (dir == nullptr || *dir == '\0') {
    GTEST_SKIP() << "HALVORA_E2E_PROGRAMS names no directory of Release programs; set it to a Release "
                    "build's halvora/ directory to check them";
  }
  const ElfFile client(read_whole(std::filesystem::path(dir) / "halvora"));
  ASSERT_EQ(client.unreadable(), "");
  std::vector<std::string> beyond;
  for (const std::string& library : client.needed()) {
    if (!library.starts_with("libc.so.") && !library.starts_with("ld-linux")) beyond.push_back(library);
  }
  EXPECT_EQ(beyond, std::vector<std::string>{});
  const auto symbols = client.defined_symbols();
  ASSERT_FALSE(symbols.empty()) << "the client has no symbol table to read";
  const auto server = std::ranges::find_if(
      symbols, [](const std::string& name) { return name.find("HttpServer") != std::string::npos; });
  EXPECT_EQ(server == symbols.end() ? "" : *server, "") << "the client carries the server's transport";
}

// The checks themselves, on a small program built here in each form: every
// check passes on the hardened one and fails on the one built as programs
// were before; a static program names no loader.
TEST(HardenedProgramsTest, EachCheckSeesWhatIsMissing) {
  const std::filesystem::path fixtures = HALVORA_HARDENING_FIXTURES;
  const std::vector<std::string> unhardened = {
      "it is not position-independent (ELF type 2, not DYN)",
      "it has no read-only-after-relocation segment (GNU_RELRO)",
      "its stack is executable, or it does not say (GNU_STACK)",
      "its symbols are bound lazily: no BIND_NOW in DT_FLAGS or DT_FLAGS_1",
      "it never calls __stack_chk_fail: nothing was built with the stack protector",
      "it calls no checked function (__*_chk): nothing was built with _FORTIFY_SOURCE",
      "it never probes a frame larger than a page as it grows the stack: nothing was built with "
      "-fstack-clash-protection",
      "its `main` does not begin with endbr64: it was not built with -fcf-protection",
  };
  EXPECT_EQ(missing_hardening(ElfFile(read_whole(fixtures / "hardened"))), std::vector<std::string>{});
  EXPECT_EQ(missing_hardening(ElfFile(read_whole(fixtures / "unhardened"))), unhardened);
  // Each of the last two alone, on the hardened program built without its flag.
  EXPECT_EQ(missing_hardening(ElfFile(read_whole(fixtures / "no-stack-clash"))),
            std::vector<std::string>{unhardened[6]});
  EXPECT_EQ(missing_hardening(ElfFile(read_whole(fixtures / "no-cf-protection"))),
            std::vector<std::string>{unhardened[7]});
  const auto static_program = missing_hardening(ElfFile(read_whole(fixtures / "static")));
  EXPECT_TRUE(std::ranges::find(static_program, "it names no loader (PT_INTERP): a static program does not load "
                                                "libcrypto") != static_program.end())
      << fmt::format("{}", fmt::join(static_program, "; "));
  EXPECT_EQ(missing_hardening(ElfFile("#!/bin/sh\n")), std::vector<std::string>{"it is not an ELF file"});
  EXPECT_EQ(missing_hardening(ElfFile(std::string(ELFMAG) + std::string(60, '\1'))),
            std::vector<std::string>{"it is not a 64-bit little-endian ELF file"});
}

}  // namespace
}  // namespace halvora::e2e
