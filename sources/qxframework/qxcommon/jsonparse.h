// Parsing JSON text without exceptions. Besides reporting errors, jsoncpp
// throws from inside a parse (a nesting deeper than the builder's
// "stackLimit", among others); every reader of JSON goes through here so
// that no input ends the program.
#pragma once

#include <json/forwards.h>

#include <string>
#include <string_view>

namespace QX {

// Parses text with the builder's settings into value. False with the
// library's message in errors (when given) when the text does not parse or
// the parser threw; value is then null.
bool ParseJson(const Json::CharReaderBuilder& builder, std::string_view text, Json::Value& value,
               std::string* errors = nullptr);

}  // namespace QX
