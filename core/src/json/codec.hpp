#pragma once
// Declarative mapping between C++ records and JSON. A record lists its fields
// once, in declaration order, next to its type:
//
//   inline constexpr auto json_record(const LoudnessStatus*) {
//     using R = LoudnessStatus;
//     return json::record<R>("LoudnessStatus",
//         json::field("enabled", &R::enabled, json::kDefault),
//         json::field("targetLufs", &R::target_lufs, json::kDefault));
//   }
//
// and an enumeration its values:
//
//   inline constexpr auto json_enum(const Mode*) {
//     return json::enumeration<Mode>({{{Mode::Kestrun, "kestrun", "Kestrun"},
//                                      {Mode::Standalone, "standalone", "Standalone"}}});
//   }
//
// Both are found by argument-dependent lookup. Reading then accepts an object
// (unknown keys skipped, a key given twice refused, missing keys per field) or
// an array of the values in field order; writing puts every field in order,
// absent optional values as null (or not at all, with `kOmitAbsent`). A type that needs more is given its own
// `Codec<T>` specialisation, built from the Reader's messages.

#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "util/result.hpp"

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace kestrun_broadcaster_core::json {

using Status = util::Result<void, Error>;

template <typename T, typename Enable = void>
struct Codec;  // static Status read(const Reader&, const Value&, T&); static void write(Writer&, const T&);

// ---- field and record descriptions ------------------------------------------------

enum FieldFlags : unsigned {
  kRequired = 0,       // a missing key fails with "missing field `{}`" (optional values: absent)
  kDefault = 1u << 0,  // a missing key (or missing trailing array element) keeps the record's default
  kSkipWrite = 1u << 1,  // read but never written
  kSkipRead = 1u << 2,   // written but never read (unknown to the reader)
  // Writing: an optional field without a value is left out, key and all,
  // instead of being written as null.
  kOmitAbsent = 1u << 3,
  // Reading a 32-bit float field (or an optional one): a number that narrows
  // to an infinity is refused rather than kept, for records whose readers
  // would otherwise hold a value that is written back as null.
  kFinite = 1u << 4,
};

template <typename R, typename T>
struct Field {
  std::string_view key;
  T R::*member;
  unsigned flags;
  using type = T;
};

template <typename R, typename T>
constexpr Field<R, T> field(std::string_view key, T R::*member, unsigned flags = kRequired) {
  return Field<R, T>{key, member, flags};
}

template <typename R, typename... Fs>
struct RecordDesc {
  std::string_view name;
  std::tuple<Fs...> fields;
};

template <typename R, typename... Fs>
constexpr RecordDesc<R, Fs...> record(std::string_view name, Fs... fields) {
  return RecordDesc<R, Fs...>{name, std::tuple<Fs...>{fields...}};
}

template <typename E>
struct Variant {
  E value;
  std::string_view text;  // the JSON form
  std::string_view name;  // the variant's name, as written in log fields
};

template <typename E, std::size_t N>
struct EnumDesc {
  std::array<Variant<E>, N> variants;
};

template <typename E, std::size_t N>
constexpr EnumDesc<E, N> enumeration(const Variant<E> (&variants)[N]) {
  EnumDesc<E, N> d{};
  for (std::size_t i = 0; i < N; ++i) d.variants[i] = variants[i];
  return d;
}

template <typename T>
concept DescribedRecord = requires { json_record(static_cast<const T*>(nullptr)); };

template <typename T>
concept DescribedEnum = std::is_enum_v<T> && requires { json_enum(static_cast<const T*>(nullptr)); };

// An enumeration may also name a catch-all variant that every text outside its
// table reads as, so that values added by a newer peer never fail a reading:
//
//   inline constexpr auto json_enum_fallback(const TransitionState*) { return TransitionState::Unknown; }
template <typename T>
concept EnumWithFallback =
    DescribedEnum<T> && requires { { json_enum_fallback(static_cast<const T*>(nullptr)) } -> std::same_as<T>; };

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

// ---- enumeration helpers ----------------------------------------------------------

template <DescribedEnum E>
constexpr std::string_view enum_text(E e) {
  for (const auto& v : json_enum(static_cast<const E*>(nullptr)).variants) {
    if (v.value == e) return v.text;
  }
  return {};
}

template <DescribedEnum E>
constexpr std::string_view variant_name(E e) {
  for (const auto& v : json_enum(static_cast<const E*>(nullptr)).variants) {
    if (v.value == e) return v.name;
  }
  return {};
}

template <DescribedEnum E>
std::optional<E> enum_from_text(std::string_view text) {
  for (const auto& v : json_enum(static_cast<const E*>(nullptr)).variants) {
    if (v.text == text) return v.value;
  }
  return std::nullopt;
}

// The value a reader takes for a text: its variant, else the catch-all if the
// enumeration has one.
template <DescribedEnum E>
std::optional<E> enum_from_text_or_fallback(std::string_view text) {
  if (auto v = enum_from_text<E>(text)) return v;
  if constexpr (EnumWithFallback<E>) return json_enum_fallback(static_cast<const E*>(nullptr));
  return std::nullopt;
}

template <DescribedEnum E>
std::string enum_expected() {
  constexpr auto desc = json_enum(static_cast<const E*>(nullptr));
  std::array<std::string_view, desc.variants.size()> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = desc.variants[i].text;
  return expected_one_of(names.data(), names.size());
}

// ---- entry points -----------------------------------------------------------------

template <typename T>
Status read(const Reader& r, const Value& v, T& out) {
  return Codec<T>::read(r, v, out);
}

template <typename T>
void write(Writer& w, const T& value) {
  Codec<T>::write(w, value);
}

// Reads a record from JSON text; the error's text ends with the position.
template <typename T>
util::Result<T, Error> from_text(std::string_view text) {
  KB_TRY(const Document doc, parse(text));
  T out{};
  Reader r(doc);
  KB_TRY_VOID(Codec<T>::read(r, doc.root(), out));
  return out;
}

// Reads a record from a built tree (for example one argument of a command).
template <typename T>
util::Result<T, Error> from_value(const Value& v) {
  T out{};
  Reader r;
  KB_TRY_VOID(Codec<T>::read(r, v, out));
  return out;
}

template <typename T>
std::string to_text(const T& value) {
  TextWriter w(TextWriter::Style::Compact);
  Codec<T>::write(w, value);
  return w.take();
}

// The indented form of the files we keep ("state.json", "secrets.json").
template <typename T>
std::string to_pretty(const T& value) {
  TextWriter w(TextWriter::Style::Pretty);
  Codec<T>::write(w, value);
  return w.take();
}

// The value form: sorted keys, 32-bit floats as 64-bit numbers.
template <typename T>
nlohmann::json to_tree(const T& value) {
  TreeWriter w;
  Codec<T>::write(w, value);
  return w.take();
}

// ---- scalar codecs ----------------------------------------------------------------

template <>
struct Codec<bool> {
  static Status read(const Reader& r, const Value& v, bool& out) {
    if (!v.is_bool()) return util::err(r.invalid_type(v, "a boolean"));
    out = v.as_bool();
    return {};
  }
  static void write(Writer& w, bool b) { w.boolean(b); }
};

template <typename T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}

template <typename T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Status read(const Reader& r, const Value& v, T& out) {
    constexpr auto name = integer_name<T>();
    if (v.type() == Value::Type::UInt) {
      if (v.as_uint() > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return util::err(r.invalid_value(v, name));
      out = static_cast<T>(v.as_uint());
      return {};
    }
    if (v.type() == Value::Type::Int) {
      if constexpr (std::is_unsigned_v<T>) {
        return util::err(r.invalid_value(v, name));
      } else {
        if (v.as_int() < static_cast<std::int64_t>(std::numeric_limits<T>::min()))
          return util::err(r.invalid_value(v, name));
        out = static_cast<T>(v.as_int());
        return {};
      }
    }
    return util::err(r.invalid_type(v, name));
  }
  static void write(Writer& w, T value) {
    if constexpr (std::is_signed_v<T>) w.int64(value);
    else w.uint64(value);
  }
};

// Whether narrowing `d` to a 32-bit float gives an infinity: from half a unit
// in the last place above the largest float on, where rounding goes up.
inline bool overflows_f32(double d) { return std::fabs(d) >= 0x1.ffffffp+127; }

template <>
struct Codec<float> {
  static Status read(const Reader& r, const Value& v, float& out) {
    if (!v.is_number()) return util::err(r.invalid_type(v, "f32"));
    const double d = v.as_double();
    if (overflows_f32(d)) {
      if (r.keeps_field_on_f32_overflow(v)) return {};
      out = d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
      return {};
    }
    out = static_cast<float>(d);
    return {};
  }
  static void write(Writer& w, float f) { w.f32(f); }
};

template <>
struct Codec<double> {
  static Status read(const Reader& r, const Value& v, double& out) {
    if (!v.is_number()) return util::err(r.invalid_type(v, "f64"));
    out = v.as_double();
    return {};
  }
  static void write(Writer& w, double f) { w.f64(f); }
};

template <>
struct Codec<std::string> {
  static Status read(const Reader& r, const Value& v, std::string& out) {
    if (!v.is_string()) return util::err(r.invalid_type(v, "a string"));
    out = v.as_string();
    return {};
  }
  static void write(Writer& w, const std::string& s) { w.string(s); }
};

// A file path travels as a JSON string holding its bytes unchanged.
template <>
struct Codec<std::filesystem::path> {
  static Status read(const Reader& r, const Value& v, std::filesystem::path& out) {
    if (!v.is_string()) return util::err(r.invalid_type(v, "a string"));
    out = std::filesystem::path(v.as_string());
    return {};
  }
  static void write(Writer& w, const std::filesystem::path& p) { w.string(p.native()); }
};

// A raw tree passes through unchanged.
template <>
struct Codec<Value> {
  static Status read(const Reader&, const Value& v, Value& out) {
    out = v;
    return {};
  }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

// ---- containers -------------------------------------------------------------------

template <typename T>
struct Codec<std::optional<T>> {
  static Status read(const Reader& r, const Value& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    if constexpr (std::is_same_v<T, float>) {
      if (v.is_number() && overflows_f32(v.as_double()) && r.keeps_field_on_f32_overflow(v)) return {};
    }
    T inner{};
    if (auto s = Codec<T>::read(r, v, inner); !s) return s;
    out = std::move(inner);
    return {};
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) Codec<T>::write(w, *v);
    else w.null();
  }
};

template <typename T>
struct Codec<std::vector<T>> {
  static Status read(const Reader& r, const Value& v, std::vector<T>& out) {
    if (!v.is_array()) return util::err(r.invalid_type(v, "a sequence"));
    std::vector<T> items;
    items.reserve(v.items().size());
    for (const auto& item : v.items()) {
      T x{};
      if (auto s = Codec<T>::read(r, item, x); !s) return s;
      items.push_back(std::move(x));
    }
    out = std::move(items);
    return {};
  }
  static void write(Writer& w, const std::vector<T>& items) {
    w.begin_array();
    for (const auto& x : items) Codec<T>::write(w, x);
    w.end_array();
  }
};

template <typename T, std::size_t N>
struct Codec<std::array<T, N>> {
  static Status read(const Reader& r, const Value& v, std::array<T, N>& out) {
    const std::string expected = "an array of length " + std::to_string(N);
    if (!v.is_array()) return util::err(r.invalid_type(v, expected));
    if (v.items().size() < N) return util::err(r.invalid_length(v, v.items().size(), expected));
    if (v.items().size() > N) return util::err(r.too_long(v, N));
    for (std::size_t i = 0; i < N; ++i) {
      if (auto s = Codec<T>::read(r, v.items()[i], out[i]); !s) return s;
    }
    return {};
  }
  static void write(Writer& w, const std::array<T, N>& items) {
    w.begin_array();
    for (const auto& x : items) Codec<T>::write(w, x);
    w.end_array();
  }
};

// A map keeps its keys sorted; a key given twice: the last one wins.
template <typename T>
struct Codec<std::map<std::string, T>> {
  static Status read(const Reader& r, const Value& v, std::map<std::string, T>& out) {
    if (!v.is_object()) return util::err(r.invalid_type(v, "a map"));
    std::map<std::string, T> m;
    for (const auto& member : v.members()) {
      T x{};
      if (auto s = Codec<T>::read(r, member.value, x); !s) return s;
      m[member.key] = std::move(x);
    }
    out = std::move(m);
    return {};
  }
  static void write(Writer& w, const std::map<std::string, T>& m) {
    w.begin_object();
    for (const auto& [k, x] : m) {
      w.key(k);
      Codec<T>::write(w, x);
    }
    w.end_object();
  }
};

// ---- enumerations -----------------------------------------------------------------

// Enumerations are written as their text and read by `Reader::tagged`: the
// text, or an object of one key (the text) whose value is null.
template <DescribedEnum E>
struct Codec<E> {
  static Status read(const Reader& r, const Value& v, E& out) {
    auto tag = r.tagged(v);
    if (!tag) return util::err(std::move(tag).error());
    auto parsed = enum_from_text_or_fallback<E>(tag->name);
    if (!parsed) return util::err(r.unknown_variant(*tag, enum_expected<E>()));
    if (auto s = r.unit(*tag); !s) return s;
    if (auto s = r.tagged_end(v); !s) return s;
    out = *parsed;
    return {};
  }
  static void write(Writer& w, E e) { w.string(enum_text(e)); }
};

// ---- records ----------------------------------------------------------------------

namespace detail {

template <typename R>
constexpr auto desc_of() {
  return json_record(static_cast<const R*>(nullptr));
}

template <typename F>
constexpr bool readable(const F& f) {
  return (f.flags & kSkipRead) == 0;
}

template <typename T>
bool is_finite_value(const T& v) {
  if constexpr (std::is_same_v<T, float>) return std::isfinite(v);
  else if constexpr (std::is_same_v<T, std::optional<float>>) return !v || std::isfinite(*v);
  else return true;
}

// Reads one field's value, then holds the field's own reading rules.
template <typename F, typename R>
Status read_field(const Reader& r, const F& f, const Value& v, R& out) {
  using T = typename F::type;
  if (auto s = Codec<T>::read(r, v, out.*(f.member)); !s) return s;
  if ((f.flags & kFinite) && !is_finite_value(out.*(f.member))) {
    return util::err(r.invalid_value(v, "a finite f32"));
  }
  return {};
}

template <typename F, typename R>
bool writes(const F& f, const R& rec) {
  if (f.flags & kSkipWrite) return false;
  using T = typename F::type;
  if constexpr (is_optional<T>::value) {
    if ((f.flags & kOmitAbsent) && !(rec.*(f.member)).has_value()) return false;
  }
  return true;
}

}  // namespace detail

// Reads the members of the object `v` that `desc` names into `out`: a key
// given twice fails, a missing key fails unless its field has a default (or is
// optional). Members that `desc` does not name are skipped, or collected into
// `rest` when it is given, so a record whose object also carries another
// record's keys (flattened) can hand those on.
template <typename R, typename... Fs>
Status read_members(const Reader& r, const Value& v, const RecordDesc<R, Fs...>& desc, R& out,
                    Value* rest = nullptr) {
  std::array<bool, sizeof...(Fs)> seen{};
  for (const Member& m : v.members()) {
    Status status;
    bool matched = false;
    std::size_t index = 0;
    std::apply(
        [&](const auto&... f) {
          (([&] {
             const std::size_t i = index++;
             if (matched || !detail::readable(f) || f.key != m.key) return;
             matched = true;
             if (seen[i]) {
               status = util::err(r.duplicate_field(m));
               return;
             }
             seen[i] = true;
             status = detail::read_field(r, f, m.value, out);
           }()),
           ...);
        },
        desc.fields);
    if (!status) return status;
    if (!matched && rest != nullptr) rest->members().push_back(m);
  }
  Status status;
  std::size_t index = 0;
  std::apply(
      [&](const auto&... f) {
        (([&] {
           const std::size_t i = index++;
           if (!status || seen[i] || !detail::readable(f) || (f.flags & kDefault)) return;
           using T = typename std::decay_t<decltype(f)>::type;
           if constexpr (is_optional<T>::value) {
             (out.*(f.member)).reset();
           } else {
             status = util::err(r.missing_field(v, f.key));
           }
         }()),
         ...);
      },
      desc.fields);
  return status;
}

template <DescribedRecord R>
struct Codec<R> {
  static constexpr auto desc = detail::desc_of<R>();
  static constexpr std::size_t kFields = std::tuple_size_v<decltype(desc.fields)>;

  static constexpr std::size_t readable_count() {
    std::size_t n = 0;
    std::apply([&](const auto&... f) { ((n += detail::readable(f) ? 1 : 0), ...); }, desc.fields);
    return n;
  }

  static Status read(const Reader& r, const Value& v, R& out) {
    if (v.is_object()) return read_object(r, v, out);
    if (v.is_array()) return read_array(r, v, out);
    return util::err(r.invalid_type(v, "struct " + std::string(desc.name)));
  }

  static void write(Writer& w, const R& rec) {
    w.begin_object();
    write_fields(w, rec);
    w.end_object();
  }

  // The record's keys and values into an object the caller has opened: how a
  // record is written flattened into its container's object.
  static void write_fields(Writer& w, const R& rec) {
    std::apply(
        [&](const auto&... f) {
          (([&] {
             if (!detail::writes(f, rec)) return;
             w.key(f.key);
             using T = typename std::decay_t<decltype(f)>::type;
             Codec<T>::write(w, rec.*(f.member));
           }()),
           ...);
        },
        desc.fields);
  }

private:
  static Status read_object(const Reader& r, const Value& v, R& out) {
    return read_members(r, v, desc, out);
  }

  static Status read_array(const Reader& r, const Value& v, R& out) {
    const auto& items = v.items();
    Status status;
    std::size_t next = 0;
    std::apply(
        [&](const auto&... f) {
          (([&] {
             if (!status || !detail::readable(f)) return;
             const std::size_t i = next++;
             if (i < items.size()) {
               status = detail::read_field(r, f, items[i], out);
             } else if (!(f.flags & kDefault)) {
               status = util::err(r.invalid_length(v, items.size(),
                                                   "struct " + std::string(desc.name) + " with " +
                                                       std::to_string(readable_count()) + " elements"));
             }
           }()),
           ...);
        },
        desc.fields);
    if (!status) return status;
    if (items.size() > readable_count()) return util::err(r.too_long(v, readable_count()));
    return {};
  }
};

}  // namespace kestrun_broadcaster_core::json
