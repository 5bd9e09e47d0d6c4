/*
 * Serves the metrics over HTTP or HTTPS with the work split by thread, so that a slow table read
 * or password check doesn't hold up the sockets. The connections run on one io_context thread; Hub
 * gives each request that needs a read or a check a ticket, keeps its answer callback, and passes
 * the ticket to ReadGroup or Checks. Those two work on other threads and post their results back,
 * so the callbacks run on the io_context's thread. serve() sets all this up, runs the reads on its
 * caller's thread, and returns once a signal has stopped both loops.
 */
#include "process/stat/http_server.h"

#include <csignal>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "process/stat/server/gzip.h"
#include "process/stat/server/http_session.h"
#include "process/stat/server/serve.h"
#include "process/stat/server/tls.h"
#include "process/stat/server/web_config.h"
#include "process/stat/socket_options.h"

namespace iphelper::stat::server {

namespace asio = boost::asio;

namespace {

// Posts `handler` to `io` from another thread; a post that finds no memory is
// tried again, for a connection waits on it.
template <class Handler>
void postSurely(asio::io_context& io, Handler handler) {
  for (;;) {
    try {
      // Passed as a copy, not moved: a post that throws leaves `handler` whole for the next try.
      asio::post(io, handler);
      return;
    } catch (const std::bad_alloc&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

}  // namespace

ReadGroup::ReadGroup(std::function<std::string()> read, Deliver deliver)
    : read_(std::move(read)), deliver_(std::move(deliver)) {}

// Tickets only rise, so the latest one stands for all before it. gzip adds up instead: one asker
// that wants it is enough for the next read to be compressed.
void ReadGroup::ask(std::uint64_t ticket, bool gzip) {
  {
    const std::lock_guard lock(mutex_);
    asked_ = ticket;
    gzip_ = gzip_ || gzip;
  }
  wake_.notify_one();
}

void ReadGroup::stop() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
}

void ReadGroup::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Asks that come during a read leave asked_ ahead of covered_. With ticket 3 being read and 5
    // asked meanwhile, covered_ becomes 3, the wait passes at once, and a second read covers 5.
    wake_.wait(lock, [this] { return stop_ || asked_ != covered_; });
    if (stop_) return;
    // Fixed before the read starts: a ticket that comes later must not be answered from tables
    // read before it. gzip_ is cleared here for the same reason, so that a wish made during the
    // read counts for the next.
    const std::uint64_t covers = asked_;
    const bool gzip = gzip_;
    gzip_ = false;
    lock.unlock();
    SharedBody body;
    try {
      auto made = std::make_shared<Body>();
      made->text = read_();
      if (gzip) made->gzip = gzipped(made->text);
      body = std::move(made);
    } catch (const std::bad_alloc&) {
      body = nullptr;  // answered 500
    }
    // Called without the mutex, since delivering may sleep and retry for want of memory, and ask()
    // must not block the connections' thread meanwhile.
    deliver_(covers, body);
    lock.lock();
    covered_ = covers;
  }
}

// The thread starts inside the initializer list, so each member that loop() uses has to be
// declared before thread_.
Checks::Checks(Check check, Deliver deliver)
    : check_(std::move(check)), deliver_(std::move(deliver)), thread_([this] { loop(); }) {}

Checks::~Checks() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  // Waits for a check that is under way; jobs still queued are dropped without an answer.
  thread_.join();
}

void Checks::ask(std::uint64_t ticket, std::string authorization) {
  {
    const std::lock_guard lock(mutex_);
    jobs_.emplace_back(ticket, std::move(authorization));
  }
  wake_.notify_one();
}

void Checks::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
    if (stop_) return;
    const auto [ticket, authorization] = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    // Stays false unless the check itself says otherwise, so running out of memory refuses the
    // request.
    bool passed = false;
    try {
      passed = check_(authorization);
    } catch (const std::bad_alloc&) {
      passed = false;
    }
    deliver_(ticket, passed);
    lock.lock();
  }
}

Connection::Connection(Hub& hub) : hub_(hub) {}

void Connection::close() noexcept {
  // Makes close() harmless when repeated, so that the hub counts a connection down only once.
  if (closed_) return;
  closed_ = true;
  hub_.closed(*this);
  closeSocket();
}

Hub::Hub(const Limits& limits, Credentials* credentials)
    : io_(std::make_unique<asio::io_context>(1)), limits_(limits), credentials_(credentials) {}

Hub::~Hub() {
  // The order matters: Checks' thread posts to *io_, so it is joined before io_ goes. reader_ has
  // no thread of its own; its run() must have returned by now.
  checker_.reset();
  reader_.reset();
  // The connections that wait for a read or a check close while their
  // io_context is there; then those that its handlers hold.
  reads_.clear();
  checks_.clear();
  // Reset here rather than left to member destruction, so that connections held by pending
  // handlers close while the hub's lists and counters still exist.
  io_.reset();
}

void Hub::start(std::function<std::string()> read) {
  reader_ =
      std::make_unique<ReadGroup>(std::move(read), [this](std::uint64_t covers, SharedBody body) {
        postSurely(*io_, [this, covers, body = std::move(body)] { delivered(covers, body); });
      });
  // Without credentials there is no checker_, and askCheck() must not be called, for it uses
  // checker_ unchecked.
  if (credentials_ != nullptr) {
    checker_ = std::make_unique<Checks>(
        [this](const std::string& authorization) { return credentials_->verify(authorization); },
        [this](std::uint64_t ticket, bool passed) {
          postSurely(*io_, [this, ticket, passed] { checked(ticket, passed); });
        });
  }
}

bool Hub::makeRoom() {
  // The newcomer isn't counted yet, so the loop leaves a place for it: with a bound of 2 and 2
  // open, one is closed. Idle connections go first, then those being written to, the longest
  // placed first; one that is on neither list is spared. Each close() takes its connection off the
  // list and lowers open_, which ends the loop.
  while (open_ >= limits_.maxConnections) {
    if (!waiting_.empty()) {
      waiting_.front()->close();
    } else if (!writing_.empty()) {
      writing_.front()->close();
    } else {
      return false;
    }
  }
  return true;
}

void Hub::closeOldest() noexcept {
  if (!waiting_.empty()) waiting_.front()->close();
}

void Hub::closed(Connection& connection) noexcept {
  working(connection);
  --open_;
}

void Hub::place(Connection& connection, std::list<Connection*>& list) {
  if (connection.list_ == nullptr) {
    list.push_back(&connection);
    connection.place_ = std::prev(list.end());
  } else {
    // Moves the existing node, from the other list or within the same one, so it allocates nothing
    // and place_ stays valid. The end of a list is its newest entry, on which makeRoom() and
    // closeOldest() rely.
    list.splice(list.end(), *connection.list_, connection.place_);
  }
  connection.list_ = &list;
}

void Hub::working(Connection& connection) noexcept {
  if (connection.list_ == nullptr) return;
  connection.list_->erase(connection.place_);
  connection.list_ = nullptr;
}

bool Hub::askRead(bool gzip, std::function<void(SharedBody)> answer) {
  // Counts the requests still waiting for a body, not those whose answer is being sent. A bound of
  // 0 means none.
  if (limits_.maxRequests != 0 && reads_.size() >= limits_.maxRequests) return false;
  const std::uint64_t ticket = ++tickets_;
  reads_.emplace_back(ticket, std::move(answer));
  reader_->ask(ticket, gzip);
  return true;
}

bool Hub::askCheck(std::string authorization, std::function<void(bool)> answer) {
  // Unlike maxRequests, a bound of 0 here refuses every check.
  if (checks_.size() >= limits_.maxChecks) return false;
  const std::uint64_t ticket = ++tickets_;
  checks_.emplace(ticket, std::move(answer));
  checker_->ask(ticket, std::move(authorization));
  return true;
}

void Hub::delivered(std::uint64_t covers, const SharedBody& body) {
  std::vector<std::function<void(SharedBody)>> answers;
  // Reserved first, so that no push_back below can fail after an answer has left reads_. The
  // answers run from this separate vector because one may ask for a new read and so change reads_.
  answers.reserve(reads_.size());
  // Tickets stand in rising order, so the covered ones are at the front: of 3, 5 and 8, a read
  // that covers 5 answers the first two and leaves 8 for the next.
  while (!reads_.empty() && reads_.front().first <= covers) {
    answers.push_back(std::move(reads_.front().second));
    reads_.pop_front();
  }
  // One answer that finds no memory closes its connection alone.
  for (auto& answer : answers) {
    try {
      answer(body);
    } catch (const std::bad_alloc&) {
      answer = nullptr;
    }
  }
}

void Hub::checked(std::uint64_t ticket, bool passed) {
  const auto found = checks_.find(ticket);
  if (found == checks_.end()) return;
  auto answer = std::move(found->second);
  // Erased before the call, since the answer may itself ask for another check.
  checks_.erase(found);
  answer(passed);
}

// A plain connection waits for its first request at once.
template <>
void Session<boost::beast::tcp_stream>::start() {
  nextRequest();
}

namespace {

// Accepts connections until the io_context stops, making room for each. A
// failed accept (no descriptor, no memory) closes the connection that has
// waited longest and tries again after a pause, rather than at once.
class Acceptor {
 public:
  Acceptor(Hub& hub, asio::ip::tcp::acceptor acceptor, TlsServer* tls)
      : hub_(hub), acceptor_(std::move(acceptor)), tls_(tls), pause_(hub.io()) {}

  void accept() {
    armed_ = true;
    acceptor_.async_accept([this](boost::beast::error_code ec, asio::ip::tcp::socket socket) {
      armed_ = false;
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        hub_.closeOldest();
        pause_.expires_after(std::chrono::milliseconds(50));
        pause_.async_wait([this](boost::beast::error_code waited) {
          if (!waited) accept();
        });
        return;
      }
      // Accepts again before this connection is set up, so that running out of memory below
      // doesn't end the accepting.
      accept();
      if (!hub_.makeRoom()) return;  // the new socket closes as it goes
      if (tls_ != nullptr) {
        tls_->serve(hub_, std::move(socket));
      } else {
        std::make_shared<Session<boost::beast::tcp_stream>>(
            hub_, boost::beast::tcp_stream(std::move(socket)))
            ->start();
      }
    });
  }
  // After a handler ran out of memory: accepting goes on.
  void resume() {
    if (!armed_) accept();
  }

 private:
  Hub& hub_;
  asio::ip::tcp::acceptor acceptor_;
  TlsServer* tls_;
  asio::steady_timer pause_;
  bool armed_ = false;
};

bool loopback(const asio::ip::address& address) {
  if (address.is_loopback()) return true;
  return address.is_v6() && address.to_v6().is_v4_mapped() &&
         asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
}

// The port comes apart from `at` because the bound one differs where port 0 was asked. An IPv6
// host gets brackets: "::1" and 9100 give "[::1]:9100".
std::string hostPort(const ListenAddress& at, std::uint16_t port) {
  const bool v6 = at.host.find(':') != std::string::npos;
  return (v6 ? "[" + at.host + "]" : at.host) + ":" + std::to_string(port);
}

// Descriptors kept for the table reads beside the connections: the netlink
// sockets and the folders of the owner scan.
constexpr std::size_t readDescriptors = 64;

}  // namespace

Error serve(const ServeSettings& settings, const std::function<std::string()>& read,
            const std::function<void(std::string_view url)>& listening,
            const std::function<void(std::string_view warning)>& warn) {
  const ListenAddress& at = settings.at;
  boost::system::error_code ec;
  // Parses only, without a name lookup: "localhost" is refused.
  const asio::ip::address address = asio::ip::make_address(at.host, ec);
  if (ec) return Error("cannot listen on " + hostPort(at, at.port) + ": not a numeric IP address");

  WebConfig web;
  if (!settings.webConfig.empty()) {
    ParsedWebConfig parsed = loadWebConfig(settings.webConfig);
    if (parsed.err) return Error("--web-config: " + std::string(parsed.err.text()));
    web = std::move(parsed.config);
  }
  std::unique_ptr<TlsServer> tls;
  if (web.tls) {
    MadeTls made = makeTls(*web.tls);
    if (made.err) return Error("--web-config: " + std::string(made.err.text()));
    tls = std::move(made.tls);
  }
  std::unique_ptr<Credentials> credentials;
  if (!web.users.empty()) {
    MadeCredentials made = makeCredentials(web.users);
    if (made.err) return Error("--web-config: " + std::string(made.err.text()));
    credentials = std::move(made.credentials);
  }

  Limits limits;
  limits.maxRequests = settings.maxRequests;
  limits.maxConnections = connectionRoom(limits.maxConnections, readDescriptors);
  // Declared after tls and credentials, to which it and the acceptor hold plain pointers, so that
  // it is destroyed before them.
  Hub hub(limits, credentials.get());
  asio::ip::tcp::acceptor acceptor(hub.io());
  const asio::ip::tcp::endpoint endpoint(address, at.port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    ownPortOnly(acceptor);
    acceptor.bind(endpoint, ec);
  }
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // Asked of the socket, since port 0 lets the system choose. Each step above runs only while ec
  // is clear, so the first failure is the one told below.
  const std::uint16_t port = ec ? 0 : acceptor.local_endpoint(ec).port();
  if (ec == asio::error::access_denied || ec == asio::error::no_permission)
    return Error("cannot listen on " + hostPort(at, at.port) +
                 ": permission denied (ports below 1024 need root or CAP_NET_BIND_SERVICE)");
  if (ec) return Error("cannot listen on " + hostPort(at, at.port) + ": " + ec.message());
  if (!loopback(address) && !tls && !credentials) {
    warn("--listen " + hostPort(at, port) +
         " is reached from beyond this machine, without TLS or a password (--web-config): "
         "whoever reaches it reads every process's connections");
  }

  // Has to come before any accept: a request uses reader_ at once.
  hub.start(read);
  Acceptor accepting(hub, std::move(acceptor), tls.get());
  asio::signal_set signals(hub.io(), SIGINT, SIGTERM);
  signals.async_wait([&hub](boost::system::error_code, int) { hub.io().stop(); });
  accepting.accept();
  // The socket listens already, so a client that connects right now waits in the system's queue
  // until run() begins.
  listening(std::string(tls ? "https://" : "http://") + hostPort(at, port) + "/metrics");
  // The connections on a thread of their own, the reads on this one, as a
  // one-shot listing reads; a signal stops the first, which stops the second.
  std::thread serving([&hub, &accepting] {
    for (;;) {
      try {
        // An exception that leaves run() doesn't stop the io_context, so it may be called again
        // without a restart. It returns normally after the signal's stop().
        hub.io().run();
        break;
      } catch (const std::exception&) {
        // A handler ran out of memory: its connection has gone with it.
        try {
          accepting.resume();
        } catch (const std::exception&) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
    }
    // Without this the run() below would never return and the join would not be reached.
    hub.reads().stop();
  });
  hub.reads().run();
  serving.join();
  return {};
}

}  // namespace iphelper::stat::server
