#include "engine/scene/import/model_reference.h"

#include <filesystem>
#include <vector>

#include "system/data.h"

namespace fs = std::filesystem;

namespace {

unsigned char hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
  return 0;
}

// Appends the parts of a relative path, applying "." and ".."; false when a ".."
// would step above the start.
bool push_parts(std::string_view path, std::vector<std::string_view>& parts) {
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const std::size_t slash = path.find('/', pos);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view part = path.substr(pos, end - pos);
    if (part == "..") {
      if (parts.empty()) {
        return false;
      }
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) {
      break;
    }
    pos = slash + 1;
  }
  return true;
}

bool plain_relative(std::string_view path) {
  return path.empty() || (path.front() != '/' && path.find('\\') == std::string_view::npos &&
                          path.find(':') == std::string_view::npos &&
                          path.find('\0') == std::string_view::npos);
}

}  // namespace

std::string model_uri_decode(std::string_view uri) {
  std::string result;
  result.reserve(uri.size());
  for (std::size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] == '+') {
      result += ' ';
    } else if (uri[i] == '%' && uri.size() > i + 2) {
      result += static_cast<char>((hex_value(uri[i + 1]) << 4) | hex_value(uri[i + 2]));
      i += 2;
    } else {
      result += uri[i];
    }
  }
  return result;
}

std::string model_folder_of(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::optional<std::string> model_reference_resolve(std::string_view folder, std::string_view reference) {
  if (reference.empty() || !plain_relative(reference) || !plain_relative(folder)) {
    return std::nullopt;
  }
  std::vector<std::string_view> parts;
  if (!push_parts(folder, parts) || !push_parts(reference, parts) || parts.empty()) {
    return std::nullopt;
  }
  std::string normalised;
  for (std::string_view part : parts) {
    if (!normalised.empty()) {
      normalised += '/';
    }
    normalised += part;
  }
  // Links may still lead out of the asset folder: compare the resolved locations.
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(fs::absolute(fs::path(dataGetPath("")), ec), ec);
  if (ec) {
    return std::nullopt;
  }
  const fs::path target = fs::weakly_canonical(fs::absolute(fs::path(dataGetPath(normalised)), ec), ec);
  if (ec || !dataPathWithin(base, target) || target == base) {
    return std::nullopt;
  }
  return normalised;
}
