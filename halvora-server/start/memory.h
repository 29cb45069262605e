// What the server does so that memory a turn or a burst of requests used goes
// back to the system: a small host shares its memory with OctoPrint and the
// agent tool, and keeps none of the server's peaks.
#pragma once

namespace halvora_server {

// The allocator's settings, before any thread starts: eight arenas, and
// blocks of 1 MiB and more mapped on their own, whatever was freed before.
void settle_allocator();

// Gives the pages no allocation holds back to the system, in every arena:
// after a turn, and once a burst of requests is over.
void give_memory_back();

}  // namespace halvora_server
