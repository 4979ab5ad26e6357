// One description per record (its name and fields) drives every reading and
// writing of it: keyed and positional forms, skipped keys, duplicate and
// missing fields, from text, bytes or a parsed value, compact or indented.
//
//   template <> struct RecordTraits<NewsItem> {
//     static constexpr std::string_view name = "NewsItem";
//     static constexpr auto fields = std::tuple{field("title", &NewsItem::title), ...};
//   };
//
// A field whose type is std::optional may be absent (or null) when read; it
// is written as null when absent. Enumerations without data describe their
// variant names in EnumTraits.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/json/error.hpp"
#include "platform/json/format.hpp"
#include "platform/json/text_reader.hpp"
#include "platform/json/value_reader.hpp"
#include "platform/json/writer.hpp"

namespace pellmora::json {

// Each record type specializes this with a name and a tuple of fields; the order of that tuple
// fixes the positional form and the order in which keys are written.
template <class Record>
struct RecordTraits;  // name, fields

// read casts the index of the matching name to the enumeration, and write indexes this array with
// the enumeration's value, so the values must run from 0 up to N-1.
template <class Enum>
struct EnumTraits;  // static constexpr std::array<std::string_view, N> variants, in value order

// A key paired with a pointer to the member it fills; field() lets the compiler work out both
// template arguments.
template <class Record, class T>
struct Field {
  std::string_view key;
  T Record::*member;
};

template <class Record, class T>
constexpr Field<Record, T> field(std::string_view key, T Record::*member) {
  return {key, member};
}

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// Only the presence of RecordTraits<T>::fields is tested, which is how read and write choose the
// record path.
template <class T>
concept Record = requires { RecordTraits<T>::fields; };
template <class T>
concept Enumeration = requires { EnumTraits<T>::variants; };

// Calls f on every element of the tuple in order, passing its index as a compile-time constant so
// that f can index std::array tables.
template <class Tuple, class F, std::size_t... I>
void for_each_indexed(const Tuple& t, F&& f, std::index_sequence<I...>) {
  (f(std::get<I>(t), std::integral_constant<std::size_t, I>{}), ...);
}
template <class Tuple, class F>
void for_each_indexed(const Tuple& t, F&& f) {
  for_each_indexed(t, f, std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// Runs `f(field)` on the field at run-time index `index`.
template <class Tuple, class F>
auto with_field(const Tuple& t, std::size_t index, F&& f) {
  using R = decltype(f(std::get<0>(t)));
  // The tuple can only be indexed at compile time, so every field is visited and only the one at
  // the run-time index runs f; this requires every field's f to return the same type R.
  std::optional<R> result;
  for_each_indexed(t, [&](const auto& fd, auto i) {
    if (i == index) result.emplace(f(fd));
  });
  return std::move(*result);
}

}  // namespace detail

template <class Reader, class T>
Result<void> read(Reader& r, T& out);

template <class Reader, class T>
Result<void> read_record(Reader& r, T& out) {
  using Traits = RecordTraits<T>;
  constexpr const auto& fields = Traits::fields;
  constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  std::array<std::string_view, count> keys{};
  std::array<bool, count> optional{};
  // The keys and optional flags are copied into arrays so that a key found at run time can be
  // matched by a plain loop.
  detail::for_each_indexed(fields, [&](const auto& fd, auto i) {
    keys[i] = fd.key;
    using FieldType = std::remove_cvref_t<decltype(out.*(fd.member))>;
    optional[i] = detail::is_optional<FieldType>::value;
  });
  auto read_field = [&](std::size_t index) {
    return detail::with_field(fields, index, [&](const auto& fd) { return read(r, out.*(fd.member)); });
  };

  // The record is reset first, so an optional field that is absent, or a field that is never read,
  // keeps its default value.
  out = T{};
  auto visit_map = [&](typename Reader::MapAccess& map) -> Result<void> {
    std::array<bool, count> seen{};
    std::string key;
    for (;;) {
      auto more = map.next_key(key);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      // index keeps the value count when no field has this key; if two fields had the same key,
      // the later one would be chosen.
      std::size_t index = count;
      for (std::size_t i = 0; i < count; ++i)
        if (keys[i] == key) index = i;
      // An unknown key is passed over: its value is skipped without being read into anything.
      if (index == count) {
        if (auto c = map.before_value(); !c) return c;
        if (auto s = r.skip_value(); !s) return s;
        continue;
      }
      // A repeated field fails before its value is looked at.
      if (seen[index]) return fail(duplicate_field(key));
      seen[index] = true;
      if (auto c = map.before_value(); !c) return c;
      if (auto v = read_field(index); !v) return v;
    }
    // Only after every key has been seen are required fields checked, so the first missing one in
    // field order is the one reported.
    for (std::size_t i = 0; i < count; ++i)
      if (!seen[i] && !optional[i]) return fail(missing_field(keys[i]));
    return {};
  };
  // The positional form reads fields in tuple order; a sequence that ends early leaves the
  // remaining optional fields absent, but fails at the first required one. For example, a
  // three-field record given one element, whose second field is required, fails with "invalid
  // length 1, expected struct X with 3 elements".
  auto visit_seq = [&](typename Reader::SeqAccess& seq) -> Result<void> {
    const std::string expected =
        "struct " + std::string(Traits::name) + " with " + std::to_string(count) + " elements";
    for (std::size_t i = 0; i < count; ++i) {
      auto more = seq.has_next();
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        if (optional[i]) continue;
        return fail(invalid_length(i, expected));
      }
      if (auto v = read_field(i); !v) return v;
    }
    return {};
  };
  // The reader decides from the input whether the keyed or the positional visitor runs.
  return r.read_struct("struct " + std::string(Traits::name), visit_map, visit_seq);
}

// The type is chosen at compile time; there is no branch for numbers here, so records read through
// this path hold only strings, booleans, optionals, vectors, string maps, Values, enumerations and
// nested records.
template <class Reader, class T>
Result<void> read(Reader& r, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    return r.read_string(out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return r.read_bool(out);
  } else if constexpr (detail::is_optional<T>::value) {
    // A null clears the optional; any other value is read as the inner type and stored only once
    // it has been read without error.
    auto is_null = r.read_null();
    if (!is_null) return std::unexpected(is_null.error());
    if (*is_null) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    if (auto v = read(r, inner); !v) return v;
    out = std::move(inner);
    return {};
  } else if constexpr (detail::is_vector<T>::value) {
    // Elements are appended one at a time, so any elements that were already read stay in out if a
    // later element fails.
    out.clear();
    return r.read_seq("a sequence", [&](typename Reader::SeqAccess& seq) -> Result<void> {
      for (;;) {
        auto more = seq.has_next();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        typename T::value_type item{};
        if (auto v = read(r, item); !v) return v;
        out.push_back(std::move(item));
      }
    });
  } else if constexpr (std::is_same_v<T, std::unordered_map<std::string, std::string>>) {
    out.clear();
    return r.read_map("a map", [&](typename Reader::MapAccess& map) -> Result<void> {
      std::string key;
      for (;;) {
        auto more = map.next_key(key);
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        if (auto c = map.before_value(); !c) return c;
        std::string value;
        if (auto v = r.read_string(value); !v) return v;
        out.insert_or_assign(key, std::move(value));  // a repeated key: the later value wins
      }
    });
  } else if constexpr (std::is_same_v<T, Value>) {
    return r.read_any(out);
  } else if constexpr (detail::Enumeration<T>) {
    // read_enum gives the position of the matching name in variants, which becomes the
    // enumeration's value.
    auto index = r.read_enum(EnumTraits<T>::variants);
    if (!index) return std::unexpected(index.error());
    out = static_cast<T>(*index);
    return {};
  } else {
    static_assert(detail::Record<T>, "no JSON form for this type");
    return read_record(r, out);
  }
}

// Writing also accepts floats, doubles and integer types, sorting unsigned from signed; bool is
// tested before them because it is unsigned as well.
template <class T>
void write(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.float32(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.number(Number::from_float(v));
  } else if constexpr (std::is_unsigned_v<T>) {
    w.number(Number::from_unsigned(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.number(Number::from_signed(v));
  } else if constexpr (detail::is_optional<T>::value) {
    // An absent optional is written as null, so a record always writes every one of its keys.
    if (v) {
      write(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (detail::is_vector<T>::value) {
    w.begin_array();
    for (const auto& item : v) {
      w.array_element();
      write(w, item);
    }
    w.end_array();
  } else if constexpr (std::is_same_v<T, std::unordered_map<std::string, std::string>>) {
    w.begin_object();
    for (const auto& [k, item] : v) {
      w.key(k);
      w.string(item);
    }
    w.end_object();
  } else if constexpr (std::is_same_v<T, Value>) {
    w.value(v);
  } else if constexpr (detail::Enumeration<T>) {
    w.string(EnumTraits<T>::variants[static_cast<std::size_t>(v)]);
  } else {
    static_assert(detail::Record<T>, "no JSON form for this type");
    w.begin_object();
    // Every field is written in tuple order; the keyed form is the only one written.
    detail::for_each_indexed(RecordTraits<T>::fields, [&](const auto& fd, auto) {
      w.key(fd.key);
      write(w, v.*(fd.member));
    });
    w.end_object();
  }
}

// ---- entry points ----

// From the bytes of a document: strings that are read must be valid UTF-8.
template <class T>
Result<T> from_bytes(std::string_view bytes) {
  // true makes the reader check strings as UTF-8, unlike from_text.
  TextReader r(bytes, true);
  T out{};
  if (auto v = read(r, out); !v) return std::unexpected(v.error());
  // Once the value has been read, end() has to succeed as well, otherwise the call fails even
  // though out is already filled.
  if (auto e = r.end(); !e) return std::unexpected(e.error());
  return out;
}

// From text that is valid UTF-8 already.
template <class T>
Result<T> from_text(std::string_view text) {
  TextReader r(text, false);
  T out{};
  if (auto v = read(r, out); !v) return std::unexpected(v.error());
  if (auto e = r.end(); !e) return std::unexpected(e.error());
  return out;
}

// From a parsed value; errors carry no position.
template <class T>
Result<T> from_value(const Value& value) {
  // A parsed value has no trailing text, so no end check is made here.
  ValueReader r(value);
  T out{};
  if (auto v = read(r, out); !v) return std::unexpected(v.error());
  return out;
}

// A whole document parsed into a value (bytes are checked as UTF-8).
inline Result<Value> parse(std::string_view bytes) { return from_bytes<Value>(bytes); }

template <class T>
std::string to_compact(const T& v) {
  // false selects compact output; to_indented passes true for indented output.
  Writer w(false);
  write(w, v);
  return w.take();
}

template <class T>
std::string to_indented(const T& v) {
  Writer w(true);
  write(w, v);
  return w.take();
}

template <class T>
std::string serialize(const T& v, Layout layout) {
  return layout == Layout::Indented ? to_indented(v) : to_compact(v);
}

template <class T>
Value to_value(const T& v) {
  // Records become values through their compact text: one writer, one reader.
  return *parse(to_compact(v));
}

}  // namespace pellmora::json
