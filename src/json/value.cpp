#include "json/value.h"

#include <utility>

namespace lumaquist::json {

void Value::takeChildren(std::vector<Value> &into) {
  if (auto *array = std::get_if<Array>(&data_)) {
    for (Value &child : *array)
      into.push_back(std::move(child));
    array->clear();
  } else if (auto *object = std::get_if<Object>(&data_)) {
    for (auto &member : *object)
      into.push_back(std::move(member.second));
    object->clear();
  }
}

Value::~Value() {
  const Kind k = kind();
  if (k != Kind::Array && k != Kind::Object) return;
  // Children are detached onto a heap stack before they die, so each destructor call sees an
  // empty container and the call stack stays flat however deep the value is.
  std::vector<Value> pending;
  takeChildren(pending);
  while (!pending.empty()) {
    Value child = std::move(pending.back());
    pending.pop_back();
    child.takeChildren(pending);
  }
}

bool operator==(const Value &a, const Value &b) {
  std::vector<std::pair<const Value *, const Value *>> pending{{&a, &b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (x->kind() != y->kind()) return false;
    switch (x->kind()) {
    case Value::Kind::Null:
      break;
    case Value::Kind::Bool:
      if (x->asBool() != y->asBool()) return false;
      break;
    case Value::Kind::Number:
      if (x->asNumber() != y->asNumber()) return false;
      break;
    case Value::Kind::String:
      if (x->asString() != y->asString()) return false;
      break;
    case Value::Kind::Array: {
      const auto &xs = x->asArray(), &ys = y->asArray();
      if (xs.size() != ys.size()) return false;
      for (std::size_t i = 0; i < xs.size(); ++i)
        pending.emplace_back(&xs[i], &ys[i]);
      break;
    }
    case Value::Kind::Object: {
      const auto &xs = x->asObject(), &ys = y->asObject();
      if (xs.size() != ys.size()) return false;
      for (auto i = xs.begin(), j = ys.begin(); i != xs.end(); ++i, ++j) {
        if (i->first != j->first) return false;
        pending.emplace_back(&i->second, &j->second);
      }
      break;
    }
    }
  }
  return true;
}

const std::string *stringMember(const Value::Object &object, std::string_view name) {
  const auto it = object.find(name);
  return it != object.end() && it->second.kind() == Value::Kind::String ? &it->second.asString()
                                                                        : nullptr;
}

} // namespace lumaquist::json
