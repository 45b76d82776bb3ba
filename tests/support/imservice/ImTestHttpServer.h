// A minimal HTTP/1.1 server on 127.0.0.1 for the location service and the
// DNS-over-HTTPS resolvers. It records every request (raw target, exactly as
// sent, and headers) and answers from per-path scripts; one connection per
// request, closed after the answer.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "imservice/ImTestNet.h"

namespace vesk::imtest {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query, not decoded
  std::string path;    // target up to "?"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  Clock::time_point receivedAt;

  // The value of the first header of that name (any case), or nothing.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpReply {
  enum class Kind {
    answer,      // status and body, after `delay`
    trickle,     // headers, then the body one byte per `gap`
    silent,      // keep the connection open without a word until the server stops
    hangUp,      // close without answering
  };
  Kind kind = Kind::answer;
  int status = 200;
  std::string body;
  Millis delay{0};
  Millis gap{0};

  static HttpReply ok(std::string body) { return {Kind::answer, 200, std::move(body)}; }
  static HttpReply withStatus(int status, std::string body) { return {Kind::answer, status, std::move(body)}; }
  static HttpReply trickled(std::string body, Millis gap) { return {Kind::trickle, 200, std::move(body), {}, gap}; }
  static HttpReply silent() { return {Kind::silent}; }
  static HttpReply hangUp() { return {Kind::hangUp}; }
  HttpReply after(Millis wait) const {
    HttpReply copy = *this;
    copy.delay = wait;
    return copy;
  }
};

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();  // ends silent replies, joins every connection
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return listener_.port(); }
  std::string baseUrl() const;  // "http://127.0.0.1:PORT"

  // The answer to every request of `path` once its queue is empty.
  void setReply(const std::string& path, HttpReply reply);
  // The answer to the next request of `path` only (first in, first out).
  void queueReply(const std::string& path, HttpReply reply);

  std::vector<HttpRequest> requests() const;
  bool waitForRequests(std::size_t count, Millis timeout) const;
  // Replies written in full (trickles included).
  std::size_t repliesCompleted() const;
  bool waitForRepliesCompleted(std::size_t count, Millis timeout) const;

 private:
  void acceptLoop();
  void serve(int fd);
  HttpReply replyFor(const std::string& path);
  void answer(int fd, const HttpReply& reply);
  bool sleepUnlessStopping(Millis duration);

  Listener listener_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::map<std::string, HttpReply> fixed_;
  std::map<std::string, std::vector<HttpReply>> queued_;
  std::vector<HttpRequest> requests_;
  std::size_t repliesCompleted_ = 0;
  std::vector<std::thread> connections_;
  std::vector<int> openFds_;
  std::thread acceptor_;
};

}  // namespace vesk::imtest
