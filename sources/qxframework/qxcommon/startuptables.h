// Constant tables built when the library loads and never changed afterwards;
// any thread may read them at any time. Code that runs in other start-up
// initialisers must not read them (their order across sources is not fixed).
#pragma once

#include <string>
#include <vector>

#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

// The seven tool colours: names and RGBA values in 0..1, in the same order.
extern const std::vector<std::string> s_colorNames;
extern const std::vector<glm::vec4> s_colorValues;

// Rotation by -30 degrees about X: the tilt of a hand controller's pointer.
extern const glm::mat3 s_tiltRotation3;
// The same rotation as a 4x4 matrix with an all-zero fourth column (element
// [3][3] is 0): a transform multiplied by it keeps only its tilted
// orientation, no translation, and callers rely on that.
extern const glm::mat4 s_tiltRotation4;

// The Base64 alphabet, standard form.
extern const std::string s_base64Alphabet;

// The folder below each user location in which the program keeps its files.
extern const std::wstring s_appFolderName;
