// TLS client connections on OpenSSL. The client context is built once per extra-CA setting and
// shared: loading the built-in bundle costs far more than a connection.
#include "http/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "util/env.h"

namespace vpn::tls {
namespace {

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// The last queued OpenSSL error as text, or `fallback` when the queue is empty.
std::string openssl_error(std::string_view fallback) {
  unsigned long e = ERR_get_error();
  unsigned long last = e;
  while (e != 0) {  // keep the newest, the queue is drained for the next caller
    last = e;
    e = ERR_get_error();
  }
  if (last == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(last, buf, sizeof buf);
  return buf;
}

Result<std::shared_ptr<SSL_CTX>> build_context(const std::string& extra_ca) {
  ERR_clear_error();
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), CtxFree{});
  if (!ctx) return Error{"tls: " + openssl_error("cannot create context")};
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Servers answering "Connection: close" often skip close_notify; their end of stream is an end.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  BIO* bio = BIO_new_mem_buf(kBuiltinCaBundle.data(), static_cast<int>(kBuiltinCaBundle.size()));
  if (bio == nullptr) return Error{"tls: " + openssl_error("cannot read root store")};
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();  // the loop ends on a "no start line" error, which is no error
  if (!extra_ca.empty() &&
      SSL_CTX_load_verify_locations(ctx.get(), extra_ca.c_str(), nullptr) != 1) {
    return Error{"tls: " + extra_ca + ": " + openssl_error("cannot load CA file")};
  }
  return ctx;
}

Result<std::shared_ptr<SSL_CTX>> client_context() {
  static std::mutex mutex;  // guards cached_path and cached
  static std::string cached_path;
  static std::shared_ptr<SSL_CTX> cached;
  std::string extra = env_get(kExtraCaFileEnv).value_or("");
  {
    std::lock_guard lock(mutex);
    if (cached && cached_path == extra) return cached;
  }
  auto built = build_context(extra);
  if (!built) return built.error();
  std::lock_guard lock(mutex);
  cached_path = extra;
  cached = *built;
  return cached;
}

bool is_ip_literal(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool valid_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) {
      // An all-digit last label reads as a (malformed) address, never as a name.
      return label.find_first_not_of("0123456789") != std::string_view::npos;
    }
    start = dot + 1;
  }
  return true;
}

// Describes why the last TLS call failed: the certificate verdict when there is one.
std::string describe_failure(SSL* ssl, int ret) {
  int err = SSL_get_error(ssl, ret);
  long verify = SSL_get_verify_result(ssl);
  if (err == SSL_ERROR_SSL && verify != X509_V_OK) {
    ERR_clear_error();
    return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
  }
  if (err == SSL_ERROR_SYSCALL) {
    std::string fallback = errno != 0 ? std::strerror(errno) : "unexpected end of stream";
    return openssl_error(fallback);
  }
  if (err == SSL_ERROR_ZERO_RETURN) return "connection closed";
  return openssl_error("tls error " + std::to_string(err));
}

// OpenSSL writes to the socket with write(2), which raises SIGPIPE when the peer has gone and
// would end the process. The signal is thread-directed: block it on this thread for the call and
// discard one raised meanwhile.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

}  // namespace

bool valid_server_name(std::string_view host) {
  return is_ip_literal(std::string(host)) || valid_dns_name(host);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

Result<std::unique_ptr<TlsStream>> TlsStream::connect(int fd, std::string_view host_view) {
  std::string host(host_view);
  if (!valid_server_name(host)) return Error{"invalid hostname"};
  auto ctx = client_context();
  if (!ctx) return ctx.error();
  ERR_clear_error();
  SSL* ssl = SSL_new(ctx->get());
  if (ssl == nullptr) return Error{"tls: " + openssl_error("cannot create connection")};
  std::unique_ptr<TlsStream> stream(new TlsStream(ssl, *ctx));
  bool ok = SSL_set_fd(ssl, fd) == 1;
  if (is_ip_literal(host)) {
    // No SNI for addresses; the certificate must name the address itself.
    ok = ok && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  } else {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = ok && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
         SSL_set1_host(ssl, host.c_str()) == 1;
  }
  if (!ok) return Error{"tls: " + openssl_error("cannot configure connection")};
  SSL_set_connect_state(ssl);
  return stream;
}

Result<void> TlsStream::write_all(std::string_view bytes) {
  SigpipeGuard no_sigpipe;
  while (!bytes.empty()) {
    ERR_clear_error();
    errno = 0;
    int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    if (n <= 0) {
      if (SSL_get_error(ssl_, n) == SSL_ERROR_SYSCALL && errno == EINTR) continue;
      return Error{describe_failure(ssl_, n)};
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<size_t> TlsStream::read_some(std::span<uint8_t> out) {
  auto got = read_some_or_timeout(out);
  if (!got) return got.error();
  if (!*got) return Error{"Resource temporarily unavailable"};
  return **got;
}

bool TlsStream::has_buffered() const { return SSL_has_pending(ssl_) == 1; }

Result<std::optional<size_t>> TlsStream::read_some_or_timeout(std::span<uint8_t> out) {
  SigpipeGuard no_sigpipe;  // a read may send (alerts, key updates)
  while (true) {
    ERR_clear_error();
    errno = 0;
    int n = SSL_read(ssl_, out.data(), static_cast<int>(out.size()));
    if (n > 0) return std::optional<size_t>(static_cast<size_t>(n));
    int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_ZERO_RETURN) return std::optional<size_t>(0);
    if (err == SSL_ERROR_WANT_READ) return std::optional<size_t>();
    if (err == SSL_ERROR_SYSCALL && errno == EINTR) continue;
    // A peer that closes without close_notify is end of stream for a Connection: close reply.
    if (err == SSL_ERROR_SYSCALL && errno == 0) return std::optional<size_t>(0);
    return Error{describe_failure(ssl_, n)};
  }
}

}  // namespace vpn::tls
