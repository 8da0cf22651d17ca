#include "qxframework/qxcommon/startuptables.h"

namespace {
constexpr float kCos30 = 0.8660254f;

glm::vec4 FromBytes(float red, float green, float blue, float alpha) {
  return glm::vec4(red, green, blue, alpha) / 255.0f;
}
}  // namespace

const std::vector<std::string> s_colorNames = {"Red", "Orange", "Yellow", "Green", "Cyan", "Blue", "Violet"};

const std::vector<glm::vec4> s_colorValues = {
    FromBytes(200, 10, 10, 255),  FromBytes(215, 120, 60, 255), FromBytes(200, 200, 10, 255),
    FromBytes(40, 160, 40, 255),  FromBytes(0, 150, 200, 255),  FromBytes(30, 30, 150, 255),
    FromBytes(140, 80, 215, 255),
};

const glm::mat3 s_tiltRotation3(1.0f, 0.0f, 0.0f,     //
                                0.0f, kCos30, -0.5f,  //
                                0.0f, 0.5f, kCos30);

const glm::mat4 s_tiltRotation4(1.0f, 0.0f, 0.0f, 0.0f,     //
                                0.0f, kCos30, -0.5f, 0.0f,  //
                                0.0f, 0.5f, kCos30, 0.0f,   //
                                0.0f, 0.0f, 0.0f, 0.0f);

const std::string s_base64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

const std::wstring s_appFolderName = L"Voxenta";
