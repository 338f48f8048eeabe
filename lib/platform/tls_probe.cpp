// TLS certificate probe over OpenSSL. Sockets are non-blocking so that the connect and
// the handshake wait at most their time-outs (a server that accepts and then never
// speaks would otherwise hold the caller forever).
#include "platform/tls_probe.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace corvane::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Takes the oldest queued error, usually the root cause, and drops the rest. OpenSSL keeps this
// queue per thread, so leftovers would otherwise show up in a later call's result.
std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Closes the descriptor at scope end, which covers every early return of the probe; -1 means there
// is none.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Rounds down to whole milliseconds, so less than one left counts as 0, which the handshake loop
// takes as expired. Never negative, since poll would read that as "wait forever".
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Connects a non-blocking socket within `timeout`; the error text on failure.
tl::expected<int, std::string> connect_one(const IpAddress& ip, std::uint16_t port, std::chrono::milliseconds timeout) {
  // Large enough for either address family, and zeroed so that the fields not set below, such as
  // the IPv6 scope, are 0.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (ip.is_v4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    std::memcpy(&in->sin_addr, ip.octets().data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::memcpy(&in6->sin6_addr, ip.octets().data(), 16);
    len = sizeof(sockaddr_in6);
  }
  // The socket stays non-blocking after the connect, and the handshake loop relies on that.
  // SOCK_CLOEXEC keeps it out of programs started by exec.
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return tl::unexpected(std::string(std::strerror(errno)));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) return fd;
  if (errno != EINPROGRESS) {
    // Copied before close, which may overwrite errno.
    const std::string e = std::strerror(errno);
    ::close(fd);
    return tl::unexpected(e);
  }
  // Writable means that the connect has ended, in success or failure; SO_ERROR below tells which.
  pollfd p{fd, POLLOUT, 0};
  const int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (n <= 0) {
    ::close(fd);
    return tl::unexpected(std::string(n == 0 ? "connection timed out" : std::strerror(errno)));
  }
  int err = 0;
  socklen_t elen = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
  if (err != 0) {
    ::close(fd);
    return tl::unexpected(std::string(std::strerror(err)));
  }
  return fd;
}

// Joins the name's entries in their stored order, keeping those of one RDN together. Entries with
// set numbers 0, 1, 1 come out as "C=.., O=.. + CN=..". An empty name gives an empty string, and
// one value that cannot become UTF-8 replaces the whole result.
std::string render_name(X509_NAME* name) {
  constexpr std::string_view kInvalid = "<X509Error: Invalid X.509 name>";
  std::string out;
  int last_set = -1;
  const int count = X509_NAME_entry_count(name);
  for (int i = 0; i < count; ++i) {
    X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const int set = X509_NAME_ENTRY_set(e);
    ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(e);
    const int nid = OBJ_obj2nid(obj);
    std::string key;
    // Types without a short name in OpenSSL's table are written as a dotted numeric OID.
    if (const char* sn = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr) {
      key = sn;
    } else {
      char buf[128];
      OBJ_obj2txt(buf, sizeof buf, obj, 1);
      key = buf;
    }
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
    if (n < 0) return std::string(kInvalid);
    std::string value(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
    if (i > 0) out += set == last_set ? " + " : ", ";
    last_set = set;
    out += key + "=" + value;
  }
  return out;
}

}  // namespace

// The steps run as set-up, TCP connect, handshake, then certificate read, and each failure returns
// at once with its step. The owners declared on the way free everything on any return; `sock` is
// declared before `ssl`, so the TLS object goes before its descriptor is closed.
tl::expected<PeerCertificate, TlsProbeFailure> probe_tls_certificate(const std::string& host, std::uint16_t port,
                                                                     const std::vector<IpAddress>& addresses,
                                                                     const TlsProbeOptions& options) {
  using Fail = TlsProbeFailure;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  if (!ctx) return tl::unexpected(Fail{TlsProbeStep::setup, openssl_error_text()});
  // With SSL_VERIFY_PEER a bad chain or a name mismatch makes SSL_connect itself fail, so no
  // certificate is returned from an unverified server.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (options.trust_pem) {
    // The BIO reads the option's bytes in place without a copy.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(options.trust_pem->data(), static_cast<int>(options.trust_pem->size())), &BIO_free);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      added += X509_STORE_add_cert(store, cert) == 1 ? 1 : 0;
      // The store holds its own reference, so this one must be released.
      X509_free(cert);
    }
    // The loop ends on a failed read, even at the normal end of the text, and that leaves an error
    // in the queue.
    ERR_clear_error();
    if (added == 0) return tl::unexpected(Fail{TlsProbeStep::setup, "no certificate in the trust PEM"});
  } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    return tl::unexpected(Fail{TlsProbeStep::setup, openssl_error_text()});
  }

  // TCP: the addresses in the order given, the first that accepts.
  Fd sock;
  // Stays when `addresses` is empty; otherwise the error of the last address tried is reported.
  std::string connect_error = "no address";
  for (const auto& ip : addresses) {
    auto fd = connect_one(ip, port, options.connect_timeout);
    if (fd) {
      sock.fd = *fd;
      break;
    }
    connect_error = fd.error();
  }
  if (sock.fd < 0) return tl::unexpected(Fail{TlsProbeStep::tcp_connect, connect_error});

  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
  if (!ssl) return tl::unexpected(Fail{TlsProbeStep::setup, openssl_error_text()});
  std::string name = host;
  // An IPv6 literal may come in URL form: "[::1]" becomes "::1", which the address parser and the
  // verifier can take.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  const bool literal = IpAddress::parse(name).has_value();
  if (literal) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str());
  } else {
    // SNI lets the server choose its certificate; SSL_set1_host sets the name that certificate is
    // checked against. The two are independent, so both are needed.
    SSL_set_tlsext_host_name(ssl.get(), name.c_str());
    SSL_set1_host(ssl.get(), name.c_str());
  }
  // The SSL object does not take over the descriptor; `sock` still closes it.
  SSL_set_fd(ssl.get(), sock.fd);

  // One deadline for the whole handshake, so a server that answers in small pieces cannot restart
  // the time-out with each one.
  const auto deadline = Clock::now() + options.handshake_timeout;
  for (;;) {
    const int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    const int err = SSL_get_error(ssl.get(), rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // TLS may need to read or write at any point, so the event to wait for follows from what
      // SSL_connect asked for.
      pollfd p{sock.fd, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
      const int wait = remaining_ms(deadline);
      if (wait == 0 || ::poll(&p, 1, wait) <= 0)
        return tl::unexpected(Fail{TlsProbeStep::handshake, "the handshake timed out"});
      continue;
    }
    std::string text;
    // Asked first because it names the exact reason, where the error queue would only say that
    // verification failed.
    const long verify = SSL_get_verify_result(ssl.get());
    if (verify != X509_V_OK)
      text = fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify));
    else if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
      text = errno != 0 ? std::strerror(errno) : "the connection was closed during the handshake";
    else
      text = openssl_error_text();
    ERR_clear_error();
    return tl::unexpected(Fail{TlsProbeStep::handshake, text});
  }

  // Returns a reference of our own, released by `peer_owner`.
  X509* peer = SSL_get1_peer_certificate(ssl.get());
  if (peer == nullptr) return tl::unexpected(Fail{TlsProbeStep::no_certificate, "no peer certificate"});
  std::unique_ptr<X509, decltype(&X509_free)> peer_owner(peer, &X509_free);
  unsigned char* der = nullptr;
  // With `der` null, i2d_X509 allocates the buffer, which OPENSSL_free releases below.
  const int der_len = i2d_X509(peer, &der);
  if (der_len <= 0) return tl::unexpected(Fail{TlsProbeStep::certificate_access, openssl_error_text()});
  // d2i_X509 advances the pointer it is given, so it gets a copy and `der` still points to the
  // start for the free.
  const unsigned char* p = der;
  std::unique_ptr<X509, decltype(&X509_free)> parsed(d2i_X509(nullptr, &p, der_len), &X509_free);
  OPENSSL_free(der);
  if (!parsed) return tl::unexpected(Fail{TlsProbeStep::certificate_parse, openssl_error_text()});

  PeerCertificate out;
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(parsed.get()), &tm) != 1)
    return tl::unexpected(Fail{TlsProbeStep::certificate_parse, "the notAfter time does not parse"});
  // Certificate times are in GMT, so timegm is used; mktime would apply the local time zone.
  out.not_after_unix = static_cast<std::int64_t>(timegm(&tm));
  out.issuer = render_name(X509_get_issuer_name(parsed.get()));
  // Sends the close notice once and does not wait for the server's; the result is already
  // complete.
  SSL_shutdown(ssl.get());
  return out;
}

}  // namespace corvane::platform
