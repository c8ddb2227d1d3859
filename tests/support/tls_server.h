// https servers on 127.0.0.1 with certificates made for the test: one that nobody trusts
// (checking that the client verifies certificates), or one signed by a certificate authority
// of the test's own, found in a PEM file and in a hashed folder as a company's CA would be.
#pragma once

#include <memory>
#include <string>

namespace lumaquist::test {

class TLSServer {
public:
  enum class Issuer {
    Itself, ///< a self-signed certificate
    TestCA, ///< signed by an authority written to caFile() and caDir()
  };

  explicit TLSServer(Issuer issuer);
  ~TLSServer();
  /// "https://127.0.0.1:PORT"
  std::string url() const;
  /// How many requests got through the handshake.
  int served() const;
  /// The authority's certificate as a PEM file, and a folder holding it under its hash name.
  std::string caFile() const;
  std::string caDir() const;

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace lumaquist::test
