// MultiplayerClient: the change records a shared session receives. Without a
// connection the records stay queued here; the session layer takes them.
#pragma once

#include <mutex>
#include <string>
#include <vector>

class MultiplayerClient {
 public:
  struct Record {
    enum Kind { ShaderUniforms, AttachedShaderUniforms, ShaderVariant } kind;
    std::string json;
    int variant = 0;
  };

  static void UpdateShaderUniforms(const std::string& json);
  static void UpdateAttachedShaderUniforms(const std::string& json);
  static void UpdateShaderVariant(int variant);
  // Empties the queue.
  static std::vector<Record> TakeRecords();

 private:
  static void Queue(Record record);
  static std::mutex s_mutex;
  static std::vector<Record> s_records;
};
