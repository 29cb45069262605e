/*
 * Writes heater, printer and job snapshots as JSON objects. Each to_json chains calls on an
 * ObjectWriter, which collects the members in call order and remembers the first failure; finish()
 * then gives either the whole object or that error. Call order is therefore the order of members
 * in the text.
 */
#include "halvora-printer-api/snapshot.h"

#include <utility>

namespace halvora {
namespace {

// Builds an object whose members' writers may fail; the first failure is the
// whole object's.
class ObjectWriter {
 public:
  ObjectWriter& add(std::string_view name, codec::Node value) {
    node_.add(std::string(name), std::move(value));
    return *this;
  }

  // For values a Node can be built from directly, which cannot fail; an absent one adds no member,
  // not a null.
  template <class T>
  ObjectWriter& optional(std::string_view name, const std::optional<T>& value) {
    if (value) add(name, codec::Node(*value));
    return *this;
  }

  // A member of a type whose writer may fail, left out when absent.
  template <class T>
  ObjectWriter& written(std::string_view name, const std::optional<T>& value) {
    if (value) add_written(name, value->to_json());
    return *this;
  }

  // An empty vector still writes the member, as []. The first element that fails ends the loop,
  // and the member is not added at all.
  template <class T>
  ObjectWriter& written_list(std::string_view name, const std::vector<T>& values) {
    codec::Node list = codec::Node::array();
    for (const auto& value : values) {
      auto element = value.to_json();
      if (!element) return fail(std::move(element.error()));
      list.push(std::move(*element));
    }
    return add(name, std::move(list));
  }

  // Moves the node or the error out, so it must be the last call on a writer.
  std::expected<codec::Node, WriteError> finish() {
    if (error_) return std::unexpected(std::move(*error_));
    return std::move(node_);
  }

 private:
  void add_written(std::string_view name, std::expected<codec::Node, WriteError> value) {
    if (!value) {
      fail(std::move(value.error()));
      return;
    }
    add(name, std::move(*value));
  }

  // Later failures are dropped. The chain runs on after a failure, but finish() then discards
  // whatever was added.
  ObjectWriter& fail(WriteError error) {
    if (!error_) error_ = std::move(error);
    return *this;
  }

  codec::Node node_ = codec::Node::object();
  std::optional<WriteError> error_;
};

}  // namespace

std::expected<codec::Node, WriteError> HeaterSnapshot::to_json() const {
  return ObjectWriter()
      .written("actual_c", actual_c)
      .written("target_c", target_c)
      .written("offset_c", offset_c)
      .finish();
}

std::expected<codec::Node, WriteError> PrinterSnapshot::to_json() const {
  return ObjectWriter()
      .add("connection", connection.to_json())
      .optional("state_text", state_text)
      .written_list("tools", tools)
      .written("bed", bed)
      .written("chamber", chamber)
      .written("feedrate_factor", feedrate_factor)
      .written("flowrate_factor", flowrate_factor)
      .written("fan_percent", fan_percent)
      .add("observed_at", observed_at.to_json())
      .finish();
}

std::expected<codec::Node, WriteError> JobSnapshot::to_json() const {
  ObjectWriter writer;
  writer.optional("file_name", file_name)
      .optional("file_origin", file_origin)
      .optional("size_bytes", size_bytes)
      .optional("estimated_print_time_s", estimated_print_time_s)
      .written("completion", completion)
      .optional("print_time_s", print_time_s)
      .optional("print_time_left_s", print_time_left_s)
      .add("state", state.to_json())
      .optional("state_text", state_text)
      .optional("error", error)
      .optional("file_position_bytes", file_position_bytes);
  // Unlike `tools` in a printer snapshot, an empty list leaves the member out. The list is built
  // by hand because ToolFilament::to_json returns a plain Node, not the std::expected that
  // written_list unwraps.
  if (!filament.empty()) {
    codec::Node tools = codec::Node::array();
    for (const auto& tool : filament) tools.push(tool.to_json());
    writer.add("filament", std::move(tools));
  }
  return writer.finish();
}

}  // namespace halvora
