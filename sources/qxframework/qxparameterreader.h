// Reads typed values from the text form used in settings and parameter files
// (numbers separated by whitespace, "True"/"False") and writes them back in the
// same form, so that one direction reads exactly what the other wrote.
//
// Numbers are always read and written with "." as the decimal point, whatever
// the process locale. A reader holds only its text; every Read leaves it
// unchanged. Reading is thread-safe on distinct readers.
#pragma once

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>
#include <string>
#include <vector>

namespace QX {

class ParameterReader {
 public:
  ParameterReader() = default;
  explicit ParameterReader(std::string text) : m_string(std::move(text)) {}
  explicit ParameterReader(const char* text) : m_string(text ? text : "") {}

  // The integer prefix of the text (like atoi); 0 when there is none.
  void Read(int& value) const;
  // The number prefix of the text (like atof), narrowed to float; 0 when there is none.
  void Read(float& value) const;
  // Exactly "True", "False", "1" or "0"; anything else asserts and reads as false.
  void Read(bool& value) const;
  // Vectors, quaternions and matrices read their components from the first
  // tokens; missing components read as 0, extra tokens are ignored.
  void Read(glm::vec2& value) const;
  void Read(glm::vec3& value) const;
  void Read(glm::vec4& value) const;
  // Tokens are w, x, y, z.
  void Read(glm::quat& value) const;
  // Column by column: token 3c+r (4c+r) is column c, row r.
  void Read(glm::mat3& value) const;
  void Read(glm::mat4& value) const;
  void Read(std::string& value) const { value = m_string; }

  int GetTokenCount() const;
  // The whitespace-separated words of a text, in order.
  static std::vector<std::string> Tokenize(const std::string& text);

  static std::string ToString(int value);
  // Fixed notation with six decimals ("%f").
  static std::string ToString(float value);
  static std::string ToString(bool value);
  static std::string ToString(const glm::vec2& value);
  static std::string ToString(const glm::vec3& value);
  static std::string ToString(const glm::vec4& value);
  static std::string ToString(const glm::quat& value);
  static std::string ToString(const glm::mat3& value);
  static std::string ToString(const glm::mat4& value);
  static std::string ToString(const std::string& value) { return value; }

  const std::string& GetString() const { return m_string; }

 private:
  std::string m_string;
};

}  // namespace QX
