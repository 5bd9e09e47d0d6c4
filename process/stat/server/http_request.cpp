/*
 * Turns the raw bytes of a request into a parsed head or a refusal status, picks a route from that
 * head, and builds the head of the answer. The caller feeds its buffer to the parser repeatedly,
 * dropping the consumed bytes each time; the parser's callbacks fill head_ and count fields along
 * the way. The free functions keep no state: they read the strings saved in the head for the
 * route, the gzip choice and the credentials, and responseHead formats the reply.
 */
#include "process/stat/server/http_request.h"

#include <array>
#include <string>

#include <boost/beast/http/error.hpp>

namespace iphelper::stat::server {
namespace http = boost::beast::http;

RequestParser::RequestParser(const RequestLimits& limits) : limits_(limits) {
  // Beast's own bound on the bytes that it looks at for the head, which it
  // parses once it has seen the head's end: the same as the buffer's.
  header_limit(static_cast<std::uint32_t>(limits.maxHead));
  body_limit(limits.maxBody);
}

RequestParser::Fed RequestParser::feed(std::string_view bytes, bool bufferFull) {
  Fed fed;
  fed.consumed = put(boost::asio::buffer(bytes.data(), bytes.size()), fed.ec);
  // With the buffer full, waiting for more bytes cannot finish the head, so need_more becomes
  // header_limit and gets a status below.
  if (fed.ec == http::error::need_more && bufferFull && !is_header_done())
    fed.ec = http::error::header_limit;
  if (!fed.ec || fed.ec == http::error::need_more) return fed;
  if (fed.ec == http::error::header_limit) {
    // Beast can stop at its limit before on_request_impl has run, so the raw bytes are searched as
    // well: 16384 bytes without a CRLF give 414, a finished request line with an endless field
    // after it 431.
    const bool lineEnded =
        requestLine_ || bytes.substr(0, limits_.maxHead).find("\r\n") != std::string_view::npos;
    refusal_ = lineEnded ? 431 : 414;
  } else if (fed.ec == http::error::body_limit) {
    refusal_ = 413;
  }
  // Errors set by the callbacks below keep the status they set.
  return fed;
}

void RequestParser::on_request_impl(http::verb method, boost::beast::string_view,
                                    boost::beast::string_view target, int version,
                                    boost::beast::error_code&) {
  requestLine_ = true;
  head_.method = method;
  // Copied, because the view points into the caller's buffer, whose bytes are consumed after the
  // feed.
  head_.target.assign(target.data(), target.size());
  head_.version = version;
}

void RequestParser::on_field_impl(http::field name, boost::beast::string_view,
                                  boost::beast::string_view value, boost::beast::error_code& ec) {
  // With a limit of 100 the 101st field ends the parse. feed() then sees header_limit with
  // requestLine_ already set, and arrives at 431 too.
  if (++fields_ > limits_.maxHeaders) {
    refusal_ = 431;
    ec = http::error::header_limit;
    return;
  }
  // A repeated Authorization field replaces the earlier one, while repeated Accept-Encoding fields
  // add up to one list for acceptsGzip.
  if (name == http::field::authorization) {
    head_.authorization.assign(value.data(), value.size());
  } else if (name == http::field::accept_encoding) {
    if (!head_.acceptEncoding.empty()) head_.acceptEncoding += ", ";
    head_.acceptEncoding.append(value.data(), value.size());
  }
}

Route routeOf(const RequestHead& head) {
  std::string_view path = head.target;
  path = path.substr(0, path.find('?'));
  // The path is judged before the method, so a POST to an unknown path is notFound, not
  // methodNotAllowed.
  if (path != "/metrics" && path != "/") return Route::notFound;
  if (head.method != http::verb::get && head.method != http::verb::head)
    return Route::methodNotAllowed;
  return path == "/" ? Route::index : Route::metrics;
}

namespace {

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  // Blank text ends here: substr would throw on a start of npos.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Folds ASCII letters of `text` alone, so `lower` must already be in lower case.
bool equalsFolded(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lower[i]) return false;
  }
  return true;
}

// "q=0", "q=0.0", "q=0.000": a coding refused.
bool zeroWeight(std::string_view parameters) {
  while (!parameters.empty()) {
    const auto semicolon = parameters.find(';');
    const std::string_view parameter = trimmed(parameters.substr(0, semicolon));
    // The last parameter needs its own case: npos + 1 wraps to 0, which would start the same text
    // over without end.
    parameters =
        semicolon == std::string_view::npos ? std::string_view() : parameters.substr(semicolon + 1);
    if (parameter.size() < 2 || (parameter[0] != 'q' && parameter[0] != 'Q') ||
        parameter[1] != '=') {
      continue;
    }
    const std::string_view weight = trimmed(parameter.substr(2));
    // The first q found decides. "0.000" has nothing but zeros and dots after its first digit and
    // is zero; "0.5" stops at the 5 and is not.
    return !weight.empty() && weight[0] == '0' &&
           weight.find_first_not_of("0.", 1) == std::string_view::npos;
  }
  return false;
}

}  // namespace

bool acceptsGzip(std::string_view acceptEncoding) {
  bool gzip = false, refused = false;
  while (!acceptEncoding.empty()) {
    const auto comma = acceptEncoding.find(',');
    const std::string_view item = acceptEncoding.substr(0, comma);
    acceptEncoding =
        comma == std::string_view::npos ? std::string_view() : acceptEncoding.substr(comma + 1);
    const auto semicolon = item.find(';');
    const std::string_view coding = trimmed(item.substr(0, semicolon));
    const bool zero = semicolon != std::string_view::npos && zeroWeight(item.substr(semicolon + 1));
    if (equalsFolded(coding, "gzip") || equalsFolded(coding, "x-gzip")) {
      if (zero)
        refused = true;
      else
        gzip = true;
    } else if (coding == "*" && !zero) {
      // "*" with a zero weight is passed over, so "gzip, *;q=0" still takes gzip.
      gzip = true;
    }
  }
  // A named refusal wins whatever the order: "gzip;q=0, *" sets both flags and gives false.
  return gzip && !refused;
}

namespace {

// The value of a base64 digit, or -1.
int base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // "=" ends up here too, which is how padding in a wrong place fails the decoding.
  return -1;
}

// Base64 with its padding, or none.
std::optional<std::string> base64Decoded(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::array<int, 4> digits{};
    std::size_t padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      const bool last = i + 4 == text.size();
      // Padding counts in the last group alone, as its fourth character, or its third when the
      // fourth is "=" as well.
      if (c == '=' && last && j >= 2 && (j == 3 || text[i + 3] == '=')) {
        ++padding;
        continue;
      }
      if (padding != 0) return std::nullopt;
      digits.at(j) = base64Digit(c);
      if (digits.at(j) < 0) return std::nullopt;
    }
    // Padded places stay 0, so the bytes keep their position: "Zm8=" has digits 25, 38, 60 and 0,
    // the word 0x666f00, and with one padding yields the two bytes "fo".
    const auto word =
        static_cast<std::uint32_t>(digits[0] << 18 | digits[1] << 12 | digits[2] << 6 | digits[3]);
    out += static_cast<char>(word >> 16 & 0xff);
    if (padding < 2) out += static_cast<char>(word >> 8 & 0xff);
    if (padding < 1) out += static_cast<char>(word & 0xff);
  }
  return out;
}

}  // namespace

std::optional<BasicCredentials> basicCredentials(std::string_view authorization) {
  authorization = trimmed(authorization);
  const auto space = authorization.find(' ');
  if (space == std::string_view::npos || !equalsFolded(authorization.substr(0, space), "basic"))
    return std::nullopt;
  // The rest still begins with the space found, and trimming drops it along with any further ones.
  const std::optional<std::string> decoded = base64Decoded(trimmed(authorization.substr(space)));
  if (!decoded) return std::nullopt;
  // Split at the first colon, so a password may hold colons: "a:b:c" is user "a" and password
  // "b:c". Either part may be empty.
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return BasicCredentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
}

// The views refer to string literals, so a caller may keep one as a reply's body while it is
// written.
std::string_view reasonOf(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

std::string responseHead(const Reply& reply, bool close, int version) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " ";
  head += reasonOf(reply.status);
  head += "\r\nContent-Type: ";
  head += reply.contentType;
  head += "\r\n";
  // The size is that of the body as given, already compressed where gzip is set. HEAD of the index
  // page announces this length though no body is sent.
  if (reply.withLength) head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  if (reply.gzip) head += "Content-Encoding: gzip\r\n";
  if (reply.vary) head += "Vary: Accept-Encoding\r\n";
  if (reply.allow) head += "Allow: GET, HEAD\r\n";
  if (reply.challenge)
    head += "WWW-Authenticate: Basic realm=\"iphelper-stat\", charset=\"UTF-8\"\r\n";
  // HTTP/1.1 keeps a connection open unless told otherwise, so only a 1.0 client needs keep-alive
  // spelled out.
  if (close)
    head += "Connection: close\r\n";
  else if (version == 10)
    head += "Connection: keep-alive\r\n";
  head += "\r\n";
  return head;
}

}  // namespace iphelper::stat::server
