// The command line's words into one `Call`: a local command, an operation with
// its option values read into JSON by their kinds, or a refusal naming the
// offending word. Nothing but a file a `-file` option names is read here.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "codec/json.h"
#include "halvora/surface.h"

namespace halvora {

struct OperationCall {
  surface::Command command;
  std::optional<std::string> config;
  // A repeated field holds an array of its values, in the order given.
  std::map<std::string, codec::Value, std::less<>> values;
  bool json = false;

  // "/v1" and the path with its segments filled in, then the query.
  std::string target() const;
  // The JSON body of a row that carries one, members in byte order.
  std::optional<std::string> body() const;
};

namespace call {
struct Usage {};
// One command's help, by the command's name ("credential" for both of its).
struct Help {
  std::string name;
};
struct Version {};
struct Server {
  std::string config;
};
struct SignIn {
  std::string config;
};
struct CredentialIssue {
  bool replace = false;
  bool json = false;
};
struct CredentialVerifier {
  bool json = false;
};
struct Operation {
  OperationCall call;
};
// The reason, an empty line, then the command's usage line and where its
// help is, or where the list of commands is: the whole usage would push the
// reason off the screen.
struct Refused {
  std::string text;  // the reason
  std::string help;  // this program's own lines after it, without the empty line
};
}  // namespace call

using Call = std::variant<call::Usage, call::Help, call::Version, call::Server, call::SignIn,
                          call::CredentialIssue, call::CredentialVerifier, call::Operation,
                          call::Refused>;

namespace parse {

Call parse(std::span<const std::string> words);
Call refused(std::string_view reason);
Call refused(std::string_view reason, const surface::Command& command);

// A query value's bytes, with controls, the space, non-ASCII bytes and
// `# % & + = ?` written as `%XX`.
std::string encode_query_value(std::string_view text);

}  // namespace parse

}  // namespace halvora
