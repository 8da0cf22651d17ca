// CloudXRConcierge: the client of the concierge service that keeps track of
// a cloud machine streaming its headset view: which machine it is and the
// state of its streaming server. It only reports and never reads anything
// back; the service's address is the setting "cloudXRConciergeAddress"
// (empty: there is no concierge and nothing is sent).
// Core creates the one instance; the VR selector drives it.
//
// The access key is never written to the log.
//
// Threads: the main thread. The requests finish on the HTTP service's
// workers without touching this object.
#pragma once

#include <string>

class CloudXRConcierge {
 public:
  enum Status : int { Launching = 0, Ready = 1, Active = 2, Stale = 3 };

  CloudXRConcierge() = default;
  CloudXRConcierge(const CloudXRConcierge&) = delete;
  CloudXRConcierge& operator=(const CloudXRConcierge&) = delete;

  // Reports this machine's network hardware address, only when the user
  // allows it (setting "reportHardwareAddress", off unless set); false
  // when nothing was sent (no consent or no concierge set).
  bool SendMacAddress();
  // Reports the streaming status as its word; other values than 0-2 are
  // "Stale". Nothing is sent when no concierge is set.
  void SendServerStatus(int status);
  static const char* StatusWord(int status);

  // The error text of the streaming server's last start attempt.
  void SetErrorMessage(const char* message);
  const std::string& GetErrorMessage() const { return m_errorMessage; }
  // The session's access key.
  void SetKey(const std::string& key);
  const std::string& GetKey() const { return m_key; }

 private:
  // Queues a POST of the path below the base address; returns at once.
  static void Post(const std::string& url);

  std::string m_errorMessage;
  std::string m_key;
};
