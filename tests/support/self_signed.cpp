#include "support/self_signed.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace lumaquist::test {

struct SelfSignedServer::State {
  EVP_PKEY *key = nullptr;
  X509 *cert = nullptr;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  std::atomic<int> served{0};
};

SelfSignedServer::SelfSignedServer() : state_(std::make_unique<State>()) {
  state_->key = EVP_EC_gen("P-256");
  state_->cert = X509_new();
  // X.509 counts versions from zero, so 2 stands for version 3.
  X509_set_version(state_->cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(state_->cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(state_->cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(state_->cert), 3600);
  X509_set_pubkey(state_->cert, state_->key);
  X509_NAME *name = X509_get_subject_name(state_->cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>("127.0.0.1"), -1, -1, 0);
  // The issuer equals the subject, which together with the signature by the same key makes the
  // certificate self-signed.
  X509_set_issuer_name(state_->cert, name);
  X509_sign(state_->cert, state_->key, EVP_sha256());

  state_->server = std::make_unique<httplib::SSLServer>(state_->cert, state_->key);
  state_->server->Get(".*", [this](const httplib::Request &, httplib::Response &res) {
    ++state_->served;
    res.set_content("{}", "application/json");
  });
  state_->port = state_->server->bind_to_any_port("127.0.0.1");
  state_->thread = std::thread([this] { state_->server->listen_after_bind(); });
  // Up to 2000 waits of a millisecond, so a server that does not start delays the test by seconds
  // rather than hanging it.
  for (int i = 0; i < 2000 && !state_->server->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

SelfSignedServer::~SelfSignedServer() {
  state_->server->stop();
  state_->thread.join();
  X509_free(state_->cert);
  EVP_PKEY_free(state_->key);
}

std::string SelfSignedServer::url() const {
  return "https://127.0.0.1:" + std::to_string(state_->port);
}

int SelfSignedServer::served() const {
  return state_->served;
}

} // namespace lumaquist::test
