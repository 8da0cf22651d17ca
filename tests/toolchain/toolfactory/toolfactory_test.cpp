#include "toolchain/toolfactory/toolfactory.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <pugixml.hpp>

namespace {

pugi::xml_document Parse(const std::string& xml) {
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(xml.c_str())) << xml;
  return doc;
}

TEST(ToolParameters, ReadByTypeAndText) {
  struct Case {
    const char* type;
    const char* value;  // null: no "value" attribute
    std::function<bool(const ToolParameter&)> check;
  };
  const float inf = INFINITY;
  const std::vector<Case> cases = {
      {"quat", "1 0 0 0", [](const ToolParameter& p) { return p.GetValueOr(glm::quat()) == glm::quat(1, 0, 0, 0); }},
      {"mat4", "1 0 0 0 0 1 0 0 0 0 1 0 5 6 7 1",
       [](const ToolParameter& p) {
         return p.GetValueOr(glm::mat4(0.0f)) == glm::translate(glm::mat4(1.0f), glm::vec3(5, 6, 7));
       }},
      {"mat3", "1 2 3 4 5 6 7 8 9",
       [](const ToolParameter& p) { return p.GetValueOr(glm::mat3(0.0f))[1] == glm::vec3(4, 5, 6); }},
      {"float", "abc", [](const ToolParameter& p) { return p.GetValueOr(-1.0f) == 0.0f; }},
      {"float", "2.5e1x", [](const ToolParameter& p) { return p.GetValueOr(-1.0f) == 25.0f; }},
      {"float", "1e999", [=](const ToolParameter& p) { return p.GetValueOr(-1.0f) == inf; }},
      {"float", "", [](const ToolParameter& p) { return p.GetValueOr(-1.0f) == 0.0f; }},
      {"float", nullptr, [](const ToolParameter& p) { return p.GetValueOr(-1.0f) == 0.0f; }},
      {"int", "42 7", [](const ToolParameter& p) { return p.GetValueOr<int32_t>(-1) == 42; }},
      {"int", "seven", [](const ToolParameter& p) { return p.GetValueOr<int32_t>(-1) == 0; }},
      {"int", "99999999999", [](const ToolParameter& p) { return p.GetValueOr<int32_t>(-1) == INT32_MAX; }},
      {"string", "  two words ",
       [](const ToolParameter& p) { return p.GetValueOr(std::string()) == "  two words "; }},
      // Too few numbers: the rest read as 0; too many: the extra are ignored.
      {"vec3", "1 2", [](const ToolParameter& p) { return p.GetValueOr(glm::vec3(9)) == glm::vec3(1, 2, 0); }},
      {"vec2", "1 2 3 4", [](const ToolParameter& p) { return p.GetValueOr(glm::vec2(9)) == glm::vec2(1, 2); }},
      {"vec4", "1 x 3 4", [](const ToolParameter& p) { return p.GetValueOr(glm::vec4(9)) == glm::vec4(1, 0, 3, 4); }},
      {"mat4", "", [](const ToolParameter& p) { return p.GetValueOr(glm::mat4(1.0f)) == glm::mat4(0.0f); }},
  };
  for (const Case& c : cases) {
    std::string xml = std::string("<parameter name=\"p\" type=\"") + c.type + "\"";
    if (c.value) xml += std::string(" value=\"") + c.value + "\"";
    xml += "/>";
    const pugi::xml_document doc = Parse(xml);
    const std::shared_ptr<ToolParameter> parameter = ToolFactory::ReadParameter(doc.first_child());
    ASSERT_NE(parameter, nullptr) << xml;
    EXPECT_EQ(parameter->GetName(), "p") << xml;
    EXPECT_EQ(parameter->GetType(), c.type) << xml;
    EXPECT_FALSE(parameter->IsEmpty()) << xml;
    EXPECT_TRUE(c.check(*parameter)) << xml;
  }
}

TEST(ToolParameters, ReadsTheChildrenOfAnElementIntoAMap) {
  const pugi::xml_document doc = Parse(
      "<component class=\"X\">"
      "  <parameter name=\"size\" value=\"1\" type=\"float\"/>"
      "  <parameter name=\"size\" value=\"2\" type=\"float\"/>"
      "  <parameter name=\"odd\" value=\"1 2 3\" type=\"Vec3\"/>"
      "  <parameter value=\"3\" type=\"int\"/>"
      "  <parameter name=\"typeless\" value=\"3\"/>"
      "  <other name=\"skipped\" value=\"1\" type=\"int\"/>"
      "  <handlePrimary><parameter name=\"nested\" value=\"1\" type=\"int\"/></handlePrimary>"
      "</component>");
  const ToolFactory::ParameterMap map = ToolFactory::ReadParameters(doc.first_child());
  EXPECT_EQ(map.size(), 4u);
  // A duplicate name keeps the later one.
  EXPECT_EQ(ToolFactory::FindParameter(map, "size")->GetValueOr(0.0f), 2.0f);
  // Unknown type words (case matters, an absent type) map their name to an empty pointer.
  ASSERT_TRUE(map.count("odd"));
  EXPECT_EQ(map.at("odd"), nullptr);
  ASSERT_TRUE(map.count("typeless"));
  EXPECT_EQ(map.at("typeless"), nullptr);
  // A parameter without a name is kept under the empty name.
  EXPECT_EQ(ToolFactory::FindParameter(map, "")->GetValueOr<int32_t>(0), 3);
  EXPECT_FALSE(ToolFactory::HasParameter(map, "skipped"));
  EXPECT_FALSE(ToolFactory::HasParameter(map, "nested"));
  // The nested element is read on its own when a component asks for it.
  const ToolFactory::ParameterMap nested = ToolFactory::ReadParameters(doc.first_child().child("handlePrimary"));
  EXPECT_EQ(ToolFactory::FindParameter(nested, "nested")->GetValueOr<int32_t>(0), 1);
}

TEST(ToolParameters, AMissingNameGivesTheSharedEmptyParameter) {
  const pugi::xml_document doc = Parse(
      "<component><parameter name=\"a\" value=\"1\" type=\"int\"/>"
      "<parameter name=\"odd\" value=\"1\" type=\"Int\"/></component>");
  const ToolFactory::ParameterMap map = ToolFactory::ReadParameters(doc.first_child());
  const std::shared_ptr<ToolParameter>& missing = ToolFactory::FindParameter(map, "b");
  ASSERT_NE(missing, nullptr);
  EXPECT_TRUE(missing->IsEmpty());
  EXPECT_EQ(missing->GetName(), "");
  EXPECT_EQ(missing->GetType(), "");
  EXPECT_EQ(missing->GetValue<int32_t>(), nullptr);
  EXPECT_EQ(missing.get(), ToolFactory::FindParameter(map, "c").get()) << "one shared empty parameter";
  EXPECT_FALSE(ToolFactory::HasParameter(map, "b"));
  EXPECT_EQ(map.size(), 2u) << "the map is not changed";
  // A name held with an empty pointer is there, but reads as the empty parameter.
  EXPECT_TRUE(ToolFactory::HasParameter(map, "odd"));
  EXPECT_EQ(ToolFactory::FindParameter(map, "odd").get(), missing.get());
  // A value of another type than asked for is not read.
  EXPECT_EQ(ToolFactory::FindParameter(map, "a")->GetValue<float>(), nullptr);
}

}  // namespace
