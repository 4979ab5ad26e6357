// Reads records out of an already parsed value (command arguments). The same
// record descriptions drive it as the text reader; its errors carry no place.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/json/error.hpp"
#include "platform/json/format.hpp"
#include "platform/json/value.hpp"

namespace pellmora::json {

// Every read works on the one cursor `current_`; the access classes below move that cursor onto
// each element or member before handing control back, so a read always applies to whatever
// `has_next` or `next_key` selected last.
class ValueReader {
 public:
  explicit ValueReader(const Value& root) : current_(&root) {}

  static constexpr bool has_positions = false;

  Result<void> read_string(std::string& out) {
    if (!current_->is_string()) return fail(invalid_type(describe_value(*current_), "a string"));
    out = current_->as_string();
    return {};
  }
  Result<void> read_bool(bool& out) {
    if (!current_->is_bool()) return fail(invalid_type(describe_value(*current_), "a boolean"));
    out = current_->as_bool();
    return {};
  }
  // Never fails: reports whether the cursor sits on a null and leaves it there, so the caller can
  // go on to read the value some other way.
  Result<bool> read_null() { return current_->is_null(); }
  Result<std::size_t> read_enum(std::span<const std::string_view> variants);
  Result<void> read_any(Value& out) {
    out = *current_;
    return {};
  }
  // Nothing to step over: the next `has_next` or `next_key` simply moves the cursor.
  Result<void> skip_value() { return {}; }
  Result<void> end() { return {}; }

  class SeqAccess {
   public:
    SeqAccess(ValueReader& r, const Array& items) : r_(r), items_(items) {}
    // For `[1, 2]` this answers true twice, pointing the reader at each element in turn, then
    // false with the cursor left on the last element.
    Result<bool> has_next() {
      if (next_ == items_.size()) return false;
      r_.current_ = &items_[next_++];
      return true;
    }
    // Elements not yet handed out; `visit_array` rejects a visitor that stops with any left.
    std::size_t remaining() const { return items_.size() - next_; }

   private:
    ValueReader& r_;
    const Array& items_;
    std::size_t next_ = 0;
  };

  class MapAccess {
   public:
    MapAccess(ValueReader& r, const Object& members) : r_(r), members_(members) {}
    // Members come in the object's stored order, and a key present twice is handed out twice.
    Result<bool> next_key(std::string& key) {
      if (next_ == members_.size()) return false;
      key = members_[next_].first;
      r_.current_ = &members_[next_].second;
      ++next_;
      return true;
    }
    // The cursor already points at the value, set by `next_key`.
    Result<void> before_value() { return {}; }

   private:
    ValueReader& r_;
    const Object& members_;
    std::size_t next_ = 0;
  };

  template <class Visit>
  Result<void> read_seq(std::string_view expected, Visit&& visit) {
    if (!current_->is_array()) return fail(invalid_type(describe_value(*current_), expected));
    return visit_array(visit);
  }

  template <class Visit>
  Result<void> read_map(std::string_view expected, Visit&& visit) {
    if (!current_->is_object()) return fail(invalid_type(describe_value(*current_), expected));
    MapAccess access(*this, current_->as_object());
    return visit(access);
  }

  template <class VisitMap, class VisitSeq>
  Result<void> read_struct(std::string_view expected, VisitMap&& visit_map, VisitSeq&& visit_seq) {
    // An array is taken as the fields given by position, an object as fields given by name.
    if (current_->is_array()) return visit_array(visit_seq);
    if (current_->is_object()) {
      MapAccess access(*this, current_->as_object());
      return visit_map(access);
    }
    return fail(invalid_type(describe_value(*current_), expected));
  }

 private:
  template <class Visit>
  Result<void> visit_array(Visit& visit) {
    const Array& items = current_->as_array();
    SeqAccess access(*this, items);
    if (auto r = visit(access); !r) return r;
    // A visitor that reads 2 of 3 elements gets `invalid_length(3, ...)` here, even though its own
    // result was a success.
    if (access.remaining() != 0) return fail(invalid_length(items.size(), "fewer elements in array"));
    return {};
  }

  // Never null; it points into the tree passed to the constructor, which must outlive the reader.
  const Value* current_;
};

// Takes either `"B"` or `{"B": null}`; with variants {"A", "B"} both give 1, while `{"A": 1}`
// fails as not a unit and `{"A": null, "B": null}` fails for having two keys.
inline Result<std::size_t> ValueReader::read_enum(std::span<const std::string_view> variants) {
  const Value* content = nullptr;
  std::string_view name;
  if (current_->is_object()) {
    const Object& members = current_->as_object();
    if (members.size() != 1) return fail("invalid value: map, expected map with a single key");
    name = members[0].first;
    content = &members[0].second;
  } else if (current_->is_string()) {
    name = current_->as_string();
  } else {
    return fail(invalid_type(describe_value(*current_), "string or map"));
  }
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i] != name) continue;
    // Only unit variants are read here: any content other than null is refused.
    if (content && !content->is_null()) return fail(invalid_type(describe_value(*content), "unit"));
    return i;
  }
  return fail(unknown_variant(name, variants));
}

}  // namespace pellmora::json
