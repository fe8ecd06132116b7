#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "digest/sha256.hpp"

namespace velmora::web {

/// A file part of a multipart form as it went by: never held, only counted
/// and hashed, so a file up to the body limit costs no memory.
struct FilePart {
  std::string name;       // the form field's name
  std::string file_name;  // as the client sent it
  uint64_t bytes = 0;
  digest::Sha256Value sha256{};
};

using FileParts = std::vector<FilePart>;

}  // namespace velmora::web
