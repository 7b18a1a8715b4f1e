// The program's own reads of glTF accessors. Every read is checked before a
// byte is touched: the accessor index, its component type and element type,
// its buffer view and buffer, its stride, its byte range inside the buffer
// view, the view's range inside the buffer, and for sparse accessors the index
// and value ranges and every sparse index against the element count. A failed
// check returns false with the reason; the caller logs it and refuses what it
// was reading.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tinygltf {
class Model;
}

// Accessors without a buffer view are zero-filled: no byte of the file backs
// their elements, so a few bytes of JSON could claim any count (167 bytes
// naming one such accessor of 2^24 positions cost 2 GB and 2 s to import).
// An accessor with a buffer view is checked against the bytes the view holds;
// one without is refused past this many elements, before anything is
// allocated.
inline constexpr uint64_t kGltfMaxUnbackedElements = 1u << 16;

// Most accessor values (elements times their components) the reads of one file
// may take together, across all its meshes, primitives, skins and animation
// channels: 256 MiB of 4-byte values, a four-million-vertex mesh with normals,
// texture coordinates and eight million triangles. The caps per accessor and per
// mesh do not bound a file, since one accessor may be read by any number of
// primitives: 266 bytes naming one unbacked accessor of 2^24 elements from
// several primitives took 9 GB (such an accessor is now refused on its own, but
// a few hundred primitives may still read one of kGltfMaxUnbackedElements, or
// one backed accessor). gltf_file.h checks the sum before anything is read.
inline constexpr uint64_t kGltfMaxFileAccessorValues = uint64_t{1} << 26;

// Values (count x components) a read of the accessor returns; 0 when its own
// checks refuse it (such reads allocate nothing).
uint64_t gltf_accessor_read_values(const tinygltf::Model& model, int accessor);

// Values per element of a glTF accessor type (SCALAR 1 ... MAT4 16); 0 when unknown.
uint32_t gltf_type_components(int type);
// Bytes of a glTF component type; 0 when unknown.
uint32_t gltf_component_size(int component_type);

// Reads an accessor as floats, `*components` values per element, tightly packed
// (count x components values). Every component type is read; normalized
// integers are scaled as glTF defines (unsigned: c / max; signed: max(c / max, -1)),
// other integers are converted as they are. Matrix types are read only with
// 4-byte components.
bool gltf_read_floats(const tinygltf::Model& model, int accessor, std::vector<float>* out, uint32_t* components,
                      std::string* error);

// Reads an accessor of unsigned integers (8, 16 or 32 bits, not normalized) as
// 32-bit values: indices and joints.
bool gltf_read_uints(const tinygltf::Model& model, int accessor, std::vector<uint32_t>* out,
                     uint32_t* components, std::string* error);

// The element count of a valid accessor index; 0 for an invalid one.
uint64_t gltf_accessor_count(const tinygltf::Model& model, int accessor);

// The encoded bytes a buffer view covers, after checking the view and its buffer.
bool gltf_buffer_view_bytes(const tinygltf::Model& model, int buffer_view, const uint8_t** data,
                            std::size_t* size, std::string* error);
