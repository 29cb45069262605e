/*
 * Writes an image record as a JSON object with its members in a fixed order, leaving source_url
 * out altogether, instead of writing null, when there is none.
 */
#include "halvora-core/records/image.h"

namespace halvora {

codec::Node ImageRecord::to_json() const {
  codec::Node node = codec::Node::object()
                         .add("id", id.to_json())
                         .add("print_id", print_id.to_json())
                         .add("event_id", event_id.to_json());
  if (source_url) node.add("source_url", *source_url);
  return node.add("fetched_at", fetched_at.to_json())
      .add("content_type", content_type)
      .add("byte_len", byte_len)
      .add("sha256", sha256)
      .add("relative_path", relative_path);
}

}  // namespace halvora
