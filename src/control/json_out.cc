// Compact JSON output: string escaping and the comma bookkeeping of JsonOut.
#include "control/json_out.h"

#include <cstring>

namespace vpn::control {

// Copies unescaped bytes in whole runs and breaks a run only at a byte that needs an escape.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t run = 0;  // start of the pending run of bytes that need no escape
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that UTF-8 bytes from 0x80 up pass the test below and are copied unchanged
    // instead of comparing as negative.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

// Each nesting depth has one bit in first_, set while its container is still empty. In
// {"a":1,"b":2} the key "a" clears the bit, 1 follows a key and needs no comma, and "b" finds the
// bit clear and writes one. The shift needs a depth below 64.
void JsonOut::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  const uint64_t bit = uint64_t{1} << depth_;
  if (first_ & bit) {
    first_ &= ~bit;
  } else {
    out_.push_back(',');
  }
}

JsonOut& JsonOut::begin_object() {
  before_value();
  out_.push_back('{');
  // The parent's separator is settled before the depth changes; the new depth then starts out as
  // empty.
  ++depth_;
  first_ |= uint64_t{1} << depth_;
  return *this;
}

JsonOut& JsonOut::end_object() {
  // No separator work is needed: opening this object already cleared the parent's bit, so a
  // following sibling gets its comma.
  --depth_;
  out_.push_back('}');
  return *this;
}

JsonOut& JsonOut::begin_array() {
  before_value();
  out_.push_back('[');
  ++depth_;
  first_ |= uint64_t{1} << depth_;
  return *this;
}

JsonOut& JsonOut::end_array() {
  --depth_;
  out_.push_back(']');
  return *this;
}

JsonOut& JsonOut::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_.push_back(':');
  // Makes the next before_value() skip the comma, so a value must follow.
  after_key_ = true;
  return *this;
}

JsonOut& JsonOut::string(std::string_view text) {
  before_value();
  append_json_string(out_, text);
  return *this;
}

// Writes no terminator and returns the end of the digits. The buffer needs room for up to 20
// bytes, the length of the largest 64-bit value.
char* put_json_number(char* p, uint64_t value) {
  if (value < 10) {
    *p = static_cast<char>('0' + value);
    return p + 1;
  }
  char digits[20];
  // Digits come out lowest first, so they are filled in from the end: 307 stores 7, 0, 3 backwards
  // and is copied in reading order.
  char* start = digits + sizeof digits;
  do {
    *--start = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  const auto n = static_cast<size_t>(digits + sizeof digits - start);
  std::memcpy(p, start, n);
  return p + n;
}

void append_json_number(std::string& out, uint64_t value) {
  char buf[20];
  out.append(buf, static_cast<size_t>(put_json_number(buf, value) - buf));
}

JsonOut& JsonOut::number(uint64_t value) {
  before_value();
  append_json_number(out_, value);
  return *this;
}

JsonOut& JsonOut::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

JsonOut& JsonOut::null() {
  before_value();
  out_ += "null";
  return *this;
}

// The text is neither checked nor escaped; it must already be one complete JSON value.
JsonOut& JsonOut::raw(std::string_view json) {
  before_value();
  out_.append(json);
  return *this;
}

// The separator is written now, so the caller must append exactly one JSON value to the returned
// string.
std::string& JsonOut::raw_value() {
  before_value();
  return out_;
}

std::string error_json(std::string_view text) {
  std::string out;
  JsonOut(out).begin_object().key("error").string(text).end_object();
  return out;
}

}  // namespace vpn::control
