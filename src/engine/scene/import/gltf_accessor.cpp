/*
 * Turns glTF accessors into flat arrays of floats or 32-bit integers. A read first resolves the
 * accessor into a layout of checked pointers, strides and counts, then allocates a zeroed array,
 * then walks the base elements and the sparse substitutions over it, converting component by
 * component. Byte ranges are settled in the layout step, so the walk is plain pointer arithmetic;
 * the sparse index values are tested during the walk itself. The caller's outputs are written only
 * after the whole walk has succeeded.
 */
#include "engine/scene/import/gltf_accessor.h"

#include <tiny_gltf.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace {

using u128 = unsigned __int128;

// Lets a check report and leave in one statement; a null `error` drops the text. The text arrives
// by value, so a message that quotes the old `*error` is complete before it replaces it.
bool fail(std::string* error, std::string text) {
  if (error) {
    *error = std::move(text);
  }
  return false;
}

// A checked accessor: where each element starts and how to read it.
struct AccessorLayout {
  // The pointers in a layout lead into the model's own buffers, so the model must stay alive and
  // unchanged while the layout is used.
  const uint8_t* data = nullptr;  // first element; null: zero-filled
  // Bytes from the start of one element to the next; stays 0 without a buffer view, where the base
  // walk is skipped.
  uint64_t stride = 0;
  uint64_t count = 0;
  uint32_t components = 0;
  uint32_t component_size = 0;
  int component_type = 0;
  bool normalized = false;
  // Sparse substitution, already checked.
  uint64_t sparse_count = 0;
  // Packed without gaps. Their byte range is checked with the layout, their values only in
  // for_each_element.
  const uint8_t* sparse_indices = nullptr;
  uint32_t sparse_index_size = 0;
  const uint8_t* sparse_values = nullptr;  // packed elements
};

bool is_unsigned_index_type(int component_type) {
  return component_type == TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE ||
         component_type == TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT ||
         component_type == TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT;
}

// `size` must be 1, 2 or 4, since anything else falls into the four-byte read; callers establish
// this with is_unsigned_index_type. The bytes are copied because a file offset need not be aligned
// for the wider types.
uint32_t read_unsigned(const uint8_t* p, uint32_t size) {
  switch (size) {
    case 1:
      return p[0];
    case 2: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    default: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
  }
}

// Checks a buffer view against its buffer.
bool view_range(const tinygltf::Model& model, int view_index, const uint8_t** data, uint64_t* length,
                uint64_t* stride, std::string* error) {
  if (view_index < 0 || static_cast<std::size_t>(view_index) >= model.bufferViews.size()) {
    return fail(error, fmt::format("buffer view {0} of {1}", view_index, model.bufferViews.size()));
  }
  const tinygltf::BufferView& view = model.bufferViews[view_index];
  if (view.buffer < 0 || static_cast<std::size_t>(view.buffer) >= model.buffers.size()) {
    return fail(error, fmt::format("buffer view {0} names buffer {1} of {2}", view_index, view.buffer,
                                   model.buffers.size()));
  }
  const tinygltf::Buffer& buffer = model.buffers[view.buffer];
  // Offset and length come from the file, so they are added in 128 bits: a 64-bit sum could wrap
  // to a small number and pass.
  if (static_cast<u128>(view.byteOffset) + view.byteLength > buffer.data.size()) {
    return fail(error, fmt::format("buffer view {0} (offset {1}, {2} bytes) reaches past its buffer {3} of {4} bytes",
                                   view_index, view.byteOffset, view.byteLength, view.buffer, buffer.data.size()));
  }
  *data = buffer.data.data() + view.byteOffset;
  *length = view.byteLength;
  // Callers that read packed or encoded bytes pass null here, as a stride means nothing to them.
  if (stride) {
    *stride = view.byteStride;
  }
  return true;
}

// Resolves and checks an accessor in a local layout, copied out only at the end, so a refusal
// leaves `*out` alone. The types are checked first because the element size they give feeds every
// later range check.
bool accessor_layout(const tinygltf::Model& model, int index, AccessorLayout* out, std::string* error) {
  if (index < 0 || static_cast<std::size_t>(index) >= model.accessors.size()) {
    return fail(error, fmt::format("accessor {0} of {1}", index, model.accessors.size()));
  }
  const tinygltf::Accessor& accessor = model.accessors[index];
  AccessorLayout layout;
  layout.components = gltf_type_components(accessor.type);
  layout.component_size = gltf_component_size(accessor.componentType);
  layout.component_type = accessor.componentType;
  layout.normalized = accessor.normalized;
  layout.count = accessor.count;
  if (layout.components == 0 || layout.component_size == 0) {
    return fail(error, fmt::format("accessor {0} has type {1} and component type {2}", index, accessor.type,
                                   accessor.componentType));
  }
  // Only 8- and 16-bit integers are scaled by component_as_float, so a normalized flag on a
  // four-byte type is refused here.
  if (layout.normalized && (layout.component_size == 4)) {
    return fail(error, fmt::format("accessor {0} is normalized with 32-bit components", index));
  }
  // glTF starts each matrix column on a four-byte boundary, so a MAT3 of bytes has padding inside
  // its elements, which the gapless component reads would take for values.
  if (layout.components > 4 && layout.component_size < 4) {
    return fail(error, fmt::format("accessor {0} is a matrix of {1}-byte components", index, layout.component_size));
  }
  // Must come before the range check, where count - 1 would wrap around for zero.
  if (layout.count == 0) {
    return fail(error, fmt::format("accessor {0} has no elements", index));
  }
  const uint64_t element_size = static_cast<uint64_t>(layout.components) * layout.component_size;
  if (accessor.bufferView >= 0) {
    const uint8_t* view_data = nullptr;
    uint64_t view_length = 0;
    uint64_t view_stride = 0;
    if (!view_range(model, accessor.bufferView, &view_data, &view_length, &view_stride, error)) {
      return fail(error, fmt::format("accessor {0}: {1}", index, error ? *error : std::string()));
    }
    // A view stride of 0 means packed elements: a VEC3 of floats then steps by 3 x 4 = 12 bytes.
    layout.stride = view_stride == 0 ? element_size : view_stride;
    if (layout.stride < element_size) {
      return fail(error, fmt::format("accessor {0}: stride {1} is smaller than its {2}-byte elements", index,
                                     layout.stride, element_size));
    }
    // The last element needs only its own bytes, not a full stride. Three float VEC3s at offset 4
    // with stride 16 end at 4 + 16 x 2 + 12 = 48, not 52. The 128-bit product keeps a huge count
    // from wrapping.
    const u128 end = static_cast<u128>(accessor.byteOffset) +
                     static_cast<u128>(layout.stride) * (layout.count - 1) + element_size;
    if (end > view_length) {
      return fail(error, fmt::format("accessor {0} ({1} elements from offset {2}, stride {3}) reaches past its "
                                     "buffer view {4} of {5} bytes",
                                     index, layout.count, accessor.byteOffset, layout.stride, accessor.bufferView,
                                     view_length));
    }
    layout.data = view_data + accessor.byteOffset;
  } else if (accessor.bufferView != -1) {
    // Only -1 stands for an absent buffer view; other negative indices are refused.
    return fail(error, fmt::format("accessor {0} names buffer view {1}", index, accessor.bufferView));
  } else if (layout.count > kGltfMaxUnbackedElements) {
    // Tested before the sparse part, so the cap also holds for a sparse accessor without a base
    // view. Exactly 65536 elements still pass.
    return fail(error, fmt::format("accessor {0} has {1} elements and no buffer view (at most {2} zero-filled "
                                   "elements are accepted)",
                                   index, layout.count, kGltfMaxUnbackedElements));
  }

  if (accessor.sparse.isSparse) {
    const auto& sparse = accessor.sparse;
    // The sign is tested before the cast, which would turn a negative count into a huge one.
    if (sparse.count <= 0 || static_cast<uint64_t>(sparse.count) > layout.count) {
      return fail(error, fmt::format("accessor {0}: sparse count {1} for {2} elements", index, sparse.count,
                                     layout.count));
    }
    layout.sparse_count = static_cast<uint64_t>(sparse.count);
    if (!is_unsigned_index_type(sparse.indices.componentType)) {
      return fail(error, fmt::format("accessor {0}: sparse indices of component type {1}", index,
                                     sparse.indices.componentType));
    }
    // The type test above leaves 1, 2 or 4 here, the sizes read_unsigned handles.
    layout.sparse_index_size = gltf_component_size(sparse.indices.componentType);
    const uint8_t* indices_data = nullptr;
    uint64_t indices_length = 0;
    if (!view_range(model, sparse.indices.bufferView, &indices_data, &indices_length, nullptr, error)) {
      return fail(error, fmt::format("accessor {0} sparse indices: {1}", index, error ? *error : std::string()));
    }
    // A negative offset has to be caught on its own: cast to unsigned, -4 plus 8 bytes of indices
    // would wrap to 4 and pass.
    if (sparse.indices.byteOffset < 0 ||
        static_cast<u128>(sparse.indices.byteOffset) + static_cast<u128>(layout.sparse_count) * layout.sparse_index_size >
            indices_length) {
      return fail(error, fmt::format("accessor {0}: sparse indices reach past their buffer view", index));
    }
    layout.sparse_indices = indices_data + sparse.indices.byteOffset;
    const uint8_t* values_data = nullptr;
    uint64_t values_length = 0;
    if (!view_range(model, sparse.values.bufferView, &values_data, &values_length, nullptr, error)) {
      return fail(error, fmt::format("accessor {0} sparse values: {1}", index, error ? *error : std::string()));
    }
    // The substituted values have the accessor's own component and element type, so the same
    // element size measures them.
    if (sparse.values.byteOffset < 0 ||
        static_cast<u128>(sparse.values.byteOffset) + static_cast<u128>(layout.sparse_count) * element_size >
            values_length) {
      return fail(error, fmt::format("accessor {0}: sparse values reach past their buffer view", index));
    }
    layout.sparse_values = values_data + sparse.values.byteOffset;
  }
  *out = layout;
  return true;
}

// Reads one component, copying the wider types out because `p` may be unaligned. The caller
// guarantees that the component's bytes are there.
float component_as_float(const uint8_t* p, int component_type, bool normalized) {
  switch (component_type) {
    case TINYGLTF_COMPONENT_TYPE_BYTE: {
      const auto v = static_cast<int8_t>(p[0]);
      // The signed range is lopsided: -128 / 127 is about -1.008, so the clamp makes -128 and -127
      // both give -1.
      return normalized ? std::max(static_cast<float>(v) / 127.0f, -1.0f) : static_cast<float>(v);
    }
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE:
      return normalized ? static_cast<float>(p[0]) / 255.0f : static_cast<float>(p[0]);
    case TINYGLTF_COMPONENT_TYPE_SHORT: {
      int16_t v;
      std::memcpy(&v, p, 2);
      return normalized ? std::max(static_cast<float>(v) / 32767.0f, -1.0f) : static_cast<float>(v);
    }
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return normalized ? static_cast<float>(v) / 65535.0f : static_cast<float>(v);
    }
    case TINYGLTF_COMPONENT_TYPE_INT: {
      int32_t v;
      std::memcpy(&v, p, 4);
      // A float holds whole numbers exactly only up to 2^24, so larger values may be rounded:
      // 16777217 becomes 16777216.
      return static_cast<float>(v);
    }
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return static_cast<float>(v);
    }
    case TINYGLTF_COMPONENT_TYPE_FLOAT: {
      float v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case TINYGLTF_COMPONENT_TYPE_DOUBLE: {
      double v;
      std::memcpy(&v, p, 8);
      return static_cast<float>(v);
    }
    default:
      // Not reached from the reads here, since accessor_layout refuses types of unknown size.
      return 0.0f;
  }
}

// Walks the elements (base data, then the sparse substitutions) and hands each
// element's bytes to `write(element_index, bytes)`.
template <class Write>
bool for_each_element(const AccessorLayout& layout, int index, std::string* error, Write write) {
  // Without base data nothing is written, and the zeros the caller filled in stand.
  if (layout.data) {
    for (uint64_t e = 0; e < layout.count; ++e) {
      write(e, layout.data + e * layout.stride);
    }
  }
  const uint64_t element_size = static_cast<uint64_t>(layout.components) * layout.component_size;
  // Runs after the base pass so that substitutions overwrite base elements; if an index repeats,
  // the later value wins. Values are packed, so they advance by the element size and not by the
  // layout's stride.
  for (uint64_t s = 0; s < layout.sparse_count; ++s) {
    const uint32_t target = read_unsigned(layout.sparse_indices + s * layout.sparse_index_size,
                                          layout.sparse_index_size);
    // Guards the caller's array, which `write` indexes without a check. A failure can come after
    // some elements were written, which is why both readers fill a local array.
    if (target >= layout.count) {
      return fail(error, fmt::format("accessor {0}: sparse index {1} is past its {2} elements", index, target,
                                     layout.count));
    }
    write(target, layout.sparse_values + s * element_size);
  }
  return true;
}

}  // namespace

uint32_t gltf_type_components(int type) {
  switch (type) {
    case TINYGLTF_TYPE_SCALAR:
      return 1;
    case TINYGLTF_TYPE_VEC2:
      return 2;
    case TINYGLTF_TYPE_VEC3:
      return 3;
    case TINYGLTF_TYPE_VEC4:
    case TINYGLTF_TYPE_MAT2:
      return 4;
    case TINYGLTF_TYPE_MAT3:
      return 9;
    case TINYGLTF_TYPE_MAT4:
      return 16;
    default:
      // accessor_layout refuses on this zero, so no element of size zero reaches its range checks.
      return 0;
  }
}

uint32_t gltf_component_size(int component_type) {
  switch (component_type) {
    case TINYGLTF_COMPONENT_TYPE_BYTE:
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE:
      return 1;
    case TINYGLTF_COMPONENT_TYPE_SHORT:
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT:
      return 2;
    case TINYGLTF_COMPONENT_TYPE_INT:
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT:
    case TINYGLTF_COMPONENT_TYPE_FLOAT:
      return 4;
    case TINYGLTF_COMPONENT_TYPE_DOUBLE:
      return 8;
    default:
      return 0;
  }
}

// `out` must not be null, while `components` and `error` may be. On failure neither `*out` nor
// `*components` is changed.
bool gltf_read_floats(const tinygltf::Model& model, int accessor, std::vector<float>* out, uint32_t* components,
                      std::string* error) {
  AccessorLayout layout;
  if (!accessor_layout(model, accessor, &layout, error)) {
    return false;
  }
  const uint32_t n = layout.components;
  // Allocated only after the layout checks, when the count is bounded by the view's bytes or by
  // the cap. The zeros are part of the result: five unbacked scalars with a sparse 7 at index 2
  // read as 0, 0, 7, 0, 0.
  std::vector<float> values(static_cast<std::size_t>(layout.count) * n, 0.0f);
  const bool ok = for_each_element(layout, accessor, error, [&](uint64_t e, const uint8_t* bytes) {
    // Output is packed whatever the source stride: element 2 of a VEC3 starts at value 6.
    float* dst = values.data() + e * n;
    for (uint32_t c = 0; c < n; ++c) {
      dst[c] = component_as_float(bytes + c * layout.component_size, layout.component_type, layout.normalized);
    }
  });
  if (!ok) {
    return false;
  }
  *out = std::move(values);
  if (components) {
    *components = n;
  }
  return true;
}

// Follows the same steps as gltf_read_floats but widens the integers unchanged, so indices above
// 2^24 keep their exact value.
bool gltf_read_uints(const tinygltf::Model& model, int accessor, std::vector<uint32_t>* out,
                     uint32_t* components, std::string* error) {
  AccessorLayout layout;
  if (!accessor_layout(model, accessor, &layout, error)) {
    return false;
  }
  // Also ensures that the component size handed to read_unsigned is 1, 2 or 4. The element type is
  // not restricted, so a VEC4 of joints gives four values per element.
  if (!is_unsigned_index_type(layout.component_type) || layout.normalized) {
    return fail(error, fmt::format("accessor {0} has component type {1}{2}, not unsigned integers", accessor,
                                   layout.component_type, layout.normalized ? " (normalized)" : ""));
  }
  const uint32_t n = layout.components;
  std::vector<uint32_t> values(static_cast<std::size_t>(layout.count) * n, 0u);
  const bool ok = for_each_element(layout, accessor, error, [&](uint64_t e, const uint8_t* bytes) {
    uint32_t* dst = values.data() + e * n;
    for (uint32_t c = 0; c < n; ++c) {
      dst[c] = read_unsigned(bytes + c * layout.component_size, layout.component_size);
    }
  });
  if (!ok) {
    return false;
  }
  *out = std::move(values);
  if (components) {
    *components = n;
  }
  return true;
}

// Runs the layout checks of the real reads, so 100 VEC3 elements answer 300, the length of the
// array a read would allocate. A read can still fail after a nonzero answer, because sparse index
// values and the unsigned type rule are not tested here.
uint64_t gltf_accessor_read_values(const tinygltf::Model& model, int accessor) {
  AccessorLayout layout;
  if (!accessor_layout(model, accessor, &layout, nullptr)) {
    return 0;
  }
  return layout.count * layout.components;
}

// Gives the count as the file states it, checking only the accessor index; a nonzero result does
// not mean that the accessor can be read.
uint64_t gltf_accessor_count(const tinygltf::Model& model, int accessor) {
  if (accessor < 0 || static_cast<std::size_t>(accessor) >= model.accessors.size()) {
    return 0;
  }
  return model.accessors[accessor].count;
}

// Nothing is copied: `*data` points into the model's buffer and is valid only as long as that
// buffer is. Both outputs must be non-null and are set only on success.
bool gltf_buffer_view_bytes(const tinygltf::Model& model, int buffer_view, const uint8_t** data,
                            std::size_t* size, std::string* error) {
  const uint8_t* bytes = nullptr;
  uint64_t length = 0;
  if (!view_range(model, buffer_view, &bytes, &length, nullptr, error)) {
    return false;
  }
  *data = bytes;
  *size = static_cast<std::size_t>(length);
  return true;
}
