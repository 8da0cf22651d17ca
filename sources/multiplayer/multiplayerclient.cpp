#include "multiplayer/multiplayerclient.h"

#include <utility>

std::mutex MultiplayerClient::s_mutex;
std::vector<MultiplayerClient::Record> MultiplayerClient::s_records;

void MultiplayerClient::Queue(Record record) {
  std::lock_guard<std::mutex> lock(s_mutex);
  s_records.push_back(std::move(record));
}

void MultiplayerClient::UpdateShaderUniforms(const std::string& json) { Queue({Record::ShaderUniforms, json, 0}); }

void MultiplayerClient::UpdateAttachedShaderUniforms(const std::string& json) {
  Queue({Record::AttachedShaderUniforms, json, 0});
}

void MultiplayerClient::UpdateShaderVariant(int variant) { Queue({Record::ShaderVariant, std::string(), variant}); }

std::vector<MultiplayerClient::Record> MultiplayerClient::TakeRecords() {
  std::lock_guard<std::mutex> lock(s_mutex);
  std::vector<Record> records;
  records.swap(s_records);
  return records;
}
