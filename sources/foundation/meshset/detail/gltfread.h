// Reading binary glTF files with tinygltf: file-system callbacks that open
// nothing (a model naming another file, a buffer or image URI, fails to
// load, so only self-contained GLB files are read), and index values by
// their component type. Any thread.
#pragma once

#include <tiny_gltf.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace MeshImport {

inline tinygltf::FsCallbacks SelfContainedGltfCallbacks() {
  tinygltf::FsCallbacks callbacks{};
  callbacks.FileExists = [](const std::string&, void*) { return false; };
  callbacks.ExpandFilePath = [](const std::string& path, void*) { return path; };
  callbacks.ReadWholeFile = [](std::vector<unsigned char>*, std::string* err, const std::string& path, void*) {
    if (err) *err += "the model names another file (" + path + "); only self-contained GLB files are read\n";
    return false;
  };
  callbacks.WriteWholeFile = [](std::string* err, const std::string&, const std::vector<unsigned char>&, void*) {
    if (err) *err += "writing is not allowed\n";
    return false;
  };
  callbacks.user_data = nullptr;
  return callbacks;
}

// The index at `at`: an unsigned byte, short or (any other type) int.
inline uint32_t GltfIndexAt(const unsigned char* at, int componentType) {
  switch (componentType) {
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE:
      return at[0];
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
      uint16_t value;
      std::memcpy(&value, at, 2);
      return value;
    }
    default: {
      uint32_t value;
      std::memcpy(&value, at, 4);
      return value;
    }
  }
}

}  // namespace MeshImport
