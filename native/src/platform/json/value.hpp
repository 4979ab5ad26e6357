// A parsed JSON value: what the page sends as command arguments and what the
// shell hands to and from the bridge. Object members keep their document order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace pellmora::json {

class Value;

using Array = std::vector<Value>;
// Members in document order; a key that repeats while parsing replaces the
// earlier value in place.
using Object = std::vector<std::pair<std::string, Value>>;

// A number as the reader found it: unsigned, negative whole, or floating.
struct Number {
  enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;

  static Number from_unsigned(std::uint64_t v) { return {Kind::Unsigned, v, 0, 0.0}; }
  static Number from_signed(std::int64_t v) {
    return v >= 0 ? from_unsigned(static_cast<std::uint64_t>(v)) : Number{Kind::Signed, 0, v, 0.0};
  }
  static Number from_float(double v) { return {Kind::Float, 0, 0, v}; }
  double as_double() const {
    switch (kind) {
      case Kind::Unsigned: return static_cast<double>(u);
      case Kind::Signed: return static_cast<double>(i);
      case Kind::Float: return f;
    }
    return f;
  }
  bool operator==(const Number&) const = default;
};

class Value {
 public:
  using Storage = std::variant<std::nullptr_t, bool, Number, std::string, Array, Object>;

  Value() : storage_(nullptr) {}
  Value(std::nullptr_t) : storage_(nullptr) {}
  Value(bool b) : storage_(b) {}
  Value(Number n) : storage_(n) {}
  Value(int v) : storage_(Number::from_signed(v)) {}
  Value(std::int64_t v) : storage_(Number::from_signed(v)) {}
  Value(std::uint64_t v) : storage_(Number::from_unsigned(v)) {}
  Value(double v) : storage_(Number::from_float(v)) {}
  Value(std::string s) : storage_(std::move(s)) {}
  Value(std::string_view s) : storage_(std::string(s)) {}
  Value(const char* s) : storage_(std::string(s)) {}
  Value(Array a) : storage_(std::move(a)) {}
  Value(Object o) : storage_(std::move(o)) {}

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(storage_); }
  bool is_bool() const { return std::holds_alternative<bool>(storage_); }
  bool is_number() const { return std::holds_alternative<Number>(storage_); }
  bool is_string() const { return std::holds_alternative<std::string>(storage_); }
  bool is_array() const { return std::holds_alternative<Array>(storage_); }
  bool is_object() const { return std::holds_alternative<Object>(storage_); }

  bool as_bool() const { return std::get<bool>(storage_); }
  const Number& as_number() const { return std::get<Number>(storage_); }
  const std::string& as_string() const { return std::get<std::string>(storage_); }
  const Array& as_array() const { return std::get<Array>(storage_); }
  Array& as_array() { return std::get<Array>(storage_); }
  const Object& as_object() const { return std::get<Object>(storage_); }
  Object& as_object() { return std::get<Object>(storage_); }

  // The member named `key` of an object, or nullptr (also for non-objects).
  const Value* find(std::string_view key) const {
    if (!is_object()) return nullptr;
    for (const auto& [k, v] : as_object())
      if (k == key) return &v;
    return nullptr;
  }

  const Storage& storage() const { return storage_; }
  bool operator==(const Value&) const = default;

 private:
  Storage storage_;
};

// Gathers the members of an object as they are read: a repeated key replaces
// the earlier value where it stood. Small objects are searched in place; past
// a few members a hash index takes over, so that a page or a manifest with a
// huge object costs time in proportion to its size.
class ObjectBuilder {
 public:
  void add(std::string key, Value value) {
    if (index_.empty() && members_.size() < kSearchedInPlace) {
      for (auto& member : members_) {
        if (member.first == key) {
          member.second = std::move(value);
          return;
        }
      }
      members_.emplace_back(std::move(key), std::move(value));
      if (members_.size() == kSearchedInPlace)
        for (std::size_t i = 0; i < members_.size(); ++i) index_.emplace(members_[i].first, i);
      return;
    }
    auto [it, inserted] = index_.try_emplace(key, members_.size());
    if (!inserted) {
      members_[it->second].second = std::move(value);
      return;
    }
    members_.emplace_back(std::move(key), std::move(value));
  }

  Object take() {
    index_.clear();
    return std::move(members_);
  }

 private:
  static constexpr std::size_t kSearchedInPlace = 8;
  Object members_;
  std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace pellmora::json
