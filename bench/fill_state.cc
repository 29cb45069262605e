// Fills a server's state directory with many events over 100 prints, for a
// benchmark that starts the server on a store of some size.
//
// usage: fill_state <state dir> [events, 1000000]
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/million_events.h"
#include "halvora-store-sqlite/sqlite.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <state dir> [events]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const int events = argc > 2 ? std::stoi(argv[2]) : 1'000'000;
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  std::vector<halvora::PrintId> prints;
  {
    auto store = halvora::SqliteStore::open(dir);
    if (!store) {
      std::fprintf(stderr, "fill_state: %s\n", store.error().message().c_str());
      return 1;
    }
    for (int i = 0; i < 100; ++i) prints.push_back((*store)->open_print(std::nullopt, std::nullopt)->id);
  }
  halvora::fill_events(dir, prints, events);
  // Ended, as a store of some age holds them: the server reads only the
  // prints still open at its start.
  auto store = halvora::SqliteStore::open(dir);
  for (const auto& print : prints) {
    if (!(*store)->end_print(print, halvora::PrinterState::operational(), halvora::Timestamp::now(),
                                   "the print reached Operational")) {
      std::fprintf(stderr, "fill_state: a print could not be ended\n");
      return 1;
    }
  }
}
