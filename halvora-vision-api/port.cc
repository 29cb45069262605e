/*
 * Gives each kind of vision error one English sentence. `message` visits the variant with a
 * function object holding one overload per alternative, so an alternative added to `cause` without
 * a sentence here does not compile.
 */
#include "halvora-vision-api/port.h"

#include <fmt/format.h>

namespace halvora {
namespace {

struct Sentence {
  // With an empty body the sentence still ends in "; ", with nothing after it.
  std::string operator()(const VisionError::Unreadable& e) const {
    return fmt::format("the body could not be read ({}); {}", e.reason, e.body.to_string());
  }
  std::string operator()(const VisionError::TimedOut&) const { return "the source took too long"; }
  std::string operator()(const VisionError::TooLarge& e) const {
    return fmt::format("what arrived is larger than the {} byte limit", e.limit);
  }
  std::string operator()(const VisionError::UnacceptedType& e) const {
    return fmt::format("{} is not a content type this port accepts", e.content_type);
  }
  std::string operator()(const VisionError::Unreachable& e) const {
    return fmt::format("the source is unreachable: {}", e.detail);
  }
  std::string operator()(const VisionError::NotConfigured& e) const {
    return fmt::format("the provider is not configured for this: {}", e.detail);
  }
};

}  // namespace

std::string VisionError::message() const { return std::visit(Sentence{}, cause); }

}  // namespace halvora
