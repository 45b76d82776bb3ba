// A small HTTP/1.1 server on 127.0.0.1 for tests and the development
// service, plain or over TLS. One request per connection, closed after the
// answer.
//
//   HttpServer server;                                    // http://127.0.0.1:PORT
//   HttpServer secure({.tls = true});                     // https, for localhost and 127.0.0.1
//   server.setReply("/a", HttpReply::ok("body"));         // every request of /a
//   server.queueReply("/a", HttpReply::hangUp());         // the next request of /a only
//   server.serveFolder("/media/", folder);                // files, with Range and HEAD
//   server.waitForHits("/a", 2, Millis(5000));
//
// A request is answered from the path's queued replies (first in, first
// out), then its fixed reply, then the served folders, else a 404 with an
// empty body. It records every request: method, the target exactly as sent,
// and the headers in order.
//
// Replies, by kind:
//   answer      status, headers and body with its Content-Length
//   chunked     the body in the given chunks (Transfer-Encoding: chunked)
//   pushed      chunks pushed by the test through a PushedBody, then an end or a reset
//   trickle     headers, then the body one byte per `gap`
//   silent      keeps the connection open without a word until the server stops
//   hangUp      closes without answering
//   stallAfter  headers and `afterBytes` bytes of the body, then silence
//   resetAfter  headers and `afterBytes` bytes of the body, then a reset (SO_LINGER 0)
//   closeAfter  headers and `afterBytes` bytes of the body, then a clean close
// The head carries Content-Type (unless empty), the reply's own headers in
// order (repeated names repeated), the framing and "Connection: close". A
// HEAD request gets the head only.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "http/LoopbackSocket.h"

namespace vesk::httptest {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // path and query, not decoded
  std::string path;    // target up to "?"
  HeaderList headers;  // in order, as sent
  Clock::time_point receivedAt;

  // The value of the first header of that name (any case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

// Chunks a test hands to a waiting `pushed` reply, then its end.
class PushedBody {
 public:
  void push(std::string chunk);
  void end();    // the last chunk: the body is complete
  void reset();  // the connection is reset instead

  struct Event {
    enum class Kind { chunk, end, reset, stopped } kind;
    std::string chunk;
  };
  // For the server: the next event, or `stopped` once stop() was called.
  Event next();
  void stop();

 private:
  void add(Event event);
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Event> events_;
  bool stopped_ = false;
};

struct HttpReply {
  enum class Kind { answer, trickle, silent, hangUp, chunked, pushed, stallAfter, resetAfter, closeAfter };
  Kind kind = Kind::answer;
  int status = 200;
  std::string body;
  Millis delay{0};
  Millis gap{0};
  std::string contentType = "application/json";
  HeaderList headers;
  std::vector<std::string> chunks;     // chunked
  std::shared_ptr<PushedBody> pushed;  // pushed
  std::size_t afterBytes = 0;          // stallAfter, resetAfter, closeAfter

  static HttpReply ok(std::string body) { return {Kind::answer, 200, std::move(body)}; }
  static HttpReply withStatus(int status, std::string body) { return {Kind::answer, status, std::move(body)}; }
  static HttpReply trickled(std::string body, Millis gap) { return {Kind::trickle, 200, std::move(body), {}, gap}; }
  static HttpReply silent() { return {Kind::silent}; }
  static HttpReply hangUp() { return {Kind::hangUp}; }
  static HttpReply chunkedBody(std::vector<std::string> chunks);
  static HttpReply pushedBody(std::shared_ptr<PushedBody> body);
  // The body announced in full, but only its first `count` bytes sent.
  static HttpReply stalling(std::string body, std::size_t count) {
    return cut(Kind::stallAfter, std::move(body), count);
  }
  static HttpReply resetting(std::string body, std::size_t count) {
    return cut(Kind::resetAfter, std::move(body), count);
  }
  static HttpReply closing(std::string body, std::size_t count) {
    return cut(Kind::closeAfter, std::move(body), count);
  }

  HttpReply after(Millis wait) const;
  HttpReply withHeader(std::string name, std::string value) const;
  HttpReply withContentType(std::string type) const;
  HttpReply withStatusCode(int code) const;

 private:
  static HttpReply cut(Kind kind, std::string body, std::size_t count);
};

struct HttpServerOptions {
  bool tls = false;
  // The names the TLS certificate is issued for, by the process's test authority.
  std::vector<std::string> certificateNames = {"localhost", "127.0.0.1"};
};

class HttpServer {
 public:
  explicit HttpServer(HttpServerOptions options = {});
  ~HttpServer();  // ends silent and pushed replies, joins every connection
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return listener_.port(); }
  std::string baseUrl() const;  // "http://127.0.0.1:PORT", or "https://..."

  // The answer to every request of `path` once its queue is empty.
  void setReply(const std::string& path, HttpReply reply);
  // The answer to the next request of `path` only (first in, first out).
  void queueReply(const std::string& path, HttpReply reply);
  // Answers GET and HEAD of `prefix` + a relative path from the files under
  // `folder`, with single byte ranges (206, or 416 past the end). Paths
  // that leave the folder are not served.
  void serveFolder(const std::string& prefix, std::filesystem::path folder);
  // Waits this long before answering any request of `path`.
  void setDelay(const std::string& path, Millis delay);

  std::vector<HttpRequest> requests() const;
  bool waitForRequests(std::size_t count, Millis timeout) const;
  std::size_t hits(const std::string& path) const;
  bool waitForHits(const std::string& path, std::size_t count, Millis timeout) const;
  // Replies written in full (trickles included).
  std::size_t repliesCompleted() const;
  bool waitForRepliesCompleted(std::size_t count, Millis timeout) const;

 private:
  class Connection;
  void acceptLoop();
  void serve(int fd);
  HttpReply replyFor(const HttpRequest& request);
  std::optional<HttpReply> folderReply(const HttpRequest& request) const;
  void answer(Connection& connection, const HttpRequest& request, const HttpReply& reply);
  bool writeBody(Connection& connection, const HttpReply& reply);
  bool writePushed(Connection& connection, PushedBody& body);
  bool sleepUnlessStopping(Millis duration);

  HttpServerOptions options_;
  std::shared_ptr<void> tlsContext_;
  Listener listener_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::map<std::string, HttpReply> fixed_;
  std::map<std::string, std::vector<HttpReply>> queued_;
  std::vector<std::pair<std::string, std::filesystem::path>> folders_;
  std::map<std::string, Millis> delays_;
  std::vector<HttpRequest> requests_;
  std::size_t repliesCompleted_ = 0;
  std::vector<std::shared_ptr<PushedBody>> pushedInUse_;
  std::vector<std::thread> connections_;
  std::vector<int> openFds_;
  std::thread acceptor_;
};

}  // namespace vesk::httptest
