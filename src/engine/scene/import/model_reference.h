// Files that model files refer to (glTF buffers and images, the material
// libraries of other model formats) are outside input: they are resolved
// relative to the model's folder and must stay inside the asset base path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// URI decoding of model references: "%" followed by at least two more characters
// becomes the byte those two characters give as a hexadecimal number (a
// character that is no hexadecimal digit counts as 0) and both are consumed;
// "+" becomes a blank; every other character is copied.
std::string model_uri_decode(std::string_view uri);

// The folder part of a path relative to the asset base path: everything before
// the last '/', or "" when there is none.
std::string model_folder_of(std::string_view path);

// Resolves `reference` (already URI-decoded) against `folder` (relative to the
// asset base path) and returns the normalised path relative to the asset base
// path. Refused (nothing returned): an empty reference, an absolute path, a
// reference with a backslash, a colon (schemes, drive letters) or a NUL, one
// whose ".." steps leave the asset base path, and one whose resolved location
// (links followed) lies outside it. The caller logs the refusal.
std::optional<std::string> model_reference_resolve(std::string_view folder, std::string_view reference);
