// SurfaceMesh::ImportFBX: FBX through assimp. Meshes are taken in their own
// coordinates (no node transforms); texture coordinates come from the first
// UV set; the diffuse image of each material is taken only when it is
// embedded in the file, and decoded in memory: names in the file are never
// used as paths.
#include <assimp/material.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <assimp/Importer.hpp>
#include <map>

#include "foundation/meshset/detail/meshimport.h"
#include "foundation/meshset/surfacemesh.h"
#include "foundation/voxels/raster.h"
#include "qxframework/qxassert.h"

// Turns an FBX file into one stored mesh in two passes: the first sizes the arrays and decides
// whether texturing is possible, the second joins the aiMeshes into a single vertex and index
// array and decodes material images on the way. Geometry goes to StoreImported before the images
// go to SaveMaterialImages, so trouble with an image costs only the texture, while a bad index or
// an unreadable file stops the import before anything is stored.
bool SurfaceMesh::ImportFBX(const std::string& path, ProjectIO::DBAccessor& db) {
  std::string bytes, why;
  if (!MeshImport::ReadWholeFile(path, bytes, why)) {
    LOG_WITH_POSITION(LOG_WARNING, "Error reading FBX file: %s (%s)", m_name.c_str(), why.c_str());
    return false;
  }
  Assimp::Importer importer;
  // Memory has no file extension, so the "fbx" hint names the format. The scene belongs to the
  // importer, which must outlive every use of it below.
  const aiScene* scene = importer.ReadFileFromMemory(
      bytes.data(), bytes.size(), aiProcess_Triangulate | aiProcess_ValidateDataStructure, "fbx");
  // Swapping with an empty string releases the buffer at once, which clear() need not do.
  std::string().swap(bytes);
  if (!scene || !scene->HasMeshes()) {
    LOG_WITH_POSITION(LOG_WARNING, "Error reading FBX file: %s (%s)", m_name.c_str(),
                      scene ? "it holds no mesh" : importer.GetErrorString());
    return false;
  }

  size_t vertexTotal = 0, indexTotal = 0;
  // The joined mesh has a single vertex layout, so one aiMesh without UVs makes the whole result
  // untextured.
  bool allHaveUVs = true;
  for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
    const aiMesh* mesh = scene->mMeshes[m];
    vertexTotal += mesh->mNumVertices;
    for (unsigned f = 0; f < mesh->mNumFaces; ++f)
      if (mesh->mFaces[f].mNumIndices == 3) indexTotal += 3;
    allHaveUVs = allHaveUVs && mesh->HasTextureCoords(0);
  }
  ImportedGeometry g;
  g.hasTexCoords = vertexTotal > 0 && allHaveUVs;
  if (g.hasTexCoords) {
    LogMessage(LOG_INFO, "Mesh materials found.");
    g.texCoords.resize(vertexTotal);
    g.materials.assign(vertexTotal, 0);
  }
  g.positions.resize(vertexTotal);
  g.indices.reserve(indexTotal);

  // A layer per material with an embedded diffuse image, in order of use.
  std::map<unsigned, int> layerOf;
  std::vector<Raster> images;
  // Vertices of the meshes already joined: after a mesh of 100 vertices, index 7 of the next
  // becomes 107.
  size_t base = 0;
  for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
    const aiMesh* mesh = scene->mMeshes[m];
    for (unsigned v = 0; v < mesh->mNumVertices; ++v)
      g.positions[base + v] = glm::vec3(mesh->mVertices[v].x, mesh->mVertices[v].y, mesh->mVertices[v].z);
    for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
      const aiFace& face = mesh->mFaces[f];
      if (face.mNumIndices != 3) continue;  // points and lines
      for (unsigned k = 0; k < 3; ++k) {
        // Must be tested before base is added: index 100 in a first mesh of 100 vertices would
        // otherwise silently point at vertex 0 of the second.
        if (face.mIndices[k] >= mesh->mNumVertices) {
          LOG_WITH_POSITION(LOG_WARNING, "Error reading FBX file: %s (an index is past the vertices)",
                            m_name.c_str());
          return false;
        }
        g.indices.push_back(static_cast<uint32_t>(base + face.mIndices[k]));
      }
    }
    if (g.hasTexCoords) {
      for (unsigned v = 0; v < mesh->mNumVertices; ++v)
        g.texCoords[base + v] = glm::vec2(mesh->mTextureCoords[0][v].x, mesh->mTextureCoords[0][v].y);
      // Meshes sharing a material reuse its layer, so its image is decoded once.
      const auto known = layerOf.find(mesh->mMaterialIndex);
      int layer = known != layerOf.end() ? known->second : -1;
      if (known == layerOf.end()) {
        aiString texturePath;
        const aiMaterial* material =
            mesh->mMaterialIndex < scene->mNumMaterials ? scene->mMaterials[mesh->mMaterialIndex] : nullptr;
        // In assimp, a height of 0 marks a compressed image whose mWidth is its size in bytes; raw
        // texels, with a non-zero height, are turned down.
        const aiTexture* texture = nullptr;
        if (material && material->GetTexture(aiTextureType_DIFFUSE, 0, &texturePath) == aiReturn_SUCCESS)
          texture = scene->GetEmbeddedTexture(texturePath.C_Str());
        Raster image;
        if (!texture) {
          LogMessage(LOG_INFO, "Texture image not embedded; Importing without textures.");
        } else if (texture->mHeight != 0 ||
                   !MeshImport::DecodeImage(reinterpret_cast<const unsigned char*>(texture->pcData),
                                            texture->mWidth, image)) {
          LogMessage(LOG_INFO, "Texture image corrupted (%u, %d); Importing without textures.", m, 0);
        } else if (images.size() > MeshImport::kMaxMaterialLayer) {
          LogMessage(LOG_INFO, "More than %d material images; Importing without textures.",
                     MeshImport::kMaxMaterialLayer + 1);
        } else {
          layer = static_cast<int>(images.size());
          images.push_back(image);
          LogMessage(LOG_INFO, "Texture image %d decoded", layer + 1);
        }
        layerOf[mesh->mMaterialIndex] = layer;
      }
      // Later meshes then skip this block, but their positions and indices are still joined.
      if (layer < 0) {
        // Without its image the mesh cannot be drawn textured: no mesh is.
        g.hasTexCoords = false;
        g.texCoords.clear();
        g.materials.clear();
      } else {
        std::fill_n(g.materials.begin() + static_cast<std::ptrdiff_t>(base), mesh->mNumVertices,
                    MeshImport::MaterialLayer(layer));
      }
    }
    base += mesh->mNumVertices;
  }
  // Read beforehand because StoreImported takes g by non-const reference and frees its arrays.
  const bool textured = g.hasTexCoords;
  if (!StoreImported(db, g)) return false;
  if (!textured) {
    LogMessage(LOG_INFO, "Image files not found, aborting");
    return true;
  }
  Raster stack;
  // The geometry is already stored here, so a failed stack is logged and the import still
  // succeeds.
  if (!MeshImport::MakeMaterialStack(images, stack, why)) {
    LOG_WITH_POSITION(LOG_WARNING, "Material images of %s not stored: %s", m_name.c_str(), why.c_str());
    return true;
  }
  SaveMaterialImages(stack, db);
  return true;
}
