/*
 * Turns a file reference found in a model into a path below the asset base path. Decoding is a
 * separate step that the resolver does not do, so a caller holding a URI decodes it first.
 */
#include "engine/scene/import/model_reference.h"

#include "system/data.h"

namespace {

unsigned char hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
  return 0;
}

}  // namespace

std::string model_uri_decode(std::string_view uri) {
  std::string result;
  result.reserve(uri.size());
  for (std::size_t i = 0; i < uri.size(); ++i) {
    if (uri[i] == '+') {
      result += ' ';
    } else if (uri[i] == '%' && uri.size() > i + 2) {
      // "%2F" gives 2 << 4 | 15 = 47, a '/'; a "%4" that ends the text is too short and is copied
      // as it stands.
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
  // Checked on its own: joined to the folder, a leading "/" would read as a part
  // separator and name a file inside.
  if (reference.empty() || reference.front() == '/') {
    return std::nullopt;
  }
  // Joining to an empty folder would put a '/' in front of the reference.
  if (folder.empty()) {
    return dataConfinedPath(reference);
  }
  std::string joined(folder);
  joined += '/';
  joined += reference;
  // Checked after joining, so "../b.png" from "models/car" can still resolve to "models/b.png".
  return dataConfinedPath(joined);
}
