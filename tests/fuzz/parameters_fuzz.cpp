// The parameter text reader: settings values, scheme file numbers.
#include <string>

#include "fuzzing.h"
#include "qxframework/qxparameterreader.h"

namespace {

template <typename T>
void ReadAs(const QX::ParameterReader& reader) {
  T value{};
  reader.Read(value);
  // What is written back must read again.
  QX::ParameterReader(QX::ParameterReader::ToString(value)).Read(value);
}

}  // namespace

VX_FUZZ_TARGET(parameters) {
  const QX::ParameterReader reader(std::string(reinterpret_cast<const char*>(data), size));
  reader.GetTokenCount();
  QX::ParameterReader::Tokenize(reader.GetString());
  ReadAs<int>(reader);
  ReadAs<float>(reader);
  ReadAs<bool>(reader);
  ReadAs<glm::vec2>(reader);
  ReadAs<glm::vec3>(reader);
  ReadAs<glm::vec4>(reader);
  ReadAs<glm::quat>(reader);
  ReadAs<glm::mat3>(reader);
  ReadAs<glm::mat4>(reader);
  return 0;
}
