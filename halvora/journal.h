// How the server's lines look on standard error: each after its instant in
// UTC, or, where standard error is systemd's journal, after the journal's
// priority instead, which `journalctl -p` filters on and which leaves the
// journal's own instant the only one.
#pragma once

#include <string>
#include <string_view>

#include "halvora-types/timestamp.h"

namespace halvora::journal {

// syslog's, as the journal reads them from a "<N>" at a line's start.
enum class Priority { kError = 3, kWarning = 4, kNotice = 5, kInfo = 6 };

// Whether `fd` is the stream the service manager connected to the journal,
// which it names in JOURNAL_STREAM ("DEVICE:INODE", `journal_stream`, null
// when unset). A program that inherited the variable with its standard
// error sent elsewhere (`halvora server 2>file` from a service's script)
// is not writing to the journal.
bool is_journal_stream(const char* journal_stream, int fd);

// `text` as the one line it is written as (log::one_line), with its line
// feed: after `at` (RFC 3339), or, for the journal, after the priority, so
// that one message is one entry at the server's own priority.
std::string line(bool journal, Priority priority, std::string_view text, const Timestamp& at);

}  // namespace halvora::journal
