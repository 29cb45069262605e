// The seccomp filter a turn's agent runs under, which bubblewrap loads just
// before the sandbox's first program starts: it refuses every user
// namespace, so that neither the agent nor anything it starts can make one,
// and in it memory file systems or System V limits of its own, whatever the
// host lets other programs do and whether bubblewrap can refuse them itself;
// and the kernel's interfaces no agent tool needs (the keyrings, io_uring,
// BPF, performance counters, mounts, modules, the clock, ...).
// Made with libseccomp (Debian's `libseccomp2`), loaded when a start first
// needs it, so that the `halvora` command never loads it.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "tessary-core/io/posix.h"

namespace halvora {

// The filter's program for this machine's own architecture, as the kernel
// takes it (8-byte instructions): `unshare` and `clone` with CLONE_NEWUSER
// get EPERM, and `clone3`, whose flags the filter cannot read, gets ENOSYS,
// on which the C library falls back to `clone`; what no tool needs gets
// ENOSYS where programs take it as a kernel without the call (the keyrings,
// io_uring), else EPERM, and `personality` EPERM for any persona but the
// usual few, and `shmget` of a segment larger than the sandbox's System V
// limit EINVAL, as above `shmmax`; a call through another of the kernel's
// interfaces (32-bit, x32), whose numbers the rules do not name, ends the
// process. Or why libseccomp could not make it.
std::expected<std::string, std::string> user_namespace_filter_program();

// `program` in a sealed memory file, which every launch it is passed to
// reads whole from its start; or why it could not be made.
std::expected<std::shared_ptr<const tessary::UniqueFd>, std::string> sealed_filter_file(
    std::string_view program);

}  // namespace halvora
