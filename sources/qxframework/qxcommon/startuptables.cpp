/*
 * Defines the colours, tilt matrices, panel lists and fixed strings that the tools share. Lists
 * that belong together, such as colour names and values or tabs and their contents, are matched by
 * position, so an entry added or moved in one must be added or moved in the other.
 */
#include "qxframework/qxcommon/startuptables.h"

namespace {
constexpr float kCos30 = 0.8660254f;

// Scales byte colours to 0..1, so 200 becomes about 0.784 and an alpha of 255 becomes 1.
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

// glm takes the values column by column, so each line below is a column, not a row. The Y axis
// maps to (0, 0.866, -0.5), which is the turn by -30 degrees.
const glm::mat3 s_tiltRotation3(1.0f, 0.0f, 0.0f,     //
                                0.0f, kCos30, -0.5f,  //
                                0.0f, 0.5f, kCos30);

const glm::mat4 s_tiltRotation4(1.0f, 0.0f, 0.0f, 0.0f,     //
                                0.0f, kCos30, -0.5f, 0.0f,  //
                                0.0f, 0.5f, kCos30, 0.0f,   //
                                0.0f, 0.0f, 0.0f, 0.0f);

const std::string s_eraserLabel = "Eraser";
const std::string s_allSurfacesLabel = "<b>All Surfaces</b>";

const std::vector<std::string> s_roiChannelNames = {"Ch. 1", "Ch. 2", "Ch. 3", "Ch. 4"};
const std::vector<std::string> s_roiDilateDirections = {"YZ-planes", "XZ-planes", "XY-planes", "None"};
const std::vector<std::string> s_roiImagingPlanes = {"XY-plane", "XZ-plane", "YZ-plane"};
const std::vector<std::string> s_roiMaskModes = {"Paint", "Select", "Merge", "Delete", "Dilate"};
const std::vector<std::string> s_roiTabContents = {"generalTabContent", "meshesTabContent", "segmentationTabContent",
                                                   "2DSegTabContent"};
const std::vector<std::string> s_roiTabs = {"generalTab", "meshesTab", "segmentationTab", "2DSegTab"};

const std::vector<std::string> s_swcChannelChoices = {"None", "Ch. 1", "Ch. 2", "Ch. 3", "Ch. 4"};
const std::vector<std::string> s_swcTabContents = {"manualTabContent", "assistedTabContent"};
const std::vector<std::string> s_swcTabs = {"manualTab", "assistedTab"};

const glm::mat4 s_transformIdentity0(1.0f);
const glm::mat4 s_transformIdentity1(1.0f);
const glm::mat4 s_transformIdentity2(1.0f);
const glm::mat4 s_transformIdentity3(1.0f);
std::vector<std::vector<glm::vec3>> s_landmarkPairs;

// Base64Encode indexes this with 0 to 63 and Base64Decode inverts it by position, so the order of
// the characters is the encoding itself.
const std::string s_base64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

const std::wstring s_appFolderName = L"Voxenta";
