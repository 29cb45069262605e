/*
 * Moves a job manifest between its record and JSON, and builds the schema that describes the same
 * shape. Writing adds the six members in a fixed order; reading lets the codec match each member
 * against the field table and uses the index it hands back to pick the member to fill. Only form
 * is examined, so a negative nozzle diameter or a reversed range is read as given. The schema is
 * spelled out separately, so a changed member must be changed there too.
 */
#include "halvora-core/records/manifest.h"

#include "halvora-types/contract.h"

namespace halvora {
namespace {

// These are indexes into `kFields`, so both lists must keep one order. A manifest given as an
// array follows it as well, from 0 for the file name to 5 for the metadata.
enum Member { kFileName, kMaterial, kNozzleDiameter, kSlicerProfile, kAllowed, kMetadata };
constexpr codec::Field kFields[] = {{"file_name"},      {"material"}, {"nozzle_diameter_mm"},
                                    {"slicer_profile"}, {"allowed"},  {"metadata"}};
constexpr codec::RecordShape kShape{"struct JobManifest", kFields};

// Of a key given twice the later value stays.
codec::Read<std::map<std::string, std::string>> read_metadata(codec::Source& source) {
  std::map<std::string, std::string> metadata;
  // A value that is not a string makes the callback return an error, and the whole map is then
  // refused: `{"layers":120}` fails rather than being turned into text.
  auto done = source.map([&](std::string_view key, codec::Source& value) -> codec::Status {
    auto text = value.string();
    if (!text) return std::unexpected(std::move(text.error()));
    metadata.insert_or_assign(std::string(key), std::move(*text));
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return metadata;
}

codec::Value described(std::string_view type, std::string_view description) {
  return codec::Value::object({{"type", type}, {"description", description}});
}

}  // namespace

codec::Node JobManifest::to_json() const {
  codec::Node meta = codec::Node::object();
  for (const auto& [key, value] : metadata) meta.add(key, value);
  return codec::Node::object()
      .add("file_name", file_name)
      .add("material", material)
      .add("nozzle_diameter_mm", nozzle_diameter_mm)
      .add("slicer_profile", slicer_profile)
      .add("allowed", write_adjustable_map(allowed, [](const Range& r) { return r.to_json(); }))
      .add("metadata", std::move(meta));
}

codec::Read<JobManifest> JobManifest::read(codec::Source& source) {
  JobManifest m;
  // `m` is filled member by member but returned only when the whole record was read; a refusal
  // halfway drops it and passes the error on.
  auto done = source.record(kShape, [&](std::size_t field, codec::Source& value) -> codec::Status {
    switch (field) {
      case kFileName: return codec::assign(m.file_name, value.string());
      case kMaterial: return codec::assign(m.material, value.string());
      case kNozzleDiameter: return codec::assign(m.nozzle_diameter_mm, value.f64());
      case kSlicerProfile: return codec::assign(m.slicer_profile, value.string());
      case kAllowed: return codec::assign(m.allowed, read_adjustable_map(value, &Range::read));
      // Stands for `kMetadata`, the one index left. A new member needs its own case, or its value
      // would be read as the metadata.
      default: return codec::assign(m.metadata, read_metadata(value));
    }
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return m;
}

codec::Value JobManifest::schema(codec::SchemaBuilder& builder) {
  // The shared map schema comes first and the description is then set with `insert_or_assign`,
  // which replaces a description already there instead of leaving it.
  codec::Value allowed_schema = adjustable_map_schema(schema_ref<Range>(builder));
  allowed_schema.as_object().insert_or_assign(
      "description", codec::Value("The range each named adjustable may take, inclusive."));
  codec::Value nozzle = described("number", "The nozzle the job is sliced for, in millimetres.");
  nozzle.as_object().insert_or_assign("format", codec::Value("double"));
  codec::Value metadata_schema = described("object", "Whatever else the slicer recorded.");
  metadata_schema.as_object().insert_or_assign("additionalProperties",
                                               codec::Value::object({{"type", "string"}}));
  // The closed object and the full `required` list mirror the reader, which refuses unknown
  // members and missing ones.
  return codec::Value::object({
      {"type", "object"},
      {"additionalProperties", false},
      {"description",
       "What a sliced job declares about itself and about what may be adjusted.\n\nAn adjustable "
       "the manifest does not name takes the envelope's own range; a\nmanifest range wider than "
       "the envelope's is narrowed to the envelope's and\nthe narrowing is recorded on the print. "
       "A manifest may only narrow."},
      {"properties",
       codec::Value::object({
           {"file_name",
            described("string", "The file this manifest is about, as the slicer named it.")},
           {"material", described("string", "The material the job is sliced for.")},
           {"nozzle_diameter_mm", std::move(nozzle)},
           {"slicer_profile", described("string", "The slicer profile the job was sliced with.")},
           {"allowed", std::move(allowed_schema)},
           {"metadata", std::move(metadata_schema)},
       })},
      {"required", codec::Value::array({"file_name", "material", "nozzle_diameter_mm",
                                        "slicer_profile", "allowed", "metadata"})},
  });
}

}  // namespace halvora
