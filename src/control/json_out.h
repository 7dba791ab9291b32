// Compact JSON output for the control API's answers: members in the order they are written,
// strings with standard escaping (quote, backslash, control characters; \u00xx in lowercase hex for
// control characters without a short form), numbers in plain decimal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vpn::control {

// Appends `text` as a JSON string literal (with its quotes).
void append_json_string(std::string& out, std::string_view text);
// Appends `value` in plain decimal.
void append_json_number(std::string& out, uint64_t value);
// Writes `value` in plain decimal at p (room for 20 bytes); returns the end.
char* put_json_number(char* p, uint64_t value);

// A small writer over one output string. The caller supplies the structure; the writer places the
// commas. Nesting is tracked with a bit per level (at most 64 levels, ample for our bodies).
class JsonOut {
 public:
  explicit JsonOut(std::string& out) : out_(out) {}

  JsonOut& begin_object();
  JsonOut& end_object();
  JsonOut& begin_array();
  JsonOut& end_array();
  JsonOut& key(std::string_view name);  // a member name; the next value belongs to it
  JsonOut& string(std::string_view text);
  JsonOut& number(uint64_t value);
  JsonOut& boolean(bool value);
  JsonOut& null();
  // A complete JSON value written elsewhere (already valid JSON).
  JsonOut& raw(std::string_view json);
  // Places the separator for one value and hands out the buffer: the caller appends exactly one
  // complete JSON value to it (for values assembled from cached pieces).
  std::string& raw_value();

 private:
  void before_value();

  std::string& out_;
  uint64_t first_ = 1;  // bit d: nothing written yet at depth d
  unsigned depth_ = 0;
  bool after_key_ = false;
};

// {"error":"<text>"} with the text escaped (for texts that carry outside input).
std::string error_json(std::string_view text);

}  // namespace vpn::control
