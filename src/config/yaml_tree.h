// A small YAML node tree built from libyaml's event stream: scalars keep their text, style and
// position; aliases share the anchored node (never copied, so alias bombs stay small); nesting is
// bounded.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace vpn::config {

struct Mark {
  size_t line = 0;  // 0-based
  size_t column = 0;
  bool known = false;
};

struct YamlNode;
using YamlNodePtr = std::shared_ptr<const YamlNode>;

struct YamlNode {
  enum class Kind { kScalar, kSequence, kMapping };
  Kind kind = Kind::kScalar;
  std::string text;    // scalars: the value as written (quotes and escapes resolved)
  bool plain = false;  // scalars: unquoted and untagged, so it may be a number, boolean or null
  Mark mark;
  std::vector<YamlNodePtr> items;                          // sequences
  std::vector<std::pair<YamlNodePtr, YamlNodePtr>> pairs;  // mappings, in document order

  // ~, null, Null, NULL or an empty plain value.
  bool is_null() const {
    return kind == Kind::kScalar && plain &&
           (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL");
  }
};

inline constexpr size_t kMaxYamlDepth = 64;

struct YamlError {
  std::string text;
  Mark mark;
};

struct YamlDocuments {
  std::vector<YamlNodePtr> roots;  // one per document
  std::optional<YamlError> error;
};

// Parses every document of `text`. On a syntax error, an unknown alias or nesting deeper than
// kMaxYamlDepth, `error` is set and `roots` holds what was complete before it.
YamlDocuments parse_yaml(std::string_view text);

}  // namespace vpn::config
