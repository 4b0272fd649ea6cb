/*
 * Serves the hub's status over HTTP on the loop: a page, a JSON document, a metrics text and a
 * live event stream. Each accepted socket becomes a Session, held in `sessions_` until its close()
 * calls forget(). A session reads one GET, then either writes one response and closes, or turns
 * viewer and drains a queue of events. Those events come from the router, which calls the server
 * as its observer, and from a one-second tick; publish() hands both to the viewers. Sessions
 * update the server's counters directly. listen() has to succeed before start() for connections to
 * arrive.
 */
#include "http_server.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <deque>

#include "httproute.h"
#include "listener.h"
#include "logtext.h"
#include "metrics.h"
#include "nametext.h"
#include "page.h"
#include "status_json.h"

namespace veskhub {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

/// Bounds what the kernel holds for a viewer that does not read, so that
/// the viewer's own queue, which is bounded, fills and drops it.
constexpr int VIEWER_SEND_BUFFER = 64 * 1024;

// The page's scripts and styles are inline, hence 'unsafe-inline'; its requests, the event stream
// included, may go only to this server. A page that loaded anything from another host would find
// it blocked by the browser.
const char* const PAGE_POLICY =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'";

// The empty line at the end is what makes a browser dispatch the event. `data` has to be a single
// line, since a line break would end the field. The text is shared so that one copy serves every
// viewer's queue.
std::shared_ptr<const std::string> event_text(const char* event, const std::string& data) {
  return std::make_shared<const std::string>(std::string("event: ") + event + "\ndata: " + data +
                                             "\n\n");
}

}  // namespace

/// One HTTP connection: a request head read within its time and size, then
/// either one response or, for /events, an event stream until the viewer
/// goes or falls behind.
class HttpServer::Session : public std::enable_shared_from_this<Session> {
 public:
  // The buffer's cap equals the parser's header limit, so an oversized head may surface as either
  // of two errors; on_read treats them alike.
  Session(HttpServer& server, uint64_t id, tcp::socket socket)
      : server_(server), id_(id), socket_(std::move(socket)), timer_(socket_.get_executor()),
        buffer_(server.limits_.head_bytes) {}

  void start() {
    parser_.header_limit(static_cast<std::uint32_t>(server_.limits_.head_bytes));
    parser_.body_limit(0);
    arm(server_.limits_.head_time);
    http::async_read(
        socket_, buffer_, parser_,
        [self = shared_from_this()](const error_code& ec, size_t) { self->on_read(ec); });
  }

  /// Queues an event; false when the viewer is too far behind to take it.
  bool push(const std::shared_ptr<const std::string>& text) {
    // True for a closed session, so that publish() does not count it as a viewer that fell behind.
    if (closed_) return true;
    // `queued_` still includes the event being written. With a limit of 1000 and 900 queued, a
    // text of 100 is taken and one of 101 is refused.
    if (queued_ + text->size() > server_.limits_.viewer_queue_bytes) return false;
    queue_.push_back(text);
    queued_ += text->size();
    // Only one write may be under way on the socket, or the bytes of two events could mix. While
    // one runs, on_event_written picks up what was queued.
    if (!writing_) write_next();
    return true;
  }

  bool viewer() const { return viewer_; }

  // Setting `closed_` first makes handlers that are still to run return at once. forget() drops
  // the map's reference, so the caller must hold its own, as the handlers do with `self` and
  // publish() with its list.
  void close() {
    if (closed_) return;
    closed_ = true;
    if (viewer_) --server_.counters_.viewers;
    error_code ec;
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    server_.forget(id_);
  }

 private:
  /// After `limit` the socket's operation is cancelled, and its handler
  /// sees timed_out_.
  void arm(std::chrono::seconds limit) {
    // Setting a new expiry cancels the wait before it, whose handler then returns on its error.
    // One timer so serves the head, a response and each event in turn.
    timed_out_ = false;
    timer_.expires_after(limit);
    timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (ec || self->closed_) return;
      self->timed_out_ = true;
      error_code ignored;
      self->socket_.cancel(ignored);
    });
  }

  // The timeout is tested before `ec`, because the cancelled read reports a plain abort that would
  // otherwise count as a bad request. Cancelling leaves the socket open, so the refusal can still
  // be written.
  void on_read(const error_code& ec) {
    if (closed_) return;
    HttpCounters& n = server_.counters_;
    if (timed_out_) {
      ++n.timeouts;
      return refuse(http::status::request_timeout, "request head not complete in time\n");
    }
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      ++n.refused_head;
      return refuse(http::status::request_header_fields_too_large, "request head too large\n");
    }
    // The client left before sending a whole request: there is nobody to answer, and no counter
    // moves.
    if (ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset)
      return close();
    if (ec == http::error::body_limit || ec == http::error::unexpected_body) {
      ++n.bad_requests;
      return refuse(http::status::payload_too_large, "requests take no body\n");
    }
    if (ec) {
      ++n.bad_requests;
      return refuse(http::status::bad_request, "bad request\n");
    }
    // Counts every request that parsed, so a POST or an unknown path adds to both `requests` and
    // `bad_requests`.
    ++n.requests;
    const auto& req = parser_.get();
    if (req.method() != http::verb::get) {
      ++n.bad_requests;
      res_.set(http::field::allow, "GET");
      return refuse(http::status::method_not_allowed, "only GET\n");
    }
    std::string_view target(req.target().data(), req.target().size());
    switch (route_for(target)) {
      case HttpRoute::Page:
        res_.set("Content-Security-Policy", PAGE_POLICY);
        return respond(http::status::ok, "text/html; charset=utf-8",
                       std::string(STATUS_PAGE, STATUS_PAGE_SIZE));
      case HttpRoute::Status:
        return respond(http::status::ok, "application/json", server_.document());
      case HttpRoute::Metrics:
        return respond(http::status::ok, "text/plain; version=0.0.4; charset=utf-8",
                       metrics_text(server_.facts()));
      case HttpRoute::Events: return watch();
      case HttpRoute::NotFound: break;
    }
    ++n.bad_requests;
    refuse(http::status::not_found, "not found\n");
  }

  // The response head is written by hand and queued as the first item, so no event can overtake
  // it. It has no Content-Length: the stream lasts until the connection closes. `retry: 2000` has
  // the browser wait two seconds before it reconnects. Nothing is read from a viewer after this,
  // so its leaving shows when a write fails.
  void watch() {
    HttpCounters& n = server_.counters_;
    if (n.viewers >= server_.limits_.viewers) {
      ++n.refused_busy;
      return refuse(http::status::service_unavailable, "too many event streams\n");
    }
    viewer_ = true;
    ++n.viewers;
    error_code ec;
    socket_.set_option(asio::socket_base::send_buffer_size(VIEWER_SEND_BUFFER), ec);
    push(std::make_shared<const std::string>(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\nretry: 2000\n\n"));
  }

  // With nothing left to send the timer is stopped, or an idle viewer would be cut off after
  // `write_time`. The front text stays in the queue until it is written, since the write refers to
  // its bytes.
  void write_next() {
    if (queue_.empty()) {
      writing_ = false;
      timer_.cancel();
      return;
    }
    writing_ = true;
    arm(server_.limits_.write_time);
    asio::async_write(
        socket_, asio::buffer(*queue_.front()),
        [self = shared_from_this()](const error_code& ec, size_t) { self->on_event_written(ec); });
  }

  void on_event_written(const error_code& ec) {
    if (closed_) return;
    if (ec) {
      if (timed_out_) ++server_.counters_.timeouts;
      return close();
    }
    queued_ -= queue_.front()->size();
    queue_.pop_front();
    write_next();
  }

  void refuse(http::status status, const char* why) {
    respond(status, "text/plain; charset=utf-8", why);
  }

  // `res_` is a member because the write uses it after this returns. Headers set earlier, such as
  // Allow or the page's policy, are kept. prepare_payload() derives Content-Length from the body,
  // so it comes after the body is set.
  void respond(http::status status, const char* type, std::string body) {
    res_.result(status);
    res_.version(11);
    res_.set(http::field::server, "veskhub");
    res_.set(http::field::content_type, type);
    res_.set(http::field::cache_control, "no-store");
    res_.set("X-Content-Type-Options", "nosniff");
    res_.keep_alive(false);
    res_.body() = std::move(body);
    res_.prepare_payload();
    arm(server_.limits_.write_time);
    http::async_write(socket_, res_, [self = shared_from_this()](const error_code& ec, size_t) {
      if (self->closed_) return;
      if (ec && self->timed_out_) ++self->server_.counters_.timeouts;
      self->close();
    });
  }

  // May refer to a destroyed server once `closed_` is set: handlers test `closed_` before they use
  // it.
  HttpServer& server_;
  uint64_t id_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  http::request_parser<http::empty_body> parser_;
  http::response<http::string_body> res_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  size_t queued_ = 0;
  bool writing_ = false;
  bool viewer_ = false;
  bool timed_out_ = false;
  bool closed_ = false;
};

HttpServer::HttpServer(asio::io_context& io, HubRouter& router,
                       std::function<size_t()> queued_bytes, HttpLimits limits)
    : router_(router), queued_bytes_(std::move(queued_bytes)), limits_(limits), acceptor_(io),
      accept_retry_(io), ticker_(io) {
  router_.set_observer(this);
}

// Each close() calls forget(), which erases from `sessions_`; moving the map out first keeps that
// from invalidating this loop.
HttpServer::~HttpServer() {
  router_.set_observer(nullptr);
  error_code ec;
  acceptor_.close(ec);
  auto sessions = std::move(sessions_);
  sessions_.clear();
  for (auto& s : sessions) s.second->close();
}

bool HttpServer::listen(const std::string& address, uint16_t port, std::string* err) {
  return open_listener(acceptor_, address, port, err);
}

std::string HttpServer::listening_on() const {
  error_code ec;
  return endpoint_text(acceptor_.local_endpoint(ec));
}

void HttpServer::start() {
  accept_next();
  ticker_.expires_after(std::chrono::seconds(1));
  ticker_.async_wait([this](const error_code& ec) {
    if (!ec) tick();
  });
}

void HttpServer::accept_next() {
  acceptor_.async_accept(
      [this](const error_code& ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
}

void HttpServer::on_accept(const error_code& ec, tcp::socket socket) {
  // Closing the acceptor ends the pending accept with this code, and the chain of accepts stops
  // here.
  if (ec == asio::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors, most likely: accepting again at once would fail
    // again at once.
    accept_retry_.expires_after(std::chrono::milliseconds(100));
    accept_retry_.async_wait([this](const error_code& wec) {
      if (!wec) accept_next();
    });
    return;
  }
  // Viewers have a limit of their own and are left out here: of 10 sessions with 7 viewers, 3
  // count towards `connections`.
  if (sessions_.size() - counters_.viewers >= limits_.connections) {
    // Told in one write the kernel takes at once, then closed: a refused
    // client costs nothing that lasts.
    ++counters_.refused_busy;
    // Content-Length is fixed at 21, the text's 20 characters and its line break; change them
    // together.
    static const char busy[] =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 21\r\n"
        "Retry-After: 5\r\nConnection: close\r\n\r\ntoo many connections\n";
    error_code wec;
    socket.non_blocking(true, wec);
    socket.write_some(asio::buffer(busy, sizeof busy - 1), wec);
    socket.shutdown(tcp::socket::shutdown_both, wec);
    socket.close(wec);
  } else {
    uint64_t id = next_id_++;
    auto s = std::make_shared<Session>(*this, id, std::move(socket));
    sessions_.emplace(id, s);
    s->start();
  }
  accept_next();
}

void HttpServer::forget(uint64_t id) { sessions_.erase(id); }

// The result points at the router and the rates rather than copying them, so it is for use at
// once. `connections` is filled in after the counters are copied, which would overwrite it, and
// includes viewers.
StatusFacts HttpServer::facts() const {
  StatusFacts f;
  f.router = &router_;
  f.rates = &rates_;
  f.started = started_wall_;
  f.now = std::time(nullptr);
  f.uptime = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  f.outbound_queue_bytes = queued_bytes_();
  f.http = counters_;
  f.http.connections = sessions_.size();
  if (cluster_) f.cluster = cluster_();
  return f;
}

// However many clients poll, the document is built at most once per DOCUMENT_LIFETIME. The
// reference is to the cached text, which a later call may replace, so callers copy it.
const std::string& HttpServer::document() {
  auto now = std::chrono::steady_clock::now();
  if (document_.empty() || now - document_made_ >= DOCUMENT_LIFETIME) {
    document_ = json_text(status_document(facts()));
    document_made_ = now;
  }
  return document_;
}

// Rates are sampled even when nobody watches, so that a viewer who arrives later finds them
// current.
void HttpServer::tick() {
  rates_.sample(router_.hubs());
  if (counters_.viewers > 0) {
    StatusFacts f = facts();
    nlohmann::json rates = nlohmann::json::object();
    for (const auto& h : router_.hubs()) rates[hex_text(*h.name)] = rates_.last(*h.name);
    nlohmann::json tick = {{"now", static_cast<int64_t>(f.now)},
                           {"uptime", f.uptime},
                           {"totals", totals_json(f)},
                           {"rates", std::move(rates)}};
    // The nodes' states and the counters change by the second as well.
    if (f.cluster) tick["cluster"] = cluster_json(*f.cluster);
    publish("tick", json_text(tick));
  }
  ticker_.expires_after(std::chrono::seconds(1));
  ticker_.async_wait([this](const error_code& ec) {
    if (!ec) tick();
  });
}

// Viewers that are behind are gathered first and closed afterwards, because close() erases from
// the map being walked.
void HttpServer::publish(const char* event, const std::string& data) {
  auto text = event_text(event, data);
  std::vector<std::shared_ptr<Session>> behind;
  for (auto& s : sessions_)
    if (s.second->viewer() && !s.second->push(text)) behind.push_back(s.second);
  for (auto& s : behind) {
    ++counters_.viewers_dropped;
    s->close();
  }
}

// The viewer count is tested before the JSON is built, so joins cost next to nothing while nobody
// watches.
void HttpServer::endpoint_joined(const EndpointView& e) {
  if (counters_.viewers > 0) publish("join", json_text(endpoint_json(e, true)));
}

void HttpServer::endpoint_left(const EndpointView& e) {
  if (counters_.viewers > 0)
    publish("leave", json_text({{"id", e.id()}, {"hub", name_json(e.hub())}}));
}

void HttpServer::id_held(const EndpointView& e, CalcKey key, ConnId from) {
  if (counters_.viewers > 0)
    publish("id", json_text({{"calc", calcid_text(key)},
                             {"hub", name_json(e.hub())},
                             {"to", e.id()},
                             {"from", from}}));
}

void HttpServer::id_taken(const EndpointView& e, CalcKey key, const std::string& endpoint,
                          const std::string& node) {
  // "to" 0: no endpoint here; the page finds the new holder by its name,
  // which one endpoint of the hub holds across the cluster.
  if (counters_.viewers > 0)
    publish("id", json_text({{"calc", calcid_text(key)},
                             {"hub", name_json(e.hub())},
                             {"to", 0},
                             {"from", e.id()},
                             {"endpoint", name_json(endpoint)},
                             {"node", name_json(node)}}));
}

}  // namespace veskhub
