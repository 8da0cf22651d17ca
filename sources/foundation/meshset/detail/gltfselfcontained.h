// File-system callbacks for tinygltf that open nothing: a model naming
// another file (a buffer or image URI) fails to load, so only self-contained
// GLB files are read. Any thread.
#pragma once

#include <tiny_gltf.h>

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

}  // namespace MeshImport
