// QX::Shader: one linked GLSL program (vertex + fragment [+ geometry], or one
// compute stage) built from source files, with optional preprocessor defines
// injected after the "#version" line.
//
// After linking it caches the locations of the attribute and uniform names
// that drawers use on every draw, and a table of every active uniform by name.
// Copies name the same program. A program lives until Release (which its
// owner calls while the context that built it is current) or until that
// context goes; its stage objects go with it.
//
// OpenGL thread only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "qxframework/qxfilesystem/filehandle.h"

namespace QX {

class Shader {
 public:
  // The GL uniform type constants, so a reported type compares directly.
  enum QX_TYPE : uint32_t {
    QX_INT = 0x1404,
    QX_FLOAT = 0x1406,
    QX_FLOAT_VEC2 = 0x8B50,
    QX_FLOAT_VEC3 = 0x8B51,
    QX_FLOAT_VEC4 = 0x8B52,
    QX_FLOAT_MAT3 = 0x8B5B,
    QX_FLOAT_MAT4 = 0x8B5C,
    QX_SAMPLER_2D = 0x8B5E,
    QX_SAMPLER_3D = 0x8B5F,
  };

  // location -1: the program has no such input. type is whatever GL reports.
  struct UniformInfo {
    int32_t location = -1;
    uint32_t type = 0;
    int32_t size = 0;
  };

  // Vertex inputs looked up after linking, in this order.
  enum Attribute {
    A_POS,
    A_NORMAL,
    A_COLOR,
    A_TANGENT,
    A_BINORMAL,
    A_ALPHA,
    A_UV,
    A_UV2,
    A_WEIGHT,
    ATTRIBUTE_COUNT
  };
  // Uniforms looked up after linking, in this order.
  enum Slot {
    U_W,
    U_WV,
    U_P,
    U_WVP,
    U_VP,
    U_IWVP,
    U_EYE_POSITION,
    U_TIME,
    U_COLOR,
    U_RIMLIGHT,
    U_LOCAL_2D_TRANSFORM,
    U_TEXTURE_TRANSFORM,
    U_TEXTURE,
    U_TEXTURE2,
    U_LIGHTMAP,
    U_CUBEMAP,
    U_FOCUS,
    U_UV0,
    U_UVT,
    U_RAND,
    SLOT_COUNT
  };
  static const char* const kAttributeNames[ATTRIBUTE_COUNT];
  static const char* const kSlotNames[SLOT_COUNT];

  static constexpr uint32_t kNoProgram = 0xFFFFFFFFu;

  // The program last made current through Use; the host resets it to
  // kNoProgram at the end of every frame.
  static uint32_t s_currentProgram;

  Shader();
  Shader(const Shader& other);
  Shader& operator=(const Shader& other);
  ~Shader() = default;

  // Builds a graphics program. An empty or invalid geometry handle means no
  // geometry stage. Returns 0 when the program linked, 1 otherwise.
  int Load(const std::string& defines, const std::string& label, const FileHandle& vertex,
           const FileHandle& fragment, const FileHandle& geometry);
  // Builds a compute program; 0 when linked, 1 otherwise.
  int LoadCompute(const std::string& defines, const std::string& label, const FileHandle& compute);

  // The record of that name (arrays are listed under "name[0]"); location -1,
  // type 0, size 0 when the program has none.
  UniformInfo GetUniform(const std::string& name) const;
  unsigned int GetUniformCount() const { return static_cast<unsigned int>(m_index.size()); }

  // Name-ordered walk over the uniform table.
  void ResetUniformIterator();
  // The record under the cursor (name set to the shader's copy of its name),
  // then advances; null once the walk is over.
  const UniformInfo* NextUniform(const char*& name);

  // Makes the program current unless it already is. A program that did not
  // link cannot be current: 0 is used instead, so no GL error is raised.
  void Use() const;
  uint32_t GetProgram() const { return m_program; }
  // False until a Load or LoadCompute linked every stage.
  bool IsLinked() const { return m_linked; }
  // Deletes the program (the context that built it must be current) and
  // leaves the shader as a new one: no program, nothing linked. Copies made
  // before still name the deleted program.
  void Release();

  const UniformInfo& GetAttribute(Attribute attribute) const { return m_attributes[attribute]; }
  const UniformInfo& GetSlot(Slot slot) const { return m_slots[slot]; }
  const std::string& GetLabel() const { return m_label; }

  // The text handed to the compiler: defines parsed from the defines string and
  // placed after the source's version line, then "#line <count>". Exposed for
  // the compile listing and for tools that preview a variant's source.
  static std::string InjectDefines(const std::string& defines, const std::string& source);

 private:
  // Compiles one stage; returns the shader object or 0.
  static uint32_t CompileStage(uint32_t type, const std::string& defines, const std::string& source);
  // Links (unless a stage is missing), logs a failure and stores the program
  // name; true when linked.
  bool Link(uint32_t program, bool stagesComplete);
  void ReadUniforms();

  UniformInfo m_attributes[ATTRIBUTE_COUNT];
  UniformInfo m_slots[SLOT_COUNT];
  uint32_t m_program = kNoProgram;
  std::vector<UniformInfo> m_uniforms;
  std::map<std::string, size_t> m_index;
  std::map<std::string, size_t>::const_iterator m_cursor;
  std::string m_label;
  bool m_linked = false;
};

}  // namespace QX
