// UserAuthenticator: logs the user in to the back end and keeps what the
// log-in hands out: the back end's user token with its expiry and temporary
// cloud credentials (key id, secret, session token, role, expiry), which the
// cloud clients and the data-sharing upload use.
//
// The log-in server is the setting "loginServerAddress": https, or http only
// to a loopback host; anything else is not used and nothing is sent. Requests
// are GETs of "<address>/login/<text>/" (the text is the Base64 of
// "e-mail:password" with "_" for "/" and "-" for "+") and
// "<address>/loginWithToken/<user token>/<role name>/"; the HTTP layer
// redacts what follows "login" and "loginWithToken" in every log line. An
// answer is awaited at most "loginAnswerSeconds" seconds.
//
// Remembered credentials: after a successful log-in with rememberMe the file
// "UserAuth.bin" of the program-data folder (private to the user, replaced
// atomically) keeps the e-mail, the user token and its expiry, the cloud key
// id and role and the account names; the cloud secret, session token and
// their expiry are kept empty, so the next construction renews them with the
// token. A log-in without rememberMe removes an earlier file. A file that
// cannot be read is logged and ignored: the authenticator starts logged out.
// The layout is described in docs/user_auth_file.md.
//
// Threads: any thread, one log-in at a time per object. A log-in blocks its
// caller until the answer has come or the time limit passed; never call it
// from an HTTP worker (it would wait for the worker it holds). Getters may
// run meanwhile on other threads: the credentials are guarded by a mutex and
// an answer is applied as a whole.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace Json {
class Value;
}

class UserAuthenticator {
 public:
  // Result codes of LogIn and LogInWithToken.
  enum Result : int {
    kLoggedIn = 0,         // the back end gave a user token; the credentials are taken from its answer
    kTokenExpired = 1,     // LogInWithToken: the user token had expired; everything cleared, the file deleted
    kNoUserToken = 2,      // the answer was JSON, not empty, but held no user token; nothing changed
    kNoServer = 3,         // no usable log-in address is set; nothing was sent
    kNoAnswer = 4,         // no JSON answer in time (unreachable, failed, too large or not JSON); nothing changed
    kRefusedArgument = 5,  // the stored token or role would change the request's address; nothing was sent
  };

  struct UserCredentials {
    int32_t version = 1;
    std::string email;
    std::string userToken;
    std::string userTokenExpiration;  // UTC "YYYY-MM-DDTHH:MM:SS", a zone letter or fraction after it ignored
    std::string awsTokenID;
    std::string awsTokenSecret;
    std::string awsTokenExpiration;
    std::string awsSessionToken;
    std::string awsRoleID;  // colon-separated; the part after the last colon names the role
    std::string firstName;
    std::string lastName;
    std::string role;
    bool rememberMe = false;
  };

  struct LoginFields {
    std::string email;
    std::string password;
    bool rememberMe = false;
  };

  // Largest answer taken from the log-in server.
  static constexpr uint64_t kMaxAnswerBytes = 1u << 20;

  // Reads "UserAuth.bin" when it exists; renews the cloud credentials with
  // the stored token when they have expired.
  UserAuthenticator();
  UserAuthenticator(const UserAuthenticator&) = delete;
  UserAuthenticator& operator=(const UserAuthenticator&) = delete;

  int LogIn(const LoginFields& fields);
  // Renews the cloud credentials with the stored user token; the user token
  // itself is kept.
  int LogInWithToken();

  bool IsLoggedIn() const;
  std::string GetEmail() const;
  std::string GetUserToken() const;
  std::string GetFirstName() const;
  std::string GetLastName() const;
  std::string GetAwsTokenID() const;
  std::string GetAwsTokenSecret() const;
  std::string GetAwsTokenExpiration() const;
  std::string GetAwsSessionToken() const;
  std::string GetAwsRoleID() const;

 private:
  friend struct UserAuthenticatorTestAccess;

  // True when the time has reached the expiry, to the second; an empty or
  // unreadable text counts as expired.
  static bool HasExpired(const std::string& expiration);

  // Sends the request, applies the answer and, after a successful log-in,
  // keeps or removes the file. login: the fields of a password log-in (the
  // answer's user token is then taken too); null for a token log-in.
  int AccountRequest(const std::string& url, const LoginFields* login);
  int ApplyAnswer(const Json::Value& answer, const LoginFields* login);
  void SaveOrForget();

  mutable std::mutex m_mutex;
  UserCredentials m_credentials;  // guarded by m_mutex
};
