#pragma once

// Internal to iphelper-stat's server, reachable by its tests: what a request's
// head says, read by Boost.Beast's parser within bounds of the server's own,
// and what the server answers to it. Pure: the server's sockets hand the
// bytes in.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

namespace iphelper::stat::server {

// The bounds on one request. Its head (request line and header fields) is
// read whole before it is parsed: more than `maxHead` bytes are refused with
// 414 where the request line has not ended, 431 where it has, as are more
// than `maxHeaders` header fields; a body (a scrape has none) longer than
// `maxBody` with 413.
struct RequestLimits {
  std::size_t maxHead = 16384;
  std::size_t maxHeaders = 100;
  std::size_t maxBody = 4096;
};

// The parts of a request that the server reads; the rest is parsed and left.
struct RequestHead {
  boost::beast::http::verb method = boost::beast::http::verb::unknown;
  std::string target;
  int version = 11;            // 10 for HTTP/1.0, 11 for HTTP/1.1
  std::string authorization;   // the Authorization field, "" when none
  std::string acceptEncoding;  // the Accept-Encoding fields joined with ", "
};

// Boost.Beast's parser of one request with the bounds above. The body, up to
// its bound, is read and dropped. After an error, refusal() gives the status
// that answers it: 400 for a malformed request, 413, 414 or 431.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(const RequestLimits& limits);

  [[nodiscard]] const RequestHead& head() const noexcept { return head_; }
  // What the parser consumed of `bytes`, and the error that ended it, if any
  // (need_more where the request goes on past `bytes`). `bufferFull` says
  // that no more bytes fit before the parser consumes some: a head that does
  // not end there is past its bound.
  struct Fed {
    std::size_t consumed = 0;
    boost::beast::error_code ec;
  };
  [[nodiscard]] Fed feed(std::string_view bytes, bool bufferFull);
  // The status for the error that ended the parse.
  [[nodiscard]] unsigned refusal() const noexcept { return refusal_; }

 private:
  void on_request_impl(boost::beast::http::verb method, boost::beast::string_view methodText,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override {
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  RequestLimits limits_;
  RequestHead head_;
  bool requestLine_ = false;  // the request line has been read
  std::size_t fields_ = 0;
  unsigned refusal_ = 400;
};

// Where a request goes: the exposition, the index page, or a refusal.
enum class Route { metrics, index, notFound, methodNotAllowed };

// The route of a head: /metrics and / take GET and HEAD (a query after "?"
// is left aside); any other method on them is methodNotAllowed, any other
// path notFound.
[[nodiscard]] Route routeOf(const RequestHead& head);

// True where an Accept-Encoding value takes gzip: "gzip" (or "x-gzip", or
// "*") among its codings without "q=0".
[[nodiscard]] bool acceptsGzip(std::string_view acceptEncoding);

// The user and password of an Authorization value of the Basic scheme
// ("Basic " and base64 of "user:password"); none for any other value.
struct BasicCredentials {
  std::string user, password;
};
[[nodiscard]] std::optional<BasicCredentials> basicCredentials(std::string_view authorization);

// The reason phrase of the statuses that the server sends.
[[nodiscard]] std::string_view reasonOf(unsigned status);

// What a response says in its head.
struct Reply {
  unsigned status = 200;
  std::string_view contentType = "text/plain; charset=utf-8";
  std::string_view body;
  bool withLength = true;  // false for HEAD of /metrics: its length is the next read's
  bool gzip = false;       // Content-Encoding: gzip
  bool vary = false;       // Vary: Accept-Encoding, on every answer of /metrics
  bool allow = false;      // Allow: GET, HEAD
  bool challenge = false;  // WWW-Authenticate: Basic
};

// The status line and header fields of `reply`, the empty line included:
// "Connection: close" where `close`, "Connection: keep-alive" where an
// HTTP/1.0 client keeps the connection.
[[nodiscard]] std::string responseHead(const Reply& reply, bool close, int version);

}  // namespace iphelper::stat::server
