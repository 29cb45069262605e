// Reading a closed vocabulary of names through the codec's choice form.
#pragma once

#include <array>
#include <cstddef>

#include "codec/source.h"

namespace tessary {

// A bare name, or a one-member object (table) named after it; the value at
// `values[i]` for the name of `variants[i]`.
template <class E, std::size_t N>
codec::Read<E> read_unit_choice(codec::Source& src, const std::array<codec::Variant, N>& variants,
                                const std::array<E, N>& values) {
  auto index = codec::read_name<std::size_t>(src, variants);
  if (!index) return std::unexpected(std::move(index.error()));
  return values[*index];
}

}  // namespace tessary
