/*
 * Gives each call its own jsoncpp reader and folds a thrown exception into the same false result
 * as a syntax error, with the exception's text as the message.
 */
#include "qxframework/qxcommon/jsonparse.h"

#include <json/reader.h>
#include <json/value.h>

#include <exception>
#include <memory>

namespace QX {

bool ParseJson(const Json::CharReaderBuilder& builder, std::string_view text, Json::Value& value,
               std::string* errors) {
  std::string messages;
  bool parsed = false;
  try {
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    parsed = reader->parse(text.data(), text.data() + text.size(), &value, &messages);
  } catch (const std::exception& error) {
    messages = error.what();
    parsed = false;
  }
  // A failed parse can leave value partly filled.
  if (!parsed) value = Json::Value();
  if (errors) *errors = std::move(messages);
  return parsed;
}

}  // namespace QX
