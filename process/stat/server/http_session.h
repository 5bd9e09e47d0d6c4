#pragma once

// Internal to iphelper-stat's server: the connections and what they share.
//
// One thread (the server's) runs every connection through Boost.Asio, so
// that an idle, dripping or slow client holds nothing but its socket and a
// buffer of at most a head's bound; the table reads run on the command's main
// thread (ReadGroup), as a one-shot listing's do, and bcrypt on a thread of
// its own (Checks). Everything in this header but those two is touched by
// the server's thread alone, and every connection is made and destroyed
// there.
//
// A connection's life:
//   accepted -> [TLS: first bytes, handshake] -> waiting for a request (idle,
//   then its head due within headTime of its first byte; the first request
//   within headTime of the accept) -> working (the password checked, the
//   scrape read, the answer written within writeTime) -> waiting again, or
//   lingering (sending side shut, what the client still sends dropped) and
//   closed. To make room, the connection that has waited longest for a
//   request (or lingered) is closed first, and where none waits, the one that
//   has been writing its answer longest (a client that does not read).

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>

#include "process/stat/prometheus.h"
#include "process/stat/server/credentials.h"
#include "process/stat/server/http_request.h"

namespace iphelper::stat::server {

using SteadyClock = std::chrono::steady_clock;

// The server's bounds.
struct Limits {
  RequestLimits request;
  // Open connections; past it the one that has waited longest for a request
  // is closed, where none waits the one that has written longest, and where
  // none writes, the new one.
  std::size_t maxConnections = 1024;
  // Requests waiting for a table read or for the read that runs; past it a
  // scrape is answered 503 at once. 0: no bound.
  std::size_t maxRequests = 40;
  // Passwords waiting for bcrypt; past it 503.
  std::size_t maxChecks = 16;
  std::chrono::milliseconds headTime{10'000};   // a request's whole head (a TLS handshake's too)
  std::chrono::milliseconds idleTime{60'000};   // from an answer to the next request's first byte
  std::chrono::milliseconds writeTime{60'000};  // an answer, whole
  std::chrono::milliseconds lingerTime{2'000};  // a closing connection's last reads
};

// The exposition of one table read, and its gzip where a request asked for it.
struct Body {
  std::string text, gzip;
};
using SharedBody = std::shared_ptr<const Body>;

// Table reads on the thread that calls run() (the command's main thread, as
// for a one-shot listing), each for the requests asked before
// it started: requests that arrive together share one read, and none is
// answered from a read that began before it came. Tickets number the asks;
// a read covers every ticket up to the last one asked when it started, and
// `deliver` (called on the reading thread) gets that ticket and the body, null
// where the read ran out of memory.
class ReadGroup {
 public:
  using Deliver = std::function<void(std::uint64_t covers, SharedBody body)>;
  ReadGroup(std::function<std::string()> read, Deliver deliver);
  ReadGroup(const ReadGroup&) = delete;
  ReadGroup& operator=(const ReadGroup&) = delete;

  // Asks for a read for `ticket` (larger than any before), gzipped as well
  // where `gzip`.
  void ask(std::uint64_t ticket, bool gzip);
  // Reads as asked until stop(); the read under way ends first.
  void run();
  void stop();

 private:
  const std::function<std::string()> read_;
  const Deliver deliver_;
  std::mutex mutex_;  // guards the four below
  std::condition_variable wake_;
  std::uint64_t asked_ = 0, covered_ = 0;
  bool gzip_ = false, stop_ = false;
};

// bcrypt checks on a thread of their own, in the order asked: `check` runs
// there with each job's text, and `deliver` with its ticket and result.
class Checks {
 public:
  using Check = std::function<bool(const std::string& authorization)>;
  using Deliver = std::function<void(std::uint64_t ticket, bool passed)>;
  Checks(Check check, Deliver deliver);
  ~Checks();
  Checks(const Checks&) = delete;
  Checks& operator=(const Checks&) = delete;

  void ask(std::uint64_t ticket, std::string authorization);

 private:
  void loop();

  const Check check_;
  const Deliver deliver_;
  std::mutex mutex_;  // guards the three below
  std::condition_variable wake_;
  std::deque<std::pair<std::uint64_t, std::string>> jobs_;
  bool stop_ = false;
  std::thread thread_;  // last
};

class Hub;

// What the hub knows of a connection: it can be closed to make room.
class Connection {
 public:
  explicit Connection(Hub& hub);
  virtual ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Closes the socket at once; the pending operations end with an error,
  // which ends the connection. Again: nothing.
  void close() noexcept;

 protected:
  virtual void closeSocket() noexcept = 0;
  Hub& hub_;

 private:
  friend class Hub;
  std::list<Connection*>* list_ = nullptr;  // Hub::waiting_ or Hub::writing_, or none
  std::list<Connection*>::iterator place_;  // in *list_
  bool closed_ = false;
};

// What the connections share, on the server's thread: the bounds, the count
// of open connections and the order in which they wait, the requests that
// wait for a read or a check.
//
// The hub owns the server's io_context, made first and destroyed first of
// its members (with the connections that its handlers hold, which tell the
// hub as they close), after the two threads have stopped.
class Hub {
 public:
  Hub(const Limits& limits, Credentials* credentials);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Makes the reads (`read` gives one exposition) and starts the checks'
  // thread.
  void start(std::function<std::string()> read);
  // The reads, which the caller runs on its thread.
  [[nodiscard]] ReadGroup& reads() noexcept { return *reader_; }

  [[nodiscard]] boost::asio::io_context& io() noexcept { return *io_; }
  [[nodiscard]] const Limits& limits() const noexcept { return limits_; }
  [[nodiscard]] Credentials* credentials() noexcept { return credentials_; }

  // Before a new connection: true where it fits, closing the connection that
  // has waited longest, or else written longest, where all places are taken;
  // false where none waits or writes.
  [[nodiscard]] bool makeRoom();
  // Closes the connection that has waited longest, if any: out of descriptors.
  void closeOldest() noexcept;
  void opened() noexcept { ++open_; }
  void closed(Connection& connection) noexcept;
  // The connection waits for a request (or lingers): the first to go when
  // room is needed. Again: it goes to the end.
  void waiting(Connection& connection) { place(connection, waiting_); }
  // The connection writes an answer: the next to go.
  void writing(Connection& connection) { place(connection, writing_); }
  // The connection waits for a read or a check: it stays.
  static void working(Connection& connection) noexcept;
  [[nodiscard]] std::size_t open() const noexcept { return open_; }

  // A table read for `answer`, after now: false (answer 503) where
  // maxRequests requests wait already.
  [[nodiscard]] bool askRead(bool gzip, std::function<void(SharedBody)> answer);
  // A bcrypt check of `authorization` for `answer`: false where maxChecks wait.
  [[nodiscard]] bool askCheck(std::string authorization, std::function<void(bool)> answer);

 private:
  static void place(Connection& connection, std::list<Connection*>& list);
  void delivered(std::uint64_t covers, const SharedBody& body);
  void checked(std::uint64_t ticket, bool passed);

  std::unique_ptr<boost::asio::io_context> io_;
  const Limits limits_;
  Credentials* const credentials_;
  std::size_t open_ = 0;
  std::list<Connection*> waiting_, writing_;  // each the longest first
  std::uint64_t tickets_ = 0;
  std::deque<std::pair<std::uint64_t, std::function<void(SharedBody)>>> reads_;
  std::map<std::uint64_t, std::function<void(bool)>> checks_;
  // Reset first in the destructor, so that the checks' thread stops before
  // the io_context goes.
  std::unique_ptr<Checks> checker_;
  std::unique_ptr<ReadGroup> reader_;
};

// The text of the index page.
inline constexpr std::string_view indexText =
    "iphelper-stat: the endpoint tables are at /metrics\n";

// One connection over Stream: boost::beast::tcp_stream, or asio::ssl's stream
// over one. start() differs between the two and is defined beside each.
template <class Stream>
class Session final : public Connection, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Hub& hub, Stream stream)
      : Connection(hub),
        stream_(std::move(stream)),
        buffer_(hub.limits().request.maxHead),
        due_(SteadyClock::now() + hub.limits().headTime) {
    hub_.opened();
  }
  ~Session() override { close(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void start();

 private:
  using Self = std::shared_ptr<Session>;
  Self self() { return this->shared_from_this(); }
  auto& tcp() { return boost::beast::get_lowest_layer(stream_); }

  void closeSocket() noexcept override {
    boost::beast::error_code ignored;
    tcp().socket().close(ignored);
  }

  // The next request on the connection, from what the buffer holds first.
  void nextRequest() {
    parser_.emplace(hub_.limits().request);
    routed_ = false;
    if (answered_ != 0) {
      firstByte_ = buffer_.size() == 0;
      due_ = SteadyClock::now() + (firstByte_ ? hub_.limits().idleTime : hub_.limits().headTime);
    }
    hub_.waiting(*this);
    parse();
  }

  void parse() {
    while (buffer_.size() != 0) {
      const auto data = buffer_.data();
      const RequestParser::Fed fed =
          parser_->feed({static_cast<const char*>(data.data()), data.size()},
                        buffer_.size() >= buffer_.max_size());
      buffer_.consume(fed.consumed);
      if (fed.ec && fed.ec != boost::beast::http::error::need_more)
        return refuse(parser_->refusal());
      if (parser_->is_header_done() && !routed_) {
        routed_ = true;
        route_ = routeOf(parser_->head());
        // A refusal goes at once, without the body that may follow.
        if (route_ == Route::notFound || route_ == Route::methodNotAllowed) return handle();
      }
      if (parser_->is_done()) return handle();
      if (fed.ec) break;
    }
    readSome();
  }

  void readSome() {
    const std::size_t room = std::min<std::size_t>(4096, buffer_.max_size() - buffer_.size());
    if (room == 0) return refuse(431);
    tcp().expires_at(due_);
    stream_.async_read_some(buffer_.prepare(room),
                            [self = self()](boost::beast::error_code ec, std::size_t n) {
                              // A time-out, the client's end or a close by the hub
                              // ends the connection.
                              if (ec) return;
                              self->buffer_.commit(n);
                              if (self->firstByte_) {
                                self->firstByte_ = false;
                                self->due_ = SteadyClock::now() + self->hub_.limits().headTime;
                              }
                              self->parse();
                            });
  }

  void handle() {
    Hub::working(*this);
    const RequestHead& head = parser_->head();
    version_ = head.version;
    keepAlive_ = parser_->keep_alive() && parser_->is_done();
    Credentials* const credentials = hub_.credentials();
    if (credentials != nullptr) {
      switch (credentials->known(head.authorization)) {
        case Credentials::Verdict::allowed: break;
        case Credentials::Verdict::denied: return respond(unauthorized());
        case Credentials::Verdict::unknown: {
          const bool asked = hub_.askCheck(head.authorization, [self = self()](bool passed) {
            if (!passed) return self->respond(unauthorized());
            self->hub_.credentials()->remember(self->parser_->head().authorization);
            self->dispatch();
          });
          if (!asked) respond(busy());
          return;
        }
      }
    }
    dispatch();
  }

  static Reply unauthorized() {
    Reply reply;
    reply.status = 401;
    reply.body = "iphelper-stat: this server asks for a user and password\n";
    reply.challenge = true;
    return reply;
  }

  static Reply busy() {
    Reply reply;
    reply.status = 503;
    reply.body = "iphelper-stat: too many requests at once\n";
    return reply;
  }

  void dispatch() {
    Reply reply;
    switch (route_) {
      case Route::index: reply.body = indexText; break;
      case Route::notFound:
        reply.status = 404;
        reply.body = "iphelper-stat: not found; the endpoint tables are at /metrics\n";
        break;
      case Route::methodNotAllowed:
        reply.status = 405;
        reply.body = "iphelper-stat: only GET and HEAD\n";
        reply.allow = true;
        break;
      case Route::metrics: {
        reply.contentType = expositionContentType;
        reply.vary = true;
        // HEAD answers without a table read: the length is the next read's.
        if (parser_->head().method == boost::beast::http::verb::head) {
          reply.withLength = false;
          break;
        }
        gzip_ = acceptsGzip(parser_->head().acceptEncoding);
        const bool asked = hub_.askRead(
            gzip_, [self = self()](SharedBody body) { self->answer(std::move(body)); });
        if (!asked) respond(busy());
        return;
      }
    }
    respond(reply);
  }

  void answer(SharedBody body) {
    if (!body) {
      Reply reply;
      reply.status = 500;
      reply.body = "iphelper-stat: out of memory for the exposition\n";
      return respond(reply);
    }
    body_ = std::move(body);
    Reply reply;
    reply.contentType = expositionContentType;
    reply.vary = true;
    reply.gzip = gzip_;
    reply.body = gzip_ ? body_->gzip : body_->text;
    respond(reply);
  }

  void refuse(unsigned status) {
    Reply reply;
    reply.status = status;
    reply.body = reasonOf(status);
    keepAlive_ = false;
    respond(reply);
  }

  // Writes the head and the body, whole or not at all within writeTime; then
  // the next request, or the close.
  void respond(const Reply& reply) {
    hub_.writing(*this);
    const bool close = !keepAlive_ || !parser_ || !parser_->is_done();
    keepAlive_ = !close;
    head_ = responseHead(reply, close, version_);
    const bool headOnly = parser_ && parser_->head().method == boost::beast::http::verb::head;
    const std::array<boost::asio::const_buffer, 2> buffers = {
        boost::asio::buffer(head_),
        headOnly ? boost::asio::const_buffer() : boost::asio::buffer(reply.body)};
    tcp().expires_after(hub_.limits().writeTime);
    boost::asio::async_write(stream_, buffers,
                             [self = self()](boost::beast::error_code ec, std::size_t) {
                               self->body_.reset();
                               if (ec) return;
                               ++self->answered_;
                               if (self->keepAlive_) return self->nextRequest();
                               self->linger();
                             });
  }

  // Writes `text`, which outlives the connection, on the TCP connection
  // beneath any TLS, and closes it.
  void writePlain(std::string_view text) {
    hub_.writing(*this);
    tcp().expires_after(hub_.limits().writeTime);
    boost::asio::async_write(tcp(), boost::asio::buffer(text.data(), text.size()),
                             [self = self()](boost::beast::error_code ec, std::size_t) {
                               if (!ec) self->linger();
                             });
  }

  // The answer sent, the sending side is shut and what the client still
  // sends is read and dropped until it closes, or lingerTime is over: a close
  // with bytes unread would reset the connection and lose the answer.
  void linger() {
    hub_.waiting(*this);
    boost::beast::error_code ignored;
    tcp().socket().shutdown(boost::asio::socket_base::shutdown_send, ignored);
    due_ = SteadyClock::now() + hub_.limits().lingerTime;
    drain();
  }

  void drain() {
    buffer_.clear();
    tcp().expires_at(due_);
    tcp().async_read_some(buffer_.prepare(buffer_.max_size()),
                          [self = self()](boost::beast::error_code ec, std::size_t) {
                            if (!ec) self->drain();
                          });
  }

  Stream stream_;
  boost::beast::flat_buffer buffer_;  // unparsed bytes, at most a head's bound
  SteadyClock::time_point due_;       // the end of the wait at hand
  bool firstByte_ = false;            // waiting for a request's first byte (idle)
  std::optional<RequestParser> parser_;
  bool routed_ = false;
  Route route_ = Route::notFound;
  int version_ = 11;
  bool keepAlive_ = false, gzip_ = false;
  std::size_t answered_ = 0;
  std::string head_;  // the answer's head, while it is written
  SharedBody body_;   // the exposition, while it is written
};

}  // namespace iphelper::stat::server
