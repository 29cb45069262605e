#include "codec/json.h"

#include <charconv>
#include <cmath>

namespace codec {

Value::Value(std::int64_t i) {
  if (i >= 0) {
    data_ = static_cast<std::uint64_t>(i);
  } else {
    data_ = i;
  }
}

Value Value::object(std::initializer_list<std::pair<std::string_view, Value>> members) {
  Object object;
  for (const auto& [name, value] : members) object.insert_or_assign(std::string(name), value);
  return Value(std::move(object));
}

Value Value::array(std::initializer_list<Value> elements) { return Value(Array(elements)); }

double Value::as_number() const {
  switch (kind()) {
    case Kind::kUnsigned: return static_cast<double>(as_unsigned());
    case Kind::kSigned: return static_cast<double>(as_signed());
    default: return as_float();
  }
}

const Value* Value::find(std::string_view name) const {
  if (!is_object()) return nullptr;
  const auto& object = as_object();
  auto it = object.find(name);
  return it == object.end() ? nullptr : &it->second;
}

Node::Node(std::int64_t i) {
  if (i >= 0) {
    data_ = static_cast<std::uint64_t>(i);
  } else {
    data_ = i;
  }
}

Node::Node(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull: break;
    case Kind::kBool: data_ = v.as_bool(); break;
    case Kind::kUnsigned: data_ = v.as_unsigned(); break;
    case Kind::kSigned: data_ = v.as_signed(); break;
    case Kind::kFloat: data_ = v.as_float(); break;
    case Kind::kString: data_ = v.as_string(); break;
    case Kind::kArray: {
      Array array;
      array.reserve(v.as_array().size());
      for (const auto& e : v.as_array()) array.emplace_back(e);
      data_ = std::move(array);
      break;
    }
    case Kind::kObject: {
      Object object;
      object.reserve(v.as_object().size());
      for (const auto& [name, e] : v.as_object()) object.emplace_back(name, Node(e));
      data_ = std::move(object);
      break;
    }
  }
}

Node& Node::add(std::string name, Node value) {
  as_object().emplace_back(std::move(name), std::move(value));
  return *this;
}

Node& Node::push(Node value) {
  as_array().push_back(std::move(value));
  return *this;
}

Value to_value(const Node& node) {
  switch (node.kind()) {
    case Kind::kNull: return Value();
    case Kind::kBool: return Value(node.as_bool());
    case Kind::kUnsigned: return Value(node.as_unsigned());
    case Kind::kSigned: return Value(node.as_signed());
    case Kind::kFloat: return Value(node.as_float());
    case Kind::kString: return Value(node.as_string());
    case Kind::kArray: {
      Value::Array array;
      array.reserve(node.as_array().size());
      for (const auto& e : node.as_array()) array.push_back(to_value(e));
      return Value(std::move(array));
    }
    case Kind::kObject: {
      Value::Object object;
      for (const auto& [name, e] : node.as_object()) object.insert_or_assign(name, to_value(e));
      return Value(std::move(object));
    }
  }
  return Value();
}

void append_f64(std::string& out, double x) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  if (x == 0) {
    out += std::signbit(x) ? "-0.0" : "0.0";
    return;
  }
  if (x < 0) out.push_back('-');
  // Shortest round-trip digits as "d[.ddd]e[+-]xx"; lay them out ourselves.
  char sci[32];
  const char* sci_end = std::to_chars(sci, sci + sizeof sci, std::fabs(x),
                                      std::chars_format::scientific).ptr;
  char digits[24];
  int n = 0;
  const char* p = sci;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int exp10 = 0;
  std::from_chars(p + (p[1] == '+' ? 2 : 1), sci_end, exp10);
  const std::string_view d(digits, n);
  const int point = exp10 + 1;  // digits before the decimal point
  const int last = exp10 - (n - 1);
  if (last >= 0 && point <= 16) {
    out += d;
    out.append(static_cast<std::size_t>(last), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    out += d.substr(0, point);
    out.push_back('.');
    out += d.substr(point);
  } else if (point > -5 && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += d;
  } else {
    out.push_back(d[0]);
    if (n > 1) {
      out.push_back('.');
      out += d.substr(1);
    }
    out.push_back('e');
    char e[8];
    out.append(e, std::to_chars(e, e + sizeof e, point - 1).ptr);
  }
}

std::string format_f64(double x) {
  std::string out;
  append_f64(out, x);
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of bytes that need no escape
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text, run, text.size() - run);
  out.push_back('"');
}

namespace {

// One writer for both trees.
template <class Tree>
class Writer {
 public:
  explicit Writer(bool pretty) : pretty_(pretty) {}

  void write(const Tree& t, int depth) {
    switch (t.kind()) {
      case Kind::kNull: out_ += "null"; break;
      case Kind::kBool: out_ += t.as_bool() ? "true" : "false"; break;
      case Kind::kUnsigned: append_integer(t.as_unsigned()); break;
      case Kind::kSigned: append_integer(t.as_signed()); break;
      case Kind::kFloat: append_f64(out_, t.as_float()); break;
      case Kind::kString: append_json_string(out_, t.as_string()); break;
      case Kind::kArray: {
        const auto& array = t.as_array();
        out_.push_back('[');
        bool first = true;
        for (const auto& e : array) {
          separate(first, depth + 1);
          write(e, depth + 1);
        }
        close(array.empty(), depth, ']');
        break;
      }
      case Kind::kObject: {
        const auto& object = t.as_object();
        out_.push_back('{');
        bool first = true;
        for (const auto& [name, e] : object) {
          separate(first, depth + 1);
          append_json_string(out_, name);
          out_ += pretty_ ? ": " : ":";
          write(e, depth + 1);
        }
        close(object.empty(), depth, '}');
        break;
      }
    }
  }

  std::string take() { return std::move(out_); }

 private:
  template <class I>
  void append_integer(I i) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
    (void)ec;
    out_.append(buf, end);
  }

  void separate(bool& first, int depth) {
    if (!first) out_.push_back(',');
    first = false;
    newline(depth);
  }

  void close(bool empty, int depth, char bracket) {
    if (!empty) newline(depth);
    out_.push_back(bracket);
  }

  void newline(int depth) {
    if (!pretty_) return;
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(depth) * 2, ' ');
  }

  bool pretty_;
  std::string out_;
};

template <class Tree>
std::string write(const Tree& t, bool pretty) {
  Writer<Tree> w(pretty);
  w.write(t, 0);
  return w.take();
}

}  // namespace

std::string compact(const Node& node) { return write(node, false); }
std::string compact(const Value& value) { return write(value, false); }
std::string pretty(const Node& node) { return write(node, true); }
std::string pretty(const Value& value) { return write(value, true); }

}  // namespace codec
