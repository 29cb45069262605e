// What the two programs share: `halvora`, the client every operator and
// agent command runs, and `halvora-server` beside it, which also runs the
// server and the agent tools' sign-in. The client carries none of the
// server, so that each of its commands starts as little as it can.
#pragma once

#include <optional>
#include <string_view>

#include "halvora/failure.h"
#include "halvora/parse.h"

namespace halvora::program {

// The server program's file name; it is installed beside `halvora`.
inline constexpr std::string_view kServerProgram = "halvora-server";

// Writes an outcome's streams and gives its exit status.
int finish(const Outcome& outcome);

// Runs a call the client answers itself, and gives its exit status; none for
// `server` and `sign-in`, which the server program runs.
std::optional<int> run_client_call(const Call& call);

// The server program's own calls: `server` and `sign-in`.
int run_server_call(const Call& call);

// Replaces this process with the server program beside this one, given the
// same words; gives an exit status only when it could not be started.
int hand_over(char** argv);

// Ends the process without running static destructors: static objects hold
// only memory, and reaching them costs every command page faults. The
// sanitizer build ends normally, so that its leak check still runs.
[[noreturn]] void leave(int status);

}  // namespace halvora::program
