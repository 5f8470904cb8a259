#pragma once
// Writing JSON: one interface, three outputs. The compact text form (no white
// space), the indented form of the files we keep, and the value form (a tree
// with sorted keys, 32-bit floats widened to 64-bit numbers) handed to the
// cloud link. Records write themselves once, against this interface.

#include "json/value.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun_broadcaster_core::json {

class Writer {
public:
  virtual ~Writer() = default;
  virtual void begin_object() = 0;
  virtual void key(std::string_view k) = 0;
  virtual void end_object() = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  virtual void null() = 0;
  virtual void boolean(bool b) = 0;
  virtual void int64(std::int64_t i) = 0;
  virtual void uint64(std::uint64_t u) = 0;
  // Non-finite floats are written as null.
  virtual void f32(float f) = 0;
  virtual void f64(double f) = 0;
  virtual void string(std::string_view s) = 0;
  // Writes a parsed or built tree as it is.
  void value(const Value& v);
};

class TextWriter final : public Writer {
public:
  enum class Style { Compact, Pretty };
  explicit TextWriter(Style style = Style::Compact) : style_(style) {}

  void begin_object() override;
  void key(std::string_view k) override;
  void end_object() override;
  void begin_array() override;
  void end_array() override;
  void null() override;
  void boolean(bool b) override;
  void int64(std::int64_t i) override;
  void uint64(std::uint64_t u) override;
  void f32(float f) override;
  void f64(double f) override;
  void string(std::string_view s) override;

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

private:
  void before_value();
  void open(char c);
  void close(char c);
  void newline_indent();

  struct Level {
    bool empty = true;
  };
  Style style_;
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

class TreeWriter final : public Writer {
public:
  void begin_object() override;
  void key(std::string_view k) override;
  void end_object() override;
  void begin_array() override;
  void end_array() override;
  void null() override;
  void boolean(bool b) override;
  void int64(std::int64_t i) override;
  void uint64(std::uint64_t u) override;
  void f32(float f) override;
  void f64(double f) override;
  void string(std::string_view s) override;

  nlohmann::json take();

private:
  void put(nlohmann::json v);
  std::vector<nlohmann::json> stack_;
  std::vector<std::string> keys_;
  nlohmann::json root_;
};

// Floats in the shortest form that reads back to the same value, always with a
// fraction or an exponent: -16 → "-16.0", 1e-7 → "1e-7", 1e20 → "1e20".
std::string format_f32(float f);
std::string format_f64(double f);

// A JSON string literal: quotes, backslashes and control characters escaped,
// everything else (non-ASCII included) written as it is.
void append_quoted(std::string& out, std::string_view s);

}  // namespace kestrun_broadcaster_core::json
