/*
 * Answers HTTP requests on loopback with prepared replies and records what was asked. acceptLoop
 * runs on its own thread and starts a thread per connection; serve reads one request head, picks
 * the reply by path, records the request, answers and closes. mutex_ guards the replies, the
 * records and the open descriptors. changed_ wakes both the tests that wait for a count and the
 * connection threads that sleep.
 */
#include "imservice/ImTestHttpServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace vesk::imtest {
namespace {

constexpr std::size_t kMaxRequestHead = 64 * 1024;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trimmed(std::string_view text) {
  auto start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  auto end = text.find_last_not_of(" \t");
  return std::string(text.substr(start, end - start + 1));
}

// Reads up to the blank line that ends the request head; nothing when the
// peer closes first.
std::optional<std::string> readHead(int fd) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t received = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero means that the peer closed or that the destructor shut the socket down. The size is
    // tested before the new bytes are added, so a head may pass the limit by up to one buffer.
    if (received <= 0 || head.size() > kMaxRequestHead) return std::nullopt;
    head.append(buffer, static_cast<std::size_t>(received));
  }
  return head;
}

HttpRequest parseHead(const std::string& head) {
  HttpRequest request;
  request.receivedAt = Clock::now();
  std::size_t lineEnd = head.find("\r\n");
  std::string_view requestLine(head.data(), lineEnd);
  // The target lies between the first and the last space. "GET /a?b=1 HTTP/1.1" has them at 3 and
  // 10, which gives the target "/a?b=1" and the path "/a"; replies are looked up by path, so the
  // query does not matter.
  std::size_t firstSpace = requestLine.find(' ');
  std::size_t lastSpace = requestLine.rfind(' ');
  request.method = std::string(requestLine.substr(0, firstSpace));
  request.target = std::string(requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1));
  request.path = request.target.substr(0, request.target.find('?'));
  for (std::size_t at = lineEnd + 2; at < head.size();) {
    std::size_t end = head.find("\r\n", at);
    // The empty line ends the headers. A line without a colon is passed over.
    if (end == at || end == std::string::npos) break;
    std::string_view line(head.data() + at, end - at);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      request.headers.emplace_back(std::string(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
    }
    at = end + 2;
  }
  return request;
}

// The length is that of the full body even when answer sends it byte by byte, so a client can tell
// a cut reply from a whole one.
std::string statusHead(int status, std::size_t length) {
  return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Status") +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
         "\r\nConnection: close\r\n\r\n";
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Header names compare without regard to case, and the first match wins.
    if (lower(key) == lower(name)) return value;
  }
  return std::nullopt;
}

HttpServer::HttpServer() : acceptor_([this] { acceptLoop(); }) {}

// The order matters. Setting stopping_ and shutting the sockets down under one lock ends blocked
// reads, and the notification ends sleeps. The acceptor is joined before connections_ is walked,
// because acceptLoop appends to it. The lock is released before the joins, since serve needs it to
// finish.
HttpServer::~HttpServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  listener_.stop();
  acceptor_.join();
  for (auto& connection : connections_) connection.join();
}

std::string HttpServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port()); }

void HttpServer::setReply(const std::string& path, HttpReply reply) {
  std::lock_guard lock(mutex_);
  fixed_[path] = std::move(reply);
}

// Queued replies are used once each, in order, ahead of the fixed reply for the path.
void HttpServer::queueReply(const std::string& path, HttpReply reply) {
  std::lock_guard lock(mutex_);
  queued_[path].push_back(std::move(reply));
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool HttpServer::waitForRequests(std::size_t count, Millis timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

std::size_t HttpServer::repliesCompleted() const {
  std::lock_guard lock(mutex_);
  return repliesCompleted_;
}

bool HttpServer::waitForRepliesCompleted(std::size_t count, Millis timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return repliesCompleted_ >= count; });
}

void HttpServer::acceptLoop() {
  while (auto fd = listener_.accept()) {
    std::lock_guard lock(mutex_);
    // A connection accepted after the destructor went through openFds_ would not be shut down by
    // it, and its thread could block the join. It is closed here instead.
    if (stopping_) {
      ::close(*fd);
      continue;
    }
    // Listed before its thread starts, so that serve finds the descriptor when it removes it.
    openFds_.push_back(*fd);
    connections_.emplace_back([this, fd = *fd] { serve(fd); });
  }
}

void HttpServer::serve(int fd) {
  if (auto head = readHead(fd)) {
    HttpRequest request = parseHead(*head);
    // The reply is chosen before the request becomes visible. A test that sees the request and
    // then sets another reply changes only later answers.
    HttpReply reply = replyFor(request.path);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
    }
    changed_.notify_all();
    answer(fd, reply);
  }
  // Closing and unlisting happen under one lock, so the destructor cannot shut down a number that
  // is already closed and perhaps reused.
  std::lock_guard lock(mutex_);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  openFds_.erase(std::find(openFds_.begin(), openFds_.end(), fd));
}

HttpReply HttpServer::replyFor(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto queue = queued_.find(path);
  if (queue != queued_.end() && !queue->second.empty()) {
    HttpReply reply = queue->second.front();
    queue->second.erase(queue->second.begin());
    return reply;
  }
  auto fixed = fixed_.find(path);
  return fixed != fixed_.end() ? fixed->second : HttpReply::withStatus(404, "");
}

// The delay comes first for all kinds of reply. Only an answer or trickle that was written to its
// end counts as completed; the other kinds return early, and serve then closes the socket.
void HttpServer::answer(int fd, const HttpReply& reply) {
  if (!sleepUnlessStopping(reply.delay)) return;
  bool complete = false;
  switch (reply.kind) {
    case HttpReply::Kind::answer:
      complete = writeFully(fd, bytesOf(statusHead(reply.status, reply.body.size()) + reply.body));
      break;
    case HttpReply::Kind::trickle:
      complete = writeFully(fd, bytesOf(statusHead(reply.status, reply.body.size())));
      // The gap precedes each body byte, the first included. A failed write or a stop ends the
      // loop with complete false.
      for (std::size_t i = 0; complete && i < reply.body.size(); ++i) {
        complete = sleepUnlessStopping(reply.gap) && writeFully(fd, bytesOf(reply.body.substr(i, 1)));
      }
      break;
    case HttpReply::Kind::silent:
      sleepUnlessStopping(Millis::max());
      return;
    case HttpReply::Kind::hangUp:
      return;
  }
  if (!complete) return;
  {
    std::lock_guard lock(mutex_);
    ++repliesCompleted_;
  }
  changed_.notify_all();
}

bool HttpServer::sleepUnlessStopping(Millis duration) {
  std::unique_lock lock(mutex_);
  // Adding Millis::max() to the current time would overflow inside wait_for, so an endless sleep
  // waits without a deadline.
  if (duration == Millis::max()) {
    changed_.wait(lock, [&] { return stopping_; });
  } else {
    changed_.wait_for(lock, duration, [&] { return stopping_; });
  }
  return !stopping_;
}

}  // namespace vesk::imtest
