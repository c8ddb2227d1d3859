#include "support/tls_server.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace lumaquist::test {

namespace {

/// A certificate for `subject` with `key`, valid for an hour either side of now.
X509 *certificate(EVP_PKEY *key, const char *subject, long serial) {
  // Issuer and signature are left to the caller. The signature covers the whole content, so
  // extensions have to be added before X509_sign.
  X509 *cert = X509_new();
  // The value 2 means version 3, the version that may carry extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>(subject), -1, -1, 0);
  return cert;
}

void addExtension(X509 *cert, X509 *issuer, int nid, const char *value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  // X509_add_ext stores a copy, at the end because of the -1, so the extension made here is still
  // ours to free.
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

} // namespace

// With Issuer::Itself the authority's key and certificate stay null and the folder stays empty.
struct TLSServer::State {
  EVP_PKEY *caKey = nullptr;
  X509 *caCert = nullptr;
  EVP_PKEY *key = nullptr;
  X509 *cert = nullptr;
  std::filesystem::path folder; ///< holds ca.pem and certs/<hash>.0
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;
  std::atomic<int> served{0};
};

TLSServer::TLSServer(Issuer issuer) : state_(std::make_unique<State>()) {
  State &s = *state_;
  s.key = EVP_EC_gen("P-256");
  s.cert = certificate(s.key, "127.0.0.1", 2);
  if (issuer == Issuer::Itself) {
    X509_set_issuer_name(s.cert, X509_get_subject_name(s.cert));
    X509_sign(s.cert, s.key, EVP_sha256());
  } else {
    s.caKey = EVP_EC_gen("P-256");
    s.caCert = certificate(s.caKey, "lumaquist-mcp test CA", 1);
    X509_set_issuer_name(s.caCert, X509_get_subject_name(s.caCert));
    // Without CA:TRUE and the right to sign certificates, a verifier would refuse this certificate
    // as an issuer.
    addExtension(s.caCert, s.caCert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(s.caCert, s.caCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    X509_sign(s.caCert, s.caKey, EVP_sha256());
    // Verification finds the issuer by name, so this has to equal the authority's subject exactly.
    X509_set_issuer_name(s.cert, X509_get_subject_name(s.caCert));
    // The client connects by address, and the IP entry is what that address is matched against.
    addExtension(s.cert, s.caCert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    X509_sign(s.cert, s.caKey, EVP_sha256());

    // mkdtemp writes the final name over the X's, so the pattern has to be a writable array.
    char pattern[] = "/tmp/lumaquist-ca-XXXXXX";
    s.folder = mkdtemp(pattern);
    std::filesystem::create_directory(s.folder / "certs");
    char hashName[32];
    // OpenSSL searches such a folder by the subject's hash in eight hex digits plus a counter for
    // equal hashes: a hash of 0x1a2b3c gives "001a2b3c.0".
    std::snprintf(hashName, sizeof hashName, "%08lx.0", X509_subject_name_hash(s.caCert));
    for (const std::filesystem::path &path : {s.folder / "ca.pem", s.folder / "certs" / hashName}) {
      FILE *file = std::fopen(path.c_str(), "w");
      PEM_write_X509(file, s.caCert);
      std::fclose(file);
    }
  }

  s.server = std::make_unique<httplib::SSLServer>(s.cert, s.key);
  s.server->Get(".*", [this](const httplib::Request &, httplib::Response &res) {
    ++state_->served;
    res.set_content(R"({"secure":true})", "application/json");
  });
  // Binding comes before the thread starts, so the port is known to url() as soon as the
  // constructor returns.
  s.port = s.server->bind_to_any_port("127.0.0.1");
  s.thread = std::thread([this] { state_->server->listen_after_bind(); });
  for (int i = 0; i < 2000 && !s.server->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TLSServer::~TLSServer() {
  State &s = *state_;
  // Stopping makes the listening call return; without it the join would wait forever.
  s.server->stop();
  s.thread.join();
  X509_free(s.cert);
  EVP_PKEY_free(s.key);
  // Both free functions accept null, so a self-signed server needs no branch here.
  X509_free(s.caCert);
  EVP_PKEY_free(s.caKey);
  if (!s.folder.empty()) std::filesystem::remove_all(s.folder);
}

std::string TLSServer::url() const {
  return "https://127.0.0.1:" + std::to_string(state_->port);
}

int TLSServer::served() const {
  return state_->served;
}

std::string TLSServer::caFile() const {
  return (state_->folder / "ca.pem").string();
}

std::string TLSServer::caDir() const {
  return (state_->folder / "certs").string();
}

} // namespace lumaquist::test
