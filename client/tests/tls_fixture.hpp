/*
 * Construction builds a key and certificate, loads them into a TLS context, binds a listening
 * socket and then starts one thread that serves connections one at a time. That thread polls the
 * socket together with a pipe, and destruction writes to the pipe to end it, joins it, and then
 * frees what it was using. While the thread runs, the atomic count of answers is the state it
 * changes and callers read.
 */
#pragma once
// An HTTPS peer on 127.0.0.1 with a self-signed certificate made at start (for 127.0.0.1),
// written as a PEM file that a test may trust. It answers every request with one fixed JSON.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace tolvane::loopback {

class TlsServer {
 public:
  // The folder must already exist: ca.pem is written there and left for the folder's owner to
  // remove.
  TlsServer(const std::filesystem::path& dir, std::string body) : body_(std::move(body)) {
    cert_path_ = dir / "ca.pem";
    make_certificate();
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_use_certificate(ctx_, cert_) != 1 || SSL_CTX_use_PrivateKey(ctx_, key_) != 1) std::abort();
    if (::pipe(wake_) != 0) std::abort();
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the system picks a free one and getsockname() below reads it back for
    // url().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
      std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because loop() uses the context, the socket, the pipe and the body at once.
    thread_ = std::thread([this] { loop(); });
  }
  ~TlsServer() {
    // The byte is never read, so the pipe stays readable and the next poll in readable() ends the
    // loop, even if the thread was busy with a connection when it was written.
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    SSL_CTX_free(ctx_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& ca_file() const { return cert_path_; }
  // Requests that completed the TLS handshake and were answered.
  int served() const { return served_.load(); }

 private:
  void make_certificate() {
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    // The field counts from zero: 2 means X.509 v3, the version that allows the extensions added
    // below.
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    // Valid from an hour ago, so a small clock difference does not make it "not yet valid".
    X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 24 * 3600);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert_, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert_, cert_, nullptr, nullptr, 0);
    // The client connects to an IP address, so the name to match must be an IP entry; CA:TRUE lets
    // the same file act as the trusted root.
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(cert_, ext, -1);
      X509_EXTENSION_free(ext);
    }
    if (X509_sign(cert_, key_, EVP_sha256()) == 0) std::abort();
    FILE* f = std::fopen(cert_path_.c_str(), "w");
    PEM_write_X509(f, cert_);
    std::fclose(f);
  }

  // False means stop: the pipe wins even when fd is ready too, and a failed poll also ends the
  // loop.
  bool readable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 || fds[1].revents) return false;
    return true;
  }

  void loop() {
    while (readable(listen_fd_)) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      // A client that rejects the certificate fails here, and is neither answered nor counted.
      if (SSL_accept(ssl) == 1) {
        std::string head;
        char buf[4096];
        // The blank line may arrive split over two reads, so the search covers all that was
        // gathered; a request body is not waited for.
        while (head.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, static_cast<std::size_t>(n));
        }
        if (head.find("\r\n\r\n") != std::string::npos) {
          std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(body_.size()) + "\r\n\r\n" + body_;
          SSL_write(ssl, out.data(), static_cast<int>(out.size()));
          ++served_;
        }
        SSL_shutdown(ssl);
      }
      // OpenSSL keeps errors per thread, so those of one connection would otherwise still be
      // queued during the next.
      ERR_clear_error();
      SSL_free(ssl);
      ::close(fd);
    }
  }

  std::string body_;
  std::filesystem::path cert_path_;
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<int> served_{0};
  std::thread thread_;
};

}  // namespace tolvane::loopback
