/*
 * Turns shader source into a linked GL program and a table of its uniforms. Load and LoadCompute
 * put the defines behind the version header, compile the stages, link them and then read the
 * uniforms, because locations exist only after a successful link; they return 0 on success and 1
 * on failure. The program id is kept even when linking fails, so that Release can delete it, while
 * Use then binds program 0. The shaders share one record of the current program, which lets Use
 * skip repeated binds.
 */
#include "qxframework/qxshader/qxshader.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <utility>

#include "qxframework/qxassert.h"

namespace QX {

// The order is part of the interface: Load stores the location of entry i in m_attributes[i], so
// the names must stay in step with the attribute enumeration.
const char* const Shader::kAttributeNames[ATTRIBUTE_COUNT] = {
    "a_pos", "a_normal", "a_color", "a_tangent", "a_binormal", "a_alpha", "a_uv", "a_uv2", "a_weight"};

// Entry i fills m_slots[i] in ReadUniforms, so a new name needs its slot number at the same
// position.
const char* const Shader::kSlotNames[SLOT_COUNT] = {"u_W",
                                                    "u_WV",
                                                    "u_P",
                                                    "u_WVP",
                                                    "u_VP",
                                                    "u_IWVP",
                                                    "u_eyePosition",
                                                    "u_time",
                                                    "u_color",
                                                    "u_rimlight",
                                                    "u_local2dTransform",
                                                    "u_textureTransform",
                                                    "u_texture",
                                                    "u_texture2",
                                                    "u_lightmap",
                                                    "u_cubemap",
                                                    "u_focus",
                                                    "u_uv0",
                                                    "u_uvt",
                                                    "u_rand"};

// Mirrors the GL binding as far as Use and Release know it. A direct glUseProgram elsewhere would
// leave it stale, and Use could then skip a bind that is needed.
uint32_t Shader::s_currentProgram = Shader::kNoProgram;

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}
// Digits are left out, so a define's name consists of letters and underscores; IsValueChar adds
// the digits for values.
bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsValueChar(char c) {
  return IsNameChar(c) || IsDigit(c);
}

using DefineList = std::vector<std::pair<std::string, std::string>>;

// "NAME[ =VALUE]" items separated by ";". The list ends at the first character
// after an item that is not ";"; an item that does not start with a name
// character drops the whole list.
DefineList ParseDefines(const std::string& text) {
  DefineList items;
  size_t i = 0;
  const size_t n = text.size();
  while (true) {
    while (i < n && IsBlank(text[i])) ++i;
    // Empty text and a trailing ";" both end here, keeping the items read so far.
    if (i == n) break;
    if (!IsNameChar(text[i])) return {};
    const size_t nameStart = i;
    while (i < n && IsNameChar(text[i])) ++i;
    std::string name = text.substr(nameStart, i - nameStart);
    while (i < n && IsBlank(text[i])) ++i;
    // Stays empty for an item without "=": "FOG; MODE = 2" gives FOG with an empty value and MODE
    // with "2".
    std::string value;
    if (i < n && text[i] == '=') {
      ++i;
      while (i < n && IsBlank(text[i])) ++i;
      const size_t valueStart = i;
      while (i < n && IsValueChar(text[i])) ++i;
      value = text.substr(valueStart, i - valueStart);
    }
    items.emplace_back(std::move(name), std::move(value));
    if (i < n && text[i] == ';') {
      ++i;
      continue;
    }
    break;
  }
  return items;
}

// Length of the header: leading blank lines and comments, then the
// "#version N [profile]" line with its line end. 0 when there is none.
size_t FindVersionHeader(const std::string& s) {
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '/') {
      while (i < n && s[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      const size_t end = s.find("*/", i + 2);
      // An unclosed comment hides whatever follows it, so no header is reported.
      if (end == std::string::npos) return 0;
      i = end + 2;
    } else {
      break;
    }
  }
  if (i >= n || s[i] != '#') return 0;
  ++i;
  while (i < n && IsBlank(s[i])) ++i;
  // compare shortens the range at the end of the text, so a source that stops early simply does
  // not match.
  if (s.compare(i, 7, "version") != 0) return 0;
  i += 7;
  if (i >= n || !IsBlank(s[i])) return 0;
  while (i < n && IsBlank(s[i])) ++i;
  if (i >= n || !IsDigit(s[i])) return 0;
  while (i < n && IsDigit(s[i])) ++i;
  while (i < n && IsBlank(s[i])) ++i;
  while (i < n && IsValueChar(s[i])) ++i;
  // Trailing blanks after the profile stay on the version line.
  while (i < n && IsBlank(s[i])) ++i;
  // Takes "\r\n" as well as "\n", so the inserted lines start on a line of their own with either
  // line end.
  if (i < n && s[i] == '\r') ++i;
  if (i < n && s[i] == '\n') ++i;
  return i;
}

// Index of the first line of the body in the final text (lines split at '\n').
int CountLines(const std::string& text, size_t end) {
  int lines = 0;
  for (size_t i = 0; i < end; ++i) lines += text[i] == '\n';
  return lines;
}

// The text handed to GL, together with what PrintListing needs to number its lines.
struct PreparedSource {
  std::string text;
  int firstBodyLine = 0;  // 0-based line of the final text that is listed as 1
};

// GLSL wants #version ahead of everything but blanks and comments, so the defines go after the
// header, or at the very start when there is none. Without usable defines the source passes
// through unchanged and its listing starts at 1.
PreparedSource Prepare(const std::string& defines, const std::string& source) {
  const DefineList items = ParseDefines(defines);
  if (items.empty()) return {source, 0};
  const size_t headerLength = FindVersionHeader(source);
  std::string text = source.substr(0, headerLength);
  // A version line at the very end of the file has no line end of its own.
  if (!text.empty() && text.back() != '\n') text += '\n';
  for (const auto& [name, value] : items) {
    text += "#define ";
    text += name;
    if (!value.empty()) {
      text += ' ';
      text += value;
    }
    text += '\n';
  }
  text += "#line " + std::to_string(items.size()) + "\n";
  PreparedSource prepared;
  // Counted before the body is appended. A one-line header, two defines and the #line directive
  // make 4, so the body starts at index 4 of the final text.
  prepared.firstBodyLine = CountLines(text, text.size());
  prepared.text = std::move(text) + source.substr(headerLength);
  return prepared;
}

void PrintListing(const PreparedSource& source) {
  const std::string& text = source.text;
  size_t start = 0;
  int line = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a line end is still printed; start then passes the size and the loop
    // ends.
    if (end == std::string::npos) end = text.size();
    // Lines ahead of the body get numbers of 0 and below: with firstBodyLine 4, index 0 prints as
    // -3, index 3 as 0 and index 4 as 1.
    std::printf("%3d:\t%s\n", line - source.firstBodyLine + 1, text.substr(start, end - start).c_str());
    start = end + 1;
    ++line;
  }
}

std::string ReadSource(const FileHandle& file, const char* stage, const std::string& label) {
  if (!file.Valid()) {
    // Compiling the empty text then fails and is reported like any broken stage.
    LOG_WITH_POSITION(LOG_ERROR, "Can not read the %s shader of program '%s'", stage, label.c_str());
    return {};
  }
  return file.ReadAll();
}

}  // namespace

// With the cursor at the end of an empty index, NextUniform returns null until uniforms have been
// read.
Shader::Shader() : m_cursor(m_index.end()) {}

Shader::Shader(const Shader& other)
    : m_program(other.m_program),
      m_uniforms(other.m_uniforms),
      m_index(other.m_index),
      m_cursor(m_index.end()),
      m_label(other.m_label),
      m_linked(other.m_linked) {
  std::copy(std::begin(other.m_attributes), std::end(other.m_attributes), m_attributes);
  std::copy(std::begin(other.m_slots), std::end(other.m_slots), m_slots);
  // The cursor must point into this shader's own index.
  if (other.m_cursor != other.m_index.end()) m_cursor = m_index.find(other.m_cursor->first);
}

// Works from a full copy, so the source stays untouched while the copy's containers are moved out.
// Both shaders then hold the same program id; no new GL program is made.
Shader& Shader::operator=(const Shader& other) {
  if (this != &other) {
    Shader copy(other);
    std::copy(std::begin(copy.m_attributes), std::end(copy.m_attributes), m_attributes);
    std::copy(std::begin(copy.m_slots), std::end(copy.m_slots), m_slots);
    m_program = copy.m_program;
    m_uniforms = std::move(copy.m_uniforms);
    // The cursor's place is remembered by name, because the index it points into is about to be
    // replaced. The end position has no name and needs its own flag.
    const bool atEnd = copy.m_cursor == copy.m_index.end();
    const std::string cursorName = atEnd ? std::string() : copy.m_cursor->first;
    m_index = std::move(copy.m_index);
    m_cursor = atEnd ? m_index.end() : m_index.find(cursorName);
    m_label = std::move(copy.m_label);
    m_linked = copy.m_linked;
  }
  return *this;
}

std::string Shader::InjectDefines(const std::string& defines, const std::string& source) {
  return Prepare(defines, source).text;
}

// Returns the shader object, or 0 when it could not be created or did not compile; a failed object
// is deleted here, so the caller has nothing to clean up. A log that comes with a successful
// compile is printed as a warning, with the same listing.
uint32_t Shader::CompileStage(uint32_t type, const std::string& defines, const std::string& source) {
  const GLuint shader = glCreateShader(type);
  if (shader == 0) return 0;
  const PreparedSource prepared = Prepare(defines, source);
  const GLchar* text = prepared.text.c_str();
  const GLint length = static_cast<GLint>(prepared.text.size());
  glShaderSource(shader, 1, &text, &length);
  glCompileShader(shader);

  GLint compiled = GL_FALSE;
  GLint logLength = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
  glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &logLength);
  if (!compiled) std::printf("\n  <----------------- ERROR ! ----------------->\n");
  // The reported length includes the terminating zero, so 1 still means an empty log.
  if (logLength > 1) {
    if (compiled) std::printf("\n  <--- Warning ! --->\n");
    PrintListing(prepared);
    std::string log(static_cast<size_t>(logLength), '\0');
    GLsizei written = 0;
    glGetShaderInfoLog(shader, logLength, &written, log.data());
    // written leaves out the terminating zero, so this trims the string to the message itself.
    log.resize(static_cast<size_t>(written));
    std::printf("Compilation log:\n%s\n", log.c_str());
  }
  if (!compiled) {
    std::printf("\n  <------------------------------------------->\n");
    std::fflush(stdout);
    glDeleteShader(shader);
    return 0;
  }
  std::fflush(stdout);
  return shader;
}

bool Shader::Link(uint32_t program, bool stagesComplete) {
  // Stored before any check, so that Release can find and delete the program after a failure as
  // well.
  m_program = program;
  m_linked = false;
  if (!stagesComplete) {
    // A compatibility context would link the rest with fixed-function stages
    // and hide the broken one.
    LOG_WITH_POSITION(LOG_WARNING, "Program '%s' is not linked: a stage did not compile", m_label.c_str());
    return false;
  }
  glLinkProgram(program);
  GLint linked = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &linked);
  if (!linked) {
    GLint logLength = 0;
    glGetProgramiv(program, GL_INFO_LOG_LENGTH, &logLength);
    if (logLength > 1) {
      std::string log(static_cast<size_t>(logLength), '\0');
      GLsizei written = 0;
      glGetProgramInfoLog(program, logLength, &written, log.data());
      log.resize(static_cast<size_t>(written));
      LOG_WITH_POSITION(LOG_WARNING, "Error linking program:\n%s", log.c_str());
    }
  }
  m_linked = linked == GL_TRUE;
  return m_linked;
}

// Rebuilds the table from the linked program. m_uniforms keeps GL's order and m_index maps a name
// to a position in it; positions, unlike pointers, stay right while the vector grows.
void Shader::ReadUniforms() {
  GLint count = 0;
  glGetProgramiv(m_program, GL_ACTIVE_UNIFORMS, &count);
  m_uniforms.clear();
  m_index.clear();
  for (GLint i = 0; i < count; ++i) {
    char name[100] = {};
    GLsizei length = 0;
    GLint size = 0;
    GLenum type = 0;
    // The limit of 99 includes the terminating zero, so the name fits the buffer. GL reports an
    // array as "name[0]", and that full text becomes its key.
    glGetActiveUniform(m_program, static_cast<GLuint>(i), 99, &length, &size, &type, name);
    UniformInfo info;
    info.location = glGetUniformLocation(m_program, name);
    info.type = type;
    info.size = size;
    m_uniforms.push_back(info);
    m_index[name] = m_uniforms.size() - 1;
  }
  // Clearing the index invalidated the old cursor, so it has to be set again.
  m_cursor = m_index.begin();
  // Needs the finished index; a slot whose uniform is not active gets location -1.
  for (int slot = 0; slot < SLOT_COUNT; ++slot) m_slots[slot] = GetUniform(kSlotNames[slot]);
}

// The geometry stage is optional: an invalid handle means there is none, but a valid one that
// fails to compile fails the whole program. An unreadable vertex or fragment file is compiled as
// empty text.
int Shader::Load(const std::string& defines, const std::string& label, const FileHandle& vertex,
                 const FileHandle& fragment, const FileHandle& geometry) {
  m_label = label;
  const std::string vertexText = ReadSource(vertex, "vertex", label);
  const std::string fragmentText = ReadSource(fragment, "fragment", label);

  const GLuint vs = CompileStage(GL_VERTEX_SHADER, defines, vertexText);
  GLuint gs = 0;
  if (geometry.Valid()) gs = CompileStage(GL_GEOMETRY_SHADER, defines, geometry.ReadAll());
  const GLuint fs = CompileStage(GL_FRAGMENT_SHADER, defines, fragmentText);

  const GLuint program = glCreateProgram();
  // A stage that did not compile is left out; linking then fails.
  if (vs) glAttachShader(program, vs);
  if (gs) glAttachShader(program, gs);
  if (fs) glAttachShader(program, fs);
  if (!Link(program, vs && fs && (gs || !geometry.Valid()))) return 1;

  for (int attribute = 0; attribute < ATTRIBUTE_COUNT; ++attribute) {
    // Attributes the program does not use get -1.
    m_attributes[attribute].location = glGetAttribLocation(program, kAttributeNames[attribute]);
  }
  ReadUniforms();
  return 0;
}

int Shader::LoadCompute(const std::string& defines, const std::string& label, const FileHandle& compute) {
  m_label = label;
  const GLuint cs = CompileStage(GL_COMPUTE_SHADER, defines, ReadSource(compute, "compute", label));
  const GLuint program = glCreateProgram();
  if (cs) glAttachShader(program, cs);
  if (!Link(program, cs != 0)) return 1;
  ReadUniforms();
  return 0;
}

Shader::UniformInfo Shader::GetUniform(const std::string& name) const {
  const auto found = m_index.find(name);
  // Location -1 is what GL itself reports for a missing uniform, and glUniform calls ignore it.
  if (found == m_index.end()) return UniformInfo{-1, 0, 0};
  return m_uniforms[found->second];
}

void Shader::ResetUniformIterator() {
  m_cursor = m_index.begin();
}

// Steps through the index and returns null at its end, leaving name as it was. Both the name and
// the result point into this shader's tables, so they hold only until those are rebuilt, assigned
// or released.
const Shader::UniformInfo* Shader::NextUniform(const char*& name) {
  if (m_cursor == m_index.end()) return nullptr;
  name = m_cursor->first.c_str();
  const UniformInfo* info = &m_uniforms[m_cursor->second];
  ++m_cursor;
  return info;
}

void Shader::Release() {
  if (m_program != kNoProgram && m_program != 0 && glIsProgram(m_program)) {
    // Three is the most that Load attaches: vertex, geometry and fragment. The stages must be
    // asked for before the program is deleted, since their ids are stored nowhere else.
    GLuint stages[3] = {};
    GLsizei count = 0;
    glGetAttachedShaders(m_program, 3, &count, stages);
    glDeleteProgram(m_program);
    for (GLsizei i = 0; i < count; ++i) glDeleteShader(stages[i]);
  }
  // GL may hand the same id to a later program; without this reset Use would take that one for
  // already bound.
  if (s_currentProgram == m_program) s_currentProgram = kNoProgram;
  *this = Shader();
}

void Shader::Use() const {
  // A program that did not link cannot be used, so 0 is bound in its place and the previous shader
  // does not stay active.
  const uint32_t program = m_linked ? m_program : 0;
  if (s_currentProgram == program) return;
  glUseProgram(program);
  s_currentProgram = program;
}

}  // namespace QX
