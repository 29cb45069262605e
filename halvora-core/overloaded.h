// One visitor out of several lambdas.
#pragma once

namespace halvora {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace halvora
