// Decompressing gzip answers.
#pragma once

#include "base/error.h"

#include <string>
#include <string_view>

namespace lumaquist::service {

/// Decompresses one or more concatenated gzip members. An empty input gives an empty output;
/// a corrupt or truncated stream, or bytes after the last member that start no new member,
/// are an error.
Expected<std::string> gunzip(std::string_view compressed);

} // namespace lumaquist::service
