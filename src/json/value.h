// JSON values held in memory: the dynamic value and raw JSON text.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lumaquist::json {

/// A decoded JSON value whose shape no record fixes: null, boolean, number (a double), text,
/// list, or map from text to value. Members of a map are kept in byte order of their names and a
/// repeated name keeps its last value. Destruction and comparison are iterative, so values nested
/// 10,000 levels deep are safe.
class Value {
public:
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;
  enum class Kind { Null, Bool, Number, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : data_(b) {}
  Value(double d) : data_(d) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}
  Value(Value &&) noexcept = default;
  Value &operator=(Value &&) noexcept = default;
  Value(const Value &) = delete; // deep copies are never needed; moves only
  Value &operator=(const Value &) = delete;
  ~Value();

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool isNull() const { return kind() == Kind::Null; }
  bool asBool() const { return std::get<bool>(data_); }
  double asNumber() const { return std::get<double>(data_); }
  const std::string &asString() const { return std::get<std::string>(data_); }
  const Array &asArray() const { return std::get<Array>(data_); }
  Array &asArray() { return std::get<Array>(data_); }
  const Object &asObject() const { return std::get<Object>(data_); }
  Object &asObject() { return std::get<Object>(data_); }

  /// Structural equality; numbers compare as doubles (so 0 equals -0).
  friend bool operator==(const Value &a, const Value &b);

private:
  /// Moves every child into `into` and leaves this container empty.
  void takeChildren(std::vector<Value> &into);

  std::variant<std::monostate, bool, double, std::string, Array, Object> data_;
};

/// The text of the member `name` of `object`, when it is there and a string; else null.
const std::string *stringMember(const Value::Object &object, std::string_view name);

/// A JSON value kept as undecoded bytes. Empty when the member was absent; a JSON null is the
/// four characters null. Written in place, compacted.
struct RawJSON {
  std::string text;
};

} // namespace lumaquist::json
