// The pure parts of --listen's server: the request's bounds, routes,
// Accept-Encoding, Basic credentials and the check that keeps a password that
// passed, the answer's head, gzip.

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/beast/http/error.hpp>

#include "process/stat/server/credentials.h"
#include "process/stat/server/gzip.h"
#include "process/stat/server/http_request.h"

namespace iphelper::stat::server {
namespace {

namespace http = boost::beast::http;

// What the session does with a buffer of `room` bytes: feed what it holds,
// drop what the parser consumed, take more bytes, until the request is done
// or refused.
struct Parsed {
  // False with a refusal of 0 means the bytes ran out before the request was complete.
  bool done = false;
  unsigned refusal = 0;  // 0 while not refused
  // Filled only when done is true; a refused or unfinished request leaves it as default-made.
  RequestHead head;
  bool keepAlive = false;
};
// Plays the session's read loop over a fixed text. At most `piece` bytes are added per turn, so a
// small piece cuts the request in the middle of names and line ends. `piece` must be above zero,
// or no byte would ever be taken.
Parsed parseIn(std::string_view bytes, std::size_t piece, std::size_t room = 16384) {
  RequestParser parser{RequestLimits{}};
  std::string buffer;
  Parsed parsed;
  while (true) {
    // The buffer never grows past room, so the subtraction cannot wrap. Once it is full, take is 0
    // and only what the parser consumes makes space again.
    const std::size_t take = std::min({piece, room - buffer.size(), bytes.size()});
    buffer.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    // The second argument tells the parser that the buffer is full. A line that does not fit in it
    // can then be refused, where otherwise the parser could only ask for more bytes.
    const RequestParser::Fed fed = parser.feed(buffer, buffer.size() >= room);
    // Bytes the parser left unread stay at the front, and the next piece is appended to them.
    buffer.erase(0, fed.consumed);
    // need_more only says that the request is incomplete so far; any other error ends the request,
    // with the parser giving the status.
    if (fed.ec && fed.ec != http::error::need_more) {
      parsed.refusal = parser.refusal();
      return parsed;
    }
    if (parser.is_done()) break;
    // Checked after is_done, because the last piece may be the one that completes the request.
    // With no bytes left but no error either, the loop goes round once more on what the buffer
    // still holds.
    if (bytes.empty() && fed.ec) return parsed;  // ran out of bytes
  }
  parsed.done = true;
  parsed.head = parser.head();
  parsed.keepAlive = parser.keep_alive();
  return parsed;
}

// Each field has its own name and line end, so headers(2) is "X-0: v" and "X-1: v", each with its
// CRLF. The blank line that ends the head is left to the caller.
std::string headers(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "X-" + std::to_string(i) + ": v\r\n";
  return text;
}

TEST(ServerRequest, ReadWithinItsBoundsWholeOrInPieces) {
  struct Case {
    std::string name, bytes;
    unsigned refusal;  // 0: the request is read
    std::string target;
  };
  // 16,401 characters with the slash, more than the 16,384 bytes of parseIn's default room, so the
  // request line cannot fit in the buffer whole.
  const std::string longTarget = "/" + std::string(16400, 'a');
  const std::string longValue(16400, 'b');
  // The bounds are tried from both sides: 100 headers pass and 101 do not; the two long values
  // make heads of 15,932 and 16,532 bytes around 16,384. The Content-Length case sends no body, so
  // its 413 must come from the declared length alone. The chunk size 1001 is hexadecimal for the
  // same 4097 bytes.
  const Case cases[] = {
      {"a scrape", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 0, "/metrics"},
      {"HTTP/1.0 HEAD", "HEAD / HTTP/1.0\r\n\r\n", 0, "/"},
      {"a small body, dropped", "GET /metrics HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 0,
       "/metrics"},
      {"a request line past its bound", "GET " + longTarget + " HTTP/1.1\r\n\r\n", 414, ""},
      {"a request line that never ends", "GET " + longTarget, 414, ""},
      {"a header line past its bound", "GET / HTTP/1.1\r\nX: " + longValue + "\r\n\r\n", 431, ""},
      {"100 headers", "GET / HTTP/1.1\r\n" + headers(100) + "\r\n", 0, "/"},
      {"a head of 16,000 bytes",
       "GET / HTTP/1.1\r\nX-1: " + std::string(8000, 'c') + "\r\nX-2: " + std::string(7900, 'd') +
           "\r\n\r\n",
       0, "/"},
      {"a head past its bound",
       "GET / HTTP/1.1\r\nX-1: " + std::string(8000, 'c') + "\r\nX-2: " + std::string(8500, 'd') +
           "\r\n\r\n",
       431, ""},
      {"101 headers", "GET / HTTP/1.1\r\n" + headers(101) + "\r\n", 431, ""},
      {"10,000 headers", "GET / HTTP/1.1\r\n" + headers(10000) + "\r\n", 431, ""},
      {"a body past its bound", "GET /metrics HTTP/1.1\r\nContent-Length: 4097\r\n\r\n", 413, ""},
      {"a chunked body past its bound",
       "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1001\r\n" + std::string(4097, 'c') +
           "\r\n0\r\n\r\n",
       413, ""},
      {"no HTTP", "HELLO THERE\r\n\r\n", 400, ""},
  };
  for (const Case& c : cases) {
    // The outcome must not depend on how the bytes arrive: as much as the buffer takes, in sevens
    // that cut across tokens, or one by one, which stops at every possible boundary.
    for (const std::size_t piece : {std::size_t{1} << 20, std::size_t{7}, std::size_t{1}}) {
      SCOPED_TRACE(c.name + ", in pieces of " + std::to_string(piece));
      const Parsed parsed = parseIn(c.bytes, piece);
      EXPECT_EQ(parsed.refusal, c.refusal);
      EXPECT_EQ(parsed.done, c.refusal == 0 && c.name != "a request line that never ends");
      if (parsed.done) {
        EXPECT_EQ(parsed.head.target, c.target);
      }
    }
  }
  const Parsed fields = parseIn(
      "GET /metrics HTTP/1.1\r\nAuthorization: Basic eDp5\r\nAccept-Encoding: br\r\n"
      "accept-encoding: gzip;q=1\r\nConnection: close\r\n\r\n",
      1 << 20);
  EXPECT_EQ(fields.head.method, http::verb::get);
  // Beast writes a version as major times ten plus minor, so 11 is HTTP/1.1 and 10 is HTTP/1.0.
  EXPECT_EQ(fields.head.version, 11);
  EXPECT_EQ(fields.head.authorization, "Basic eDp5");
  // The field came twice, in different letter case. Both values must be kept, joined in order with
  // a comma, or the gzip offer in the second would be lost.
  EXPECT_EQ(fields.head.acceptEncoding, "br, gzip;q=1");
  EXPECT_FALSE(fields.keepAlive);
  EXPECT_EQ(parseIn("GET / HTTP/1.0\r\n\r\n", 64).head.version, 10);
}

TEST(ServerRequest, RoutesAndTheirMethods) {
  struct Case {
    http::verb method;
    std::string target;
    Route route;
  };
  // The query is left out of the match, but a trailing slash makes another path. The path is
  // judged before the method: delete on /other is notFound, not methodNotAllowed.
  const Case cases[] = {
      {http::verb::get, "/metrics", Route::metrics},
      {http::verb::head, "/metrics", Route::metrics},
      {http::verb::get, "/metrics?x=1", Route::metrics},
      {http::verb::get, "/", Route::index},
      {http::verb::post, "/metrics", Route::methodNotAllowed},
      {http::verb::put, "/", Route::methodNotAllowed},
      {http::verb::options, "/metrics", Route::methodNotAllowed},
      {http::verb::trace, "/metrics", Route::methodNotAllowed},
      {http::verb::unknown, "/metrics", Route::methodNotAllowed},
      {http::verb::get, "/metrics/", Route::notFound},
      {http::verb::delete_, "/other", Route::notFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    RequestHead head;
    head.method = c.method;
    head.target = c.target;
    EXPECT_EQ(routeOf(head), c.route);
  }
}

TEST(ServerRequest, AcceptEncodingTakesGzip) {
  struct Case {
    std::string_view value;
    bool gzip;
  };
  // Names and the q parameter match in any case, and a weight of zero in any spelling refuses. An
  // explicit gzip entry wins over the star, so "*, gzip;q=0" is false though "*" alone is true. An
  // empty value offers nothing.
  constexpr Case cases[] = {
      {"gzip", true},
      {"GZip", true},
      {"x-gzip", true},
      {"deflate, gzip;q=0.5", true},
      {"br;q=1.0, gzip ; q=0.8", true},
      {"*", true},
      {"", false},
      {"identity", false},
      {"deflate, br", false},
      {"gzip;q=0", false},
      {"gzip;q=0.000", false},
      {"gzip; Q=0.0", false},
      {"*;q=0", false},
      {"*, gzip;q=0", false},
      {"gzip;q=0.001", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(acceptsGzip(c.value), c.gzip);
  }
}

TEST(ServerRequest, BasicCredentials) {
  struct Case {
    std::string_view value;
    bool basic;
    // Compared only where basic is true. The split is at the first colon, so a password may hold
    // colons and a user may not; either may be empty.
    std::string_view user, password;
  };
  constexpr Case cases[] = {
      {"Basic dXNlcjpwYXNz", true, "user", "pass"},    // user:pass
      {"basic  dXNlcjpwYXNz ", true, "user", "pass"},  // any case, blanks around
      {"Basic YTpiOmM=", true, "a", "b:c"},            // a:b:c
      {"Basic OnNlY3JldA==", true, "", "secret"},      // :secret
      {"Basic dXNlcjo=", true, "user", ""},            // user:
      {"Basic dXNlcg==", false, "", ""},               // no colon
      {"Basic dXNlcjpwYXNz=", false, "", ""},          // bad padding
      {"Basic dXNlc*pwYXNz", false, "", ""},           // not base64
      {"Bearer dXNlcjpwYXNz", false, "", ""},
      {"Basic", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto credentials = basicCredentials(c.value);
    // An ASSERT, because the lines below dereference the result, which must not happen when it is
    // empty.
    ASSERT_EQ(credentials.has_value(), c.basic);
    if (!c.basic) continue;
    EXPECT_EQ(credentials->user, c.user);
    EXPECT_EQ(credentials->password, c.password);
  }
}

TEST(ServerCredentials, BcryptOncePerPasswordThenItsDigest) {
  // Gets the hash of every fake bcrypt call: its size counts the calls and its entries tell which
  // hash was tried. The lambda below holds it by reference, so it is declared before the objects
  // that use it and outlives them.
  std::vector<std::string> bcrypts;
  CredentialCrypto crypto;
  crypto.digest = [](std::string_view text) {
    CredentialCrypto::Digest digest{};
    for (std::size_t i = 0; i < text.size(); ++i)
      digest.at(i % digest.size()) = static_cast<std::uint8_t>(digest.at(i % digest.size()) ^
                                                               static_cast<std::uint8_t>(text[i]));
    return digest;
  };
  // A fake bcrypt: the hash is "hash-of-" and the password.
  crypto.bcryptMatches = [&bcrypts](std::string_view password, const std::string& hash) {
    bcrypts.push_back(hash);
    return hash == "hash-of-" + std::string(password);
  };
  Credentials credentials({{"prometheus", "hash-of-secret"}, {"other", "hash-of-x"}}, crypto);
  const std::string good = "Basic cHJvbWV0aGV1czpzZWNyZXQ=";   // prometheus:secret
  const std::string wrong = "Basic cHJvbWV0aGV1czpzZWNyZXU=";  // prometheus:secreu
  const std::string stranger = "Basic bm9ib2R5OnNlY3JldA==";   // nobody:secret

  // A well-formed value that has not passed yet is unknown, which sends the caller on to verify.
  // Values that are not Basic credentials are denied at once, and none of these three calls may
  // run a bcrypt.
  EXPECT_EQ(credentials.known(good), Credentials::Verdict::unknown);
  EXPECT_EQ(credentials.known("Bearer x"), Credentials::Verdict::denied);
  EXPECT_EQ(credentials.known(""), Credentials::Verdict::denied);
  EXPECT_TRUE(bcrypts.empty());
  EXPECT_TRUE(credentials.verify(good));
  // Called only after verify returned true; from here on known answers allowed for this value
  // without a bcrypt.
  credentials.remember(good);
  EXPECT_EQ(bcrypts.size(), 1u);
  // Kept: no bcrypt for the same value again.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(credentials.known(good), Credentials::Verdict::allowed);
  EXPECT_EQ(bcrypts.size(), 1u);
  // Another password of the user is checked anew, and fails.
  EXPECT_EQ(credentials.known(wrong), Credentials::Verdict::unknown);
  EXPECT_FALSE(credentials.verify(wrong));
  EXPECT_EQ(bcrypts.size(), 2u);
  // A user that is not known costs a bcrypt all the same, of another hash.
  EXPECT_EQ(credentials.known(stranger), Credentials::Verdict::unknown);
  EXPECT_FALSE(credentials.verify(stranger));
  // An ASSERT, since the third entry is read next.
  ASSERT_EQ(bcrypts.size(), 3u);
  // Neither configured hash has the bcrypt form, so this one belongs to no user. It must be well
  // formed for a real bcrypt to do its full work on it, so that the time taken does not tell
  // whether the user exists.
  EXPECT_TRUE(isBcryptHash(bcrypts[2])) << bcrypts[2];
  // The kept value stays the one that passed.
  EXPECT_EQ(credentials.known(good), Credentials::Verdict::allowed);
}

TEST(ServerCredentials, BcryptHashesByTheirForm) {
  struct Case {
    std::string_view hash;
    bool bcrypt;
  };
  // The accepted form is $2a$, $2b$ or $2y$, a two-digit cost from 04 to 31, and 53 characters of
  // bcrypt's alphabet, 60 in all. The refused ones each break one part: the variant, the cost on
  // either side, the length by one, or a character.
  constexpr Case cases[] = {
      {"$2y$04$abcdefghijklmnopqrstuuKLvVYiVwiPwoRaKwUkZKXFafd3RmqEi", true},
      {"$2b$10$abcdefghijklmnopqrstuuKLvVYiVwiPwoRaKwUkZKXFafd3RmqEi", true},
      {"$2a$31$abcdefghijklmnopqrstuuKLvVYiVwiPwoRaKwUkZKXFafd3RmqEi", true},
      {"$2x$04$abcdefghijklmnopqrstuuKLvVYiVwiPwoRaKwUkZKXFafd3RmqEi", false},
      {"$2y$03$abcdefghijklmnopqrstuuKLvVYiVwiPwoRaKwUkZKXFafd3RmqEi", false},
      {"$2y$32$abcdefghijklmnopqrstuuKLvVYiVwiPwoRaKwUkZKXFafd3RmqEi", false},
      {"$2y$04$abcdefghijklmnopqrstuuKLvVYiVwiPwoRaKwUkZKXFafd3RmqE", false},
      {"$2y$04$abcdefghijklmnopqrstuuKLvVYiVwiPwoRaKwUkZKXFafd3Rmq!i", false},
      {"$6$salt$hash", false},
      {"secret", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hash);
    EXPECT_EQ(isBcryptHash(c.hash), c.bcrypt);
  }
  // Only the results are checked here, not the timing: a difference in the last byte and a shorter
  // text both count as unequal.
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "ab"));
}

TEST(ServerReply, HeadsOfTheAnswers) {
  Reply scrape;
  scrape.contentType = "text/plain; version=0.0.4; charset=utf-8";
  scrape.body = "x 1\n";
  scrape.vary = true;
  scrape.gzip = true;
  // The gzip flag only adds the header: Content-Length is 4, the size of the body as given, so the
  // body must already be packed when the head is made.
  EXPECT_EQ(responseHead(scrape, false, 11),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
            "Content-Length: 4\r\nContent-Encoding: gzip\r\nVary: Accept-Encoding\r\n\r\n");
  Reply head;
  head.withLength = false;
  // HTTP/1.0 closes by default, so staying open has to be said; under 11 the same false adds no
  // Connection line. The status line reads HTTP/1.1 for both.
  EXPECT_EQ(responseHead(head, false, 10),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: keep-alive\r\n\r\n");
  Reply refused;
  refused.status = 405;
  refused.allow = true;
  // The second argument is the wish to close, which adds Connection: close.
  EXPECT_EQ(responseHead(refused, true, 11),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 0\r\nAllow: GET, HEAD\r\nConnection: close\r\n\r\n");
  Reply challenge;
  challenge.status = 401;
  challenge.challenge = true;
  EXPECT_THAT(responseHead(challenge, false, 11),
              ::testing::HasSubstr("\r\nWWW-Authenticate: Basic realm=\"iphelper-stat\""));
}

TEST(ServerGzip, OneMemberThatZlibReadsBack) {
  // The empty text must still give a complete gzip member, and the long one runs well past a 32
  // KiB window.
  for (const std::string& text : {std::string(), std::string("x 1\n"),
                                  std::string(300000, 'a') + "iphelper_build_info 1\n"}) {
    SCOPED_TRACE(text.size());
    const std::string packed = gzipped(text);
    // The smallest gzip frame is a 10-byte header and an 8-byte trailer. It also guards the two
    // index reads below.
    ASSERT_GE(packed.size(), 18u);
    // The gzip magic bytes. The casts are needed because char may be signed, and 0x8b would then
    // compare as a negative number.
    EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8b);
    z_stream stream{};
    // 15 is the largest window and the added 16 accepts only a gzip wrapper, so a zlib or raw
    // deflate stream would fail. The zeroed stream selects zlib's default allocators.
    ASSERT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
    // The spare byte gives inflate room even for the empty text, and lets output that is one byte
    // too long show up in the comparison.
    std::string out(text.size() + 1, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    stream.avail_in = static_cast<uInt>(packed.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    // Z_STREAM_END comes only after the trailer's checksum and length agree. Inflate stops at the
    // end of the first member, so the whole text has to be in that one.
    EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    inflateEnd(&stream);
    EXPECT_EQ(out, text);
  }
}

}  // namespace
}  // namespace iphelper::stat::server
