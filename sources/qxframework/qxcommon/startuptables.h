// Constant tables built when the library loads and never changed afterwards;
// any thread may read them at any time. Code that runs in other start-up
// initialisers must not read them (their order across sources is not fixed).
#pragma once

#include <string>
#include <vector>

#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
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

// The label of the mesh review colour list's eighth item, after the seven
// tool colours.
extern const std::string s_eraserLabel;
// The mesh selector's tag entry that stands for every mesh.
extern const std::string s_allSurfacesLabel;

// The region-of-interest tool's panel lists: the items of its channel,
// dilation-direction, imaging-plane and mask-mode radio buttons, and its tab
// panels and tab buttons in the same order.
extern const std::vector<std::string> s_roiChannelNames;
extern const std::vector<std::string> s_roiDilateDirections;
extern const std::vector<std::string> s_roiImagingPlanes;
extern const std::vector<std::string> s_roiMaskModes;
extern const std::vector<std::string> s_roiTabContents;
extern const std::vector<std::string> s_roiTabs;

// The tracing tool's panel lists: assisted-tracing channel choices ("None"
// first), then its tab panels and tab buttons in the same order.
extern const std::vector<std::string> s_swcChannelChoices;
extern const std::vector<std::string> s_swcTabContents;
extern const std::vector<std::string> s_swcTabs;

// The transformation tool's starting transforms, four separate identities.
extern const glm::mat4 s_transformIdentity0;
extern const glm::mat4 s_transformIdentity1;
extern const glm::mat4 s_transformIdentity2;
extern const glm::mat4 s_transformIdentity3;
// The transformation tool's landmark list, one inner list per pair; empty at
// load. The tool owns it and refills it (frame thread only), unlike the
// constant tables here.
extern std::vector<std::vector<glm::vec3>> s_landmarkPairs;

// The Base64 alphabet, standard form.
extern const std::string s_base64Alphabet;

// The folder below each user location in which the program keeps its files.
extern const std::wstring s_appFolderName;
