// libyaml events into YamlNode trees.
#include "config/yaml_tree.h"

#include <yaml.h>

#include <map>
#include <optional>

namespace vpn::config {
namespace {

// Keeps libyaml's 0-based numbers and marks the position as known, which is what lets an error
// text print it.
Mark to_mark(const yaml_mark_t& m) { return Mark{m.line, m.column, true}; }

// Owns the libyaml parser for one parse.
class EventReader {
 public:
  // libyaml reads straight from the caller's buffer without copying it, so `text` must stay alive
  // until the last next().
  explicit EventReader(std::string_view text) {
    ok_ = yaml_parser_initialize(&parser_) != 0;
    if (ok_) {
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size());
    }
  }
  // The parser is released only if it was initialized; `ok_` guards next() in the same way.
  ~EventReader() {
    if (ok_) yaml_parser_delete(&parser_);
  }
  // A copy would hold the same libyaml buffers and free them a second time.
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  // After true the caller owns the event and must delete it. After false there is no event to
  // delete, and error() tells why.
  bool next(yaml_event_t& event) { return ok_ && yaml_parser_parse(&parser_, &event) != 0; }

  YamlError error() const {
    if (!ok_) return YamlError{"out of memory", {}};
    return YamlError{parser_.problem != nullptr ? parser_.problem : "invalid YAML",
                     to_mark(parser_.problem_mark)};
  }

 private:
  yaml_parser_t parser_{};
  bool ok_ = false;
};

// A node under construction and, for mappings, a key waiting for its value.
struct Open {
  // Mutable while children are still being added; it becomes a pointer to const when the
  // collection ends.
  std::shared_ptr<YamlNode> node;
  YamlNodePtr pending_key;
  std::string anchor;  // named once the collection is complete, so no node can contain itself
};

// Turns the flat event stream into a tree. A start event pushes an open collection, its end event
// pops it and adds it to its parent, and scalars and aliases are added directly.
class TreeBuilder {
 public:
  // Adds a finished node to the innermost open collection, or makes it the document's root.
  void add(YamlNodePtr node) {
    if (stack_.empty()) {
      root_ = std::move(node);
      return;
    }
    Open& top = stack_.back();
    if (top.node->kind == YamlNode::Kind::kSequence) {
      top.node->items.push_back(std::move(node));
    } else if (!top.pending_key) {
      // Mapping children arrive alternately as key and value. For `a: 1` the first call parks a
      // here, and the second pairs it with 1 and leaves the slot empty for the next key.
      top.pending_key = std::move(node);
    } else {
      top.node->pairs.emplace_back(std::move(top.pending_key), std::move(node));
      top.pending_key.reset();
    }
  }

  std::optional<YamlError> handle(const yaml_event_t& e) {
    switch (e.type) {
      case YAML_DOCUMENT_START_EVENT:
        // Anchors are valid within one document, so an alias cannot reach back into an earlier
        // one.
        anchors_.clear();
        root_.reset();
        break;
      case YAML_SCALAR_EVENT: {
        auto n = std::make_shared<YamlNode>();
        n->kind = YamlNode::Kind::kScalar;
        n->text.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        // Quoted text and a tagged value such as `!!str 5` are not plain, which keeps the readers
        // from taking them as numbers, booleans or null.
        n->plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE && e.data.scalar.plain_implicit;
        n->mark = to_mark(e.start_mark);
        remember(e.data.scalar.anchor, n);
        add(std::move(n));
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // The stack holds the collections still open, so the 64th level is accepted and the 65th
        // refused.
        if (stack_.size() >= kMaxYamlDepth) {
          return YamlError{"nesting deeper than " + std::to_string(kMaxYamlDepth) + " levels",
                           to_mark(e.start_mark)};
        }
        auto n = std::make_shared<YamlNode>();
        bool seq = e.type == YAML_SEQUENCE_START_EVENT;
        n->kind = seq ? YamlNode::Kind::kSequence : YamlNode::Kind::kMapping;
        n->mark = to_mark(e.start_mark);
        const yaml_char_t* anchor = seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor;
        stack_.push_back(
            Open{std::move(n), nullptr, anchor ? reinterpret_cast<const char*>(anchor) : ""});
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        YamlNodePtr done = std::move(stack_.back().node);
        // Registered before the pop, which destroys the entry holding the name.
        if (!stack_.back().anchor.empty()) anchors_[stack_.back().anchor] = done;
        stack_.pop_back();
        // Has to follow the pop; otherwise the collection would be added to itself instead of to
        // its parent.
        add(std::move(done));
        break;
      }
      case YAML_ALIAS_EVENT: {
        auto it = anchors_.find(reinterpret_cast<const char*>(e.data.alias.anchor));
        if (it == anchors_.end()) {
          return YamlError{"unknown anchor in alias", to_mark(e.start_mark)};
        }
        // The shared node keeps its own mark, so an error about an aliased value points at the
        // place where the anchor was defined.
        add(it->second);
        break;
      }
      default:
        break;
    }
    return std::nullopt;
  }

  YamlNodePtr take_root() { return std::move(root_); }

 private:
  // An anchor names the node from here on; a later anchor of the same name replaces it.
  void remember(const yaml_char_t* anchor, YamlNodePtr node) {
    if (anchor != nullptr) anchors_[reinterpret_cast<const char*>(anchor)] = std::move(node);
  }

  std::vector<Open> stack_;
  std::map<std::string, YamlNodePtr> anchors_;
  YamlNodePtr root_;
};

}  // namespace

YamlDocuments parse_yaml(std::string_view text) {
  YamlDocuments out;
  EventReader reader(text);
  TreeBuilder builder;
  for (;;) {
    yaml_event_t event;
    if (!reader.next(event)) {
      out.error = reader.error();
      return out;
    }
    // Saved first because deleting the event also clears its type, and the tests below still need
    // it.
    const yaml_event_type_t type = event.type;
    std::optional<YamlError> err = builder.handle(event);
    yaml_event_delete(&event);
    if (err) {
      out.error = std::move(err);
      return out;
    }
    if (type == YAML_DOCUMENT_END_EVENT) {
      // Taking the root also empties the builder's slot before the next document.
      YamlNodePtr root = builder.take_root();
      if (root) out.roots.push_back(std::move(root));
    }
    if (type == YAML_STREAM_END_EVENT) return out;
  }
}

}  // namespace vpn::config
