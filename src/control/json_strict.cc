// Strict JSON: nlohmann's parser with a callback that tracks the keys of each open object.
#include "control/json_strict.h"

#include <set>
#include <string>
#include <vector>

namespace vpn::control {

// Runs nlohmann's parser over the text while a stack of key sets, one per object still open,
// follows the nesting. A key that cannot be inserted into the innermost set sets a flag, so
// {"a":{"a":1}} passes and {"a":1,"a":2} does not. The flag is read after parsing, so a syntax
// error takes precedence over a repeated key.
Result<nlohmann::json> parse_json_strict(std::string_view text) {
  using nlohmann::json;
  std::vector<std::set<std::string>> open_objects;
  bool duplicate = false;
  auto on_event = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second) {
          duplicate = true;
        }
        break;
      default:
        break;
    }
    // Returning true keeps the parsed element; false would make the parser drop it from the
    // result.
    return true;
  };
  try {
    json value = json::parse(text.begin(), text.end(), on_event, /*allow_exceptions=*/true,
                             /*ignore_comments=*/false);
    if (duplicate) return Error{std::string(kDuplicateKey)};
    return value;
  } catch (const json::exception& e) {
    return Error{e.what()};
  }
}

}  // namespace vpn::control
