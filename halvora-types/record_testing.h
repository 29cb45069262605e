// Helpers for tests of record types: their two written forms, and a read's
// refusal message.
#pragma once

#include <string>

#include "codec/json.h"
#include "codec/refusal.h"

namespace halvora::test_support {

// The record written straight to text, members in declaration order.
template <class T>
std::string text_of(const T& record) {
  return codec::compact(record.to_json());
}

// The record as a JSON value (members in byte order), written out.
template <class T>
std::string value_text_of(const T& record) {
  return codec::compact(codec::to_value(record.to_json()));
}

// "ok", or the refusal's message without its position.
template <class T>
std::string ok_or_message(const codec::Read<T>& read) {
  return read ? "ok" : read.error().message;
}

}  // namespace halvora::test_support
