// StateProcessorRegister: the register of the change-record processors of
// the shared world state. So far only its processor hash: the SHA-256 (64
// lower-case hexadecimal digits) of the record keys' names concatenated in
// registration order and followed by "11". A server or a relay answer with
// another hash was built with another set of records and cannot be joined.
//
// Threads: any; the hash is computed once.
#pragma once

#include <string>

class StateProcessorRegister {
 public:
  static const std::string& GetProcessorHash();
};
