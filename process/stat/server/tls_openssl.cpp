// TLS through asio::ssl over OpenSSL.

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <utility>

#include <boost/asio/ssl.hpp>

#include "process/stat/server/http_session.h"
#include "process/stat/server/tls.h"

namespace iphelper::stat::server {

namespace asio = boost::asio;
using TlsStream = asio::ssl::stream<boost::beast::tcp_stream>;

// What a TLS port answers to plain HTTP, as Go's servers (node_exporter's)
// answer it, before it closes.
constexpr std::string_view plainOnTls =
    "HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

// The connection's first bytes are read before the handshake, within the
// first request's time: a TLS record starts with 22 (a handshake), plain
// HTTP with a method's letter.
template <>
void Session<TlsStream>::start() {
  // The session is listed as waiting before anything is read from the client.
  hub_.waiting(*this);
  // The deadline sits on the TCP stream beneath TLS, so it bounds this read and the handshake's
  // own reads and writes too: a client that connects and stays silent cannot hold the connection
  // past due_.
  tcp().expires_at(due_);
  tcp().async_read_some(buffer_.prepare(4096), [self = self()](boost::beast::error_code ec,
                                                               std::size_t n) {
    // A timeout or a closed peer ends here; nothing further is started for the session.
    if (ec) return;
    self->buffer_.commit(n);
    constexpr unsigned char handshakeRecord = 22;
    // A read without an error brought at least one byte, so there is a first byte to look at. It
    // is only looked at, not consumed: the handshake needs the whole record.
    if (*static_cast<const unsigned char*>(self->buffer_.data().data()) != handshakeRecord)
      return self->writePlain(plainOnTls);
    // The bytes already taken off the socket are handed to the handshake, which would otherwise
    // wait for a hello that has been read. `used` is how many of them it took: with 517 read and
    // 517 used, the buffer is empty and the first request is read next.
    self->stream_.async_handshake(asio::ssl::stream_base::server, self->buffer_.data(),
                                  [self](boost::beast::error_code handshaken, std::size_t used) {
                                    if (handshaken) return;
                                    self->buffer_.consume(used);
                                    // A first flight holds nothing past the client's hello.
                                    if (self->buffer_.size() != 0) return;
                                    self->nextRequest();
                                  });
  });
}

namespace {

class OpenSslServer final : public TlsServer {
 public:
  explicit OpenSslServer(std::unique_ptr<asio::ssl::context> context)
      : context_(std::move(context)) {}
  void serve(Hub& hub, asio::ip::tcp::socket socket) override {
    // This pointer is gone at the end of the statement; from then on the handlers that start()
    // leaves pending hold the session.
    std::make_shared<Session<TlsStream>>(hub, TlsStream(std::move(socket), *context_))->start();
  }

 private:
  std::unique_ptr<asio::ssl::context> context_;
};

Error fileError(std::string_view what, const std::string& path,
                const boost::system::error_code& ec) {
  return Error("cannot use " + std::string(what) + " " + path + ": " + ec.message());
}

}  // namespace

// Fills one context step by step and hands it over only when each step succeeded; an error return
// destroys it with whatever was loaded.
MadeTls makeTls(const TlsSettings& settings) {
  auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* const native = context->native_handle();
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::single_dh_use);
  // A maxVersion of 0 skips the second call, which leaves the upper end to the library. The
  // setters return 1 on success.
  if (SSL_CTX_set_min_proto_version(native, settings.minVersion) != 1 ||
      (settings.maxVersion != 0 && SSL_CTX_set_max_proto_version(native, settings.maxVersion) != 1))
    return {nullptr, Error("OpenSSL takes no such TLS version")};
  boost::system::error_code ec;
  context->use_certificate_chain_file(settings.certFile, ec);
  if (ec) return {nullptr, fileError("cert_file", settings.certFile, ec)};
  context->use_private_key_file(settings.keyFile, asio::ssl::context::pem, ec);
  if (ec) return {nullptr, fileError("key_file", settings.keyFile, ec)};
  // Compares the two files just loaded, so it has to come after both: each may be readable and
  // well formed and still belong to another pair.
  if (SSL_CTX_check_private_key(native) != 1)
    return {nullptr, Error("key_file " + settings.keyFile + " is not the key of cert_file " +
                           settings.certFile)};
  // Sessions resumed with a client's certificate need a context of their own.
  constexpr std::string_view sessionContext = "iphelper-stat";
  SSL_CTX_set_session_id_context(native,
                                 reinterpret_cast<const unsigned char*>(sessionContext.data()),
                                 static_cast<unsigned>(sessionContext.size()));
  // Replaces the verdict on the client's chain with a yes, so that a self-signed or expired
  // certificate passes where one is asked for but not verified.
  const auto anyCertificate = [](bool, asio::ssl::verify_context&) { return true; };
  switch (settings.clientAuth) {
    case ClientAuth::none: context->set_verify_mode(asio::ssl::verify_none); break;
    case ClientAuth::request:
      // On a server verify_peer is what makes it ask for a certificate; alone, it lets a client
      // that sends none go on.
      context->set_verify_mode(asio::ssl::verify_peer);
      context->set_verify_callback(anyCertificate);
      break;
    case ClientAuth::requireAny:
      context->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
      context->set_verify_callback(anyCertificate);
      break;
    case ClientAuth::verifyIfGiven:
    case ClientAuth::requireAndVerify: {
      // These CAs are what a client's chain is checked against. No callback is set in this case,
      // so OpenSSL's own verdict stands.
      context->load_verify_file(settings.clientCaFile, ec);
      if (ec) return {nullptr, fileError("client_ca_file", settings.clientCaFile, ec)};
      STACK_OF(X509_NAME)* const names = SSL_load_client_CA_file(settings.clientCaFile.c_str());
      // The names only tell clients which issuers to pick a certificate from, so the setup goes on
      // without them. The context takes ownership of the list, which must not be freed here.
      if (names != nullptr) SSL_CTX_set_client_CA_list(native, names);
      context->set_verify_mode(settings.clientAuth == ClientAuth::requireAndVerify
                                   ? asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert
                                   : asio::ssl::verify_peer);
      break;
    }
  }
  return {std::make_unique<OpenSslServer>(std::move(context)), {}};
}

}  // namespace iphelper::stat::server
