// An https server on 127.0.0.1 whose certificate nobody trusts, for checking that the client
// verifies certificates.
#pragma once

#include <memory>
#include <string>

namespace lumaquist::test {

class SelfSignedServer {
public:
  SelfSignedServer();
  ~SelfSignedServer();
  /// "https://127.0.0.1:PORT"
  std::string url() const;
  /// How many requests got through the handshake (should stay 0).
  int served() const;

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace lumaquist::test
