// Reading JSON text in a test: a text that does not parse is a test failure, not a crash.
#pragma once

#include "json/reader.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace lumaquist::test {

/// `text` parsed; a failure of the running test, and null, when it is not one JSON value.
inline json::Value parsedJSON(std::string_view text) {
  Expected<json::Value> value = json::parse(text);
  if (!value) {
    ADD_FAILURE() << "not JSON (" << value.error().message() << "): " << text.substr(0, 200);
    return json::Value();
  }
  return std::move(*value);
}

} // namespace lumaquist::test
