/*
 * A small HTTP/1.1 server that answers from scripted replies or folders and can misbehave on
 * request: delay, stall, cut off or reset a reply. One thread accepts connections, and each
 * connection gets its own thread that reads a single request head, picks a reply, records the
 * request, writes the answer and closes. Replies, recorded requests, open sockets and the stopping
 * flag are shared under one mutex. Its condition variable wakes both tests waiting for counts and
 * connection threads that sleep, which lets the destructor end them early.
 */
#include "http/HttpTestServer.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "http/TestAuthority.h"

namespace vesk::httptest {
namespace {

// Checked before each new piece is added, so a head can pass this by up to one read buffer.
constexpr std::size_t kMaxRequestHead = 64 * 1024;

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char may hold.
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

// Relies on readHead having found a blank line, so the first line end exists. "GET /a?x=1
// HTTP/1.1" gives method GET, target /a?x=1 and path /a; replies are looked up by path, so the
// query does not affect the choice.
HttpRequest parseHead(const std::string& head) {
  HttpRequest request;
  request.receivedAt = Clock::now();
  std::size_t lineEnd = head.find("\r\n");
  std::string_view requestLine(head.data(), lineEnd);
  std::size_t firstSpace = requestLine.find(' ');
  std::size_t lastSpace = requestLine.rfind(' ');
  request.method = std::string(requestLine.substr(0, firstSpace));
  request.target = std::string(requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1));
  request.path = request.target.substr(0, request.target.find('?'));
  for (std::size_t at = lineEnd + 2; at < head.size();) {
    std::size_t end = head.find("\r\n", at);
    // An empty line ends the headers; whatever was read past it is ignored.
    if (end == at || end == std::string::npos) break;
    std::string_view line(head.data() + at, end - at);
    std::size_t colon = line.find(':');
    // A line without a colon is skipped. Order and repeated names are kept.
    if (colon != std::string_view::npos) {
      request.headers.emplace_back(std::string(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
    }
    at = end + 2;
  }
  return request;
}

// The framing is a finished header line with its own line end. The reply always announces a close,
// because a connection serves one request.
std::string headOf(const HttpReply& reply, const std::string& framing) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + (reply.status == 200 ? " OK" : " Status") + "\r\n";
  if (!reply.contentType.empty()) head += "Content-Type: " + reply.contentType + "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  return head + framing + "Connection: close\r\n\r\n";
}

std::string lengthField(std::size_t length) { return "Content-Length: " + std::to_string(length) + "\r\n"; }

const std::string kChunkedField = "Transfer-Encoding: chunked\r\n";

// The size is written in hex: 26 bytes go out as "1a", a line end, the data and a line end. Empty
// data would give a zero-size chunk, which ends the body, so callers skip it.
std::string chunkOf(std::string_view data) {
  std::ostringstream size;
  size << std::hex << data.size();
  return size.str() + "\r\n" + std::string(data) + "\r\n";
}

// Turns %2F into a slash and leaves an incomplete or non-hex escape as it stands. The hex check
// also keeps stoi from throwing.
std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string contentTypeOf(const std::filesystem::path& file) {
  static const std::map<std::string, std::string> kTypes = {
      {".m3u8", "application/vnd.apple.mpegurl"},
      {".ts", "video/mp2t"},
      {".mp4", "video/mp4"},
      {".m4a", "audio/mp4"},
      {".aac", "audio/aac"},
      {".mp3", "audio/mpeg"},
      {".json", "application/json"},
      {".txt", "text/plain"},
      {".zip", "application/zip"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
  };
  // Lower-casing lets CLIP.MP4 match the .mp4 entry.
  auto found = kTypes.find(lower(file.extension().string()));
  return found != kTypes.end() ? found->second : "application/octet-stream";
}

// Both ends are inclusive, so the length is last - first + 1.
struct ByteRange {
  std::size_t first;
  std::size_t last;
};

// A single "bytes=" range of a file of `size` bytes; nothing for a header
// this server does not take (served whole), an empty range when it cannot
// be satisfied.
std::optional<std::optional<ByteRange>> rangeOf(const std::string& header, std::size_t size) {
  if (header.rfind("bytes=", 0) != 0 || header.find(',') != std::string::npos) return std::nullopt;
  std::string spec = header.substr(6);
  std::size_t dash = spec.find('-');
  if (dash == std::string::npos) return std::nullopt;
  std::string from = spec.substr(0, dash), to = spec.substr(dash + 1);
  // At most 18 digits, which fit in 64 bits, so stoull cannot throw for overflow.
  auto digits = [](const std::string& text) {
    return !text.empty() && text.size() < 19 && std::all_of(text.begin(), text.end(), ::isdigit);
  };
  // A suffix range counts from the end: "bytes=-30" of 100 bytes gives 70 to 99, and a count above
  // the size gives the whole file.
  if (from.empty()) {
    if (!digits(to) || std::stoull(to) == 0 || size == 0) return std::optional<ByteRange>{};
    std::size_t count = std::min<std::size_t>(std::stoull(to), size);
    return std::optional<ByteRange>{ByteRange{size - count, size - 1}};
  }
  if (!digits(from) || (!to.empty() && !digits(to))) return std::nullopt;
  std::size_t first = std::stoull(from);
  // Starting at or past the end cannot be satisfied: "bytes=100-" of 100 bytes.
  if (first >= size) return std::optional<ByteRange>{};
  // The end is clipped to the file: "bytes=90-200" of 100 bytes gives 90 to 99.
  std::size_t last = to.empty() ? size - 1 : std::min<std::size_t>(std::stoull(to), size - 1);
  if (last < first) return std::nullopt;
  return std::optional<ByteRange>{ByteRange{first, last}};
}

SSL_CTX* newTlsContext(const std::vector<std::string>& names) {
  TlsIdentity identity = TestAuthority::shared().issue(names);
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  // The memory BIO reads straight from the identity's string without copying, so the identity must
  // outlive it.
  BIO* certificateBio =
      BIO_new_mem_buf(identity.certificatePem.data(), static_cast<int>(identity.certificatePem.size()));
  X509* certificate = PEM_read_bio_X509(certificateBio, nullptr, nullptr, nullptr);
  BIO* keyBio = BIO_new_mem_buf(identity.privateKeyPem.data(), static_cast<int>(identity.privateKeyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  bool usable = context && certificate && key && SSL_CTX_use_certificate(context, certificate) == 1 &&
                SSL_CTX_use_PrivateKey(context, key) == 1;
  // The context took its own references to the certificate and key, so these can be released; the
  // free functions accept null after a failed step.
  X509_free(certificate);
  EVP_PKEY_free(key);
  BIO_free(certificateBio);
  BIO_free(keyBio);
  if (!usable) throw std::runtime_error("TLS context");
  // Keeps SSL_read going after records that carry no application data. Otherwise it could return
  // early with an error that readHead takes for a closed peer.
  SSL_CTX_set_mode(context, SSL_MODE_AUTO_RETRY);
  return context;
}

}  // namespace

// One accepted connection, plain or TLS.
class HttpServer::Connection {
 public:
  Connection(int fd, SSL_CTX* context) : fd_(fd) {
    if (context) {
      ssl_ = SSL_new(context);
      SSL_set_fd(ssl_, fd);
    }
  }
  // SSL_free does not close the descriptor given through SSL_set_fd; serve() closes it after this
  // object is gone.
  ~Connection() {
    if (ssl_) SSL_free(ssl_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A plain connection has no handshake and passes at once.
  bool handshake() { return !ssl_ || SSL_accept(ssl_) == 1; }

  // Reads up to the blank line that ends the request head; nothing when the
  // peer closes first.
  std::optional<std::string> readHead() {
    std::string head;
    char buffer[4096];
    // The blank line may arrive split over two reads, so the search covers all bytes so far, not
    // just the latest piece.
    while (head.find("\r\n\r\n") == std::string::npos) {
      long received = ssl_ ? SSL_read(ssl_, buffer, sizeof buffer) : ::recv(fd_, buffer, sizeof buffer, 0);
      if (received <= 0 || head.size() > kMaxRequestHead) return std::nullopt;
      head.append(buffer, static_cast<std::size_t>(received));
    }
    return head;
  }

  bool write(std::string_view bytes) {
    if (!ssl_) return writeFully(fd_, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    while (!bytes.empty()) {
      // SSL_write takes an int length, so larger data goes out in pieces of at most 1 GiB.
      int written = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30)));
      if (written <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
  }

  // Acts on the socket beneath TLS, so no close_notify is sent.
  void reset() { resetConnection(fd_); }
  // The peer sees the end of the stream (TLS: close_notify first).
  void closeCleanly() {
    if (ssl_) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
};

// Names match in any letter case; of repeated headers the first wins.
std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (lower(key) == lower(name)) return value;
  }
  return std::nullopt;
}

void PushedBody::push(std::string chunk) { add({Event::Kind::chunk, std::move(chunk)}); }
void PushedBody::end() { add({Event::Kind::end, {}}); }
void PushedBody::reset() { add({Event::Kind::reset, {}}); }

void PushedBody::add(Event event) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  changed_.notify_all();
}

// Blocks until there is an event or stop() is called. A stop wins over events still queued. Each
// event is taken out once, so two replies sharing a body would split its events between them.
PushedBody::Event PushedBody::next() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stopped_ || !events_.empty(); });
  if (stopped_) return {Event::Kind::stopped, {}};
  Event event = std::move(events_.front());
  events_.pop_front();
  return event;
}

void PushedBody::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

HttpReply HttpReply::chunkedBody(std::vector<std::string> chunks) {
  HttpReply reply{Kind::chunked};
  reply.chunks = std::move(chunks);
  return reply;
}

HttpReply HttpReply::pushedBody(std::shared_ptr<PushedBody> body) {
  HttpReply reply{Kind::pushed};
  reply.pushed = std::move(body);
  return reply;
}

// Keeps the full body, from which the head's Content-Length is taken, and the number of bytes
// really sent. With 10 bytes and a count of 4, the client is promised 10 and gets 4.
HttpReply HttpReply::cut(Kind kind, std::string body, std::size_t count) {
  HttpReply reply{kind, 200, std::move(body)};
  reply.afterBytes = count;
  return reply;
}

// Works on a copy, like the with... methods, so one reply can serve as a template. It replaces the
// reply's own delay; a delay set for the path is added on top.
HttpReply HttpReply::after(Millis wait) const {
  HttpReply copy = *this;
  copy.delay = wait;
  return copy;
}

HttpReply HttpReply::withHeader(std::string name, std::string value) const {
  HttpReply copy = *this;
  copy.headers.emplace_back(std::move(name), std::move(value));
  return copy;
}

HttpReply HttpReply::withContentType(std::string type) const {
  HttpReply copy = *this;
  copy.contentType = std::move(type);
  return copy;
}

HttpReply HttpReply::withStatusCode(int code) const {
  HttpReply copy = *this;
  copy.status = code;
  return copy;
}

HttpServer::HttpServer(HttpServerOptions options) : options_(std::move(options)) {
  if (options_.tls) {
    // This changes signal handling for the whole process, not just for this server.
    std::signal(SIGPIPE, SIG_IGN);  // TLS writes cannot ask for MSG_NOSIGNAL
    tlsContext_ = std::shared_ptr<void>(newTlsContext(options_.certificateNames),
                                        [](void* context) { SSL_CTX_free(static_cast<SSL_CTX*>(context)); });
  }
  // Started last, since a connection may need the TLS context as soon as it is accepted.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// Everything that can block a thread must be woken before the joins: socket reads and writes by
// shutdown, pushed bodies by stop(), sleeps by the notification, and the accept loop by stopping
// the listener.
HttpServer::~HttpServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Done under the mutex because serve() closes and unlists its descriptor under it too; a
    // number in this list therefore cannot have been closed and reused.
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& body : pushedInUse_) body->stop();
  }
  changed_.notify_all();
  listener_.stop();
  // The acceptor goes first: it is what adds to connections_, so the list cannot grow during the
  // loop below.
  acceptor_.join();
  for (auto& connection : connections_) connection.join();
}

std::string HttpServer::baseUrl() const {
  return (options_.tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port());
}

void HttpServer::setReply(const std::string& path, HttpReply reply) {
  std::lock_guard lock(mutex_);
  fixed_[path] = std::move(reply);
}

// Queued replies are used once each, in order, before the path's fixed reply or a folder.
void HttpServer::queueReply(const std::string& path, HttpReply reply) {
  std::lock_guard lock(mutex_);
  queued_[path].push_back(std::move(reply));
}

void HttpServer::serveFolder(const std::string& prefix, std::filesystem::path folder) {
  std::lock_guard lock(mutex_);
  // Resolved once here, so folderReply can compare it with a resolved file path part by part.
  folders_.emplace_back(prefix, std::filesystem::weakly_canonical(folder));
}

void HttpServer::setDelay(const std::string& path, Millis delay) {
  std::lock_guard lock(mutex_);
  delays_[path] = delay;
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Counts requests whose head has been read and whose reply has been chosen; the answer may not
// have been sent yet.
bool HttpServer::waitForRequests(std::size_t count, Millis timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

std::size_t HttpServer::hits(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(requests_.begin(), requests_.end(), [&](const HttpRequest& r) { return r.path == path; }));
}

bool HttpServer::waitForHits(const std::string& path, std::size_t count, Millis timeout) const {
  std::unique_lock lock(mutex_);
  // Counts here rather than through hits(), which would lock the mutex this thread already holds.
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                  [&](const HttpRequest& r) { return r.path == path; })) >= count;
  });
}

std::size_t HttpServer::repliesCompleted() const {
  std::lock_guard lock(mutex_);
  return repliesCompleted_;
}

// Counts replies handed to the socket in full, which does not mean the client has read them. Cut,
// silent and failed replies never count.
bool HttpServer::waitForRepliesCompleted(std::size_t count, Millis timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return repliesCompleted_ >= count; });
}

void HttpServer::acceptLoop() {
  while (auto fd = listener_.accept()) {
    // Checking the flag and listing the socket under one lock leaves no gap: either the destructor
    // finds the socket in the list, or this loop sees the flag and closes it.
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(*fd);
      continue;
    }
    openFds_.push_back(*fd);
    connections_.emplace_back([this, fd = *fd] { serve(fd); });
  }
}

// The inner block ends the Connection, and with it the TLS state, before the descriptor is closed.
// The finished thread stays in connections_ until the destructor joins it.
void HttpServer::serve(int fd) {
  {
    Connection connection(fd, static_cast<SSL_CTX*>(tlsContext_.get()));
    std::optional<std::string> head;
    if (connection.handshake()) head = connection.readHead();
    if (head) {
      HttpRequest request = parseHead(*head);
      // Chosen before the request is recorded, so a test that waits for the request and then
      // changes the reply affects only later ones.
      HttpReply reply = replyFor(request);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        if (reply.pushed) pushedInUse_.push_back(reply.pushed);
        // The destructor may have stopped the listed bodies before this one was added. Without
        // this stop, next() could wait forever and block the join.
        if (stopping_ && reply.pushed) reply.pushed->stop();
      }
      changed_.notify_all();
      answer(connection, request, reply);
    }
  }
  std::lock_guard lock(mutex_);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  openFds_.erase(std::find(openFds_.begin(), openFds_.end(), fd));
}

// Takes the first that applies: queued reply, fixed reply, folder file, then 404. The lambda's
// lock ends with it, so the mutex can be taken again for the delay.
HttpReply HttpServer::replyFor(const HttpRequest& request) {
  HttpReply reply = [&] {
    std::lock_guard lock(mutex_);
    auto queue = queued_.find(request.path);
    if (queue != queued_.end() && !queue->second.empty()) {
      HttpReply next = queue->second.front();
      queue->second.erase(queue->second.begin());
      return next;
    }
    auto fixed = fixed_.find(request.path);
    if (fixed != fixed_.end()) return fixed->second;
    return folderReply(request).value_or(HttpReply::withStatus(404, ""));
  }();
  std::lock_guard lock(mutex_);
  if (auto delay = delays_.find(request.path); delay != delays_.end()) reply.delay += delay->second;
  return reply;
}

// Called with mutex_ held.
std::optional<HttpReply> HttpServer::folderReply(const HttpRequest& request) const {
  if (request.method != "GET" && request.method != "HEAD") return std::nullopt;
  // The first folder whose prefix matches decides, in the order they were added; if it has no such
  // file, later ones are not tried.
  for (const auto& [prefix, folder] : folders_) {
    if (request.path.rfind(prefix, 0) != 0) continue;
    // Decoded before the checks below, so an escaped ".." is seen as one.
    std::filesystem::path relative(percentDecoded(request.path.substr(prefix.size())));
    // Joining an absolute path would replace the folder altogether: with prefix /f/, the request
    // /f//etc leaves "/etc".
    if (relative.empty() || relative.is_absolute()) return std::nullopt;
    for (const auto& part : relative) {
      if (part == "..") return std::nullopt;
    }
    // Resolves links too, so the comparison below sees where the file really lies.
    std::filesystem::path file = std::filesystem::weakly_canonical(folder / relative);
    // Compares whole path parts, not characters: /srv/ab does not count as lying in /srv/a. The
    // folder matches only if all its parts were used up.
    auto [end, unused] = std::mismatch(folder.begin(), folder.end(), file.begin(), file.end());
    if (end != folder.end() || !std::filesystem::is_regular_file(file)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    HttpReply reply = HttpReply::ok(content).withContentType(contentTypeOf(file)).withHeader("Accept-Ranges", "bytes");
    if (auto rangeHeader = request.header("Range")) {
      // Two layers: no outer value means the header is ignored and the whole file is sent; an
      // outer value without a range means 416.
      if (auto range = rangeOf(*rangeHeader, content.size())) {
        if (!*range) {
          return reply.withStatusCode(416).withHeader("Content-Range", "bytes */" + std::to_string(content.size()));
        }
        // For "bytes=90-200" of 100 bytes, this takes 10 bytes from 90, and the header reads
        // "bytes 90-99/100".
        reply.body = content.substr((*range)->first, (*range)->last - (*range)->first + 1);
        return reply.withStatusCode(206).withHeader("Content-Range", "bytes " + std::to_string((*range)->first) + "-" +
                                                                         std::to_string((*range)->last) + "/" +
                                                                         std::to_string(content.size()));
      }
    }
    return reply;
  }
  return std::nullopt;
}

// Returning early is enough to hang up, since serve() then closes the socket. Only a reply written
// in full is counted.
void HttpServer::answer(Connection& connection, const HttpRequest& request, const HttpReply& reply) {
  if (!sleepUnlessStopping(reply.delay)) return;
  if (reply.kind == HttpReply::Kind::hangUp) return;
  if (reply.kind == HttpReply::Kind::silent) {
    // Holds the connection open without a byte until the server is destroyed.
    sleepUnlessStopping(Millis::max());
    return;
  }
  bool chunked = reply.kind == HttpReply::Kind::chunked || reply.kind == HttpReply::Kind::pushed;
  std::string head = headOf(reply, chunked ? kChunkedField : lengthField(reply.body.size()));
  bool complete =
      request.method == "HEAD" ? connection.write(head) : connection.write(head) && writeBody(connection, reply);
  if (!complete) return;
  {
    std::lock_guard lock(mutex_);
    ++repliesCompleted_;
  }
  changed_.notify_all();
}

// False when the body was not written in full.
bool HttpServer::writeBody(Connection& connection, const HttpReply& reply) {
  switch (reply.kind) {
    case HttpReply::Kind::answer:
      return connection.write(reply.body);
    case HttpReply::Kind::trickle:
      for (std::size_t i = 0; i < reply.body.size(); ++i) {
        // Waits before every byte, the first included, so a 3-byte body takes at least three gaps.
        // The sleep also ends the reply when the server stops.
        if (!sleepUnlessStopping(reply.gap) || !connection.write(reply.body.substr(i, 1))) return false;
      }
      return true;
    case HttpReply::Kind::chunked:
      for (const auto& chunk : reply.chunks) {
        // An empty chunk would be read as the end of the body.
        if (!chunk.empty() && !connection.write(chunkOf(chunk))) return false;
      }
      return connection.write("0\r\n\r\n");
    case HttpReply::Kind::pushed:
      return writePushed(connection, *reply.pushed);
    case HttpReply::Kind::stallAfter:
    case HttpReply::Kind::resetAfter:
    case HttpReply::Kind::closeAfter:
      // The head has already promised the full length, so the client is left waiting or sees a
      // broken body. These kinds always return false and so never count as completed.
      if (!connection.write(std::string_view(reply.body).substr(0, reply.afterBytes))) return false;
      if (reply.kind == HttpReply::Kind::stallAfter) sleepUnlessStopping(Millis::max());
      if (reply.kind == HttpReply::Kind::resetAfter) connection.reset();
      if (reply.kind == HttpReply::Kind::closeAfter) connection.closeCleanly();
      return false;
    case HttpReply::Kind::silent:
    case HttpReply::Kind::hangUp:
      break;
  }
  return false;
}

// Sends chunks as the test pushes them, until an end, a reset, a stop or a failed write.
bool HttpServer::writePushed(Connection& connection, PushedBody& body) {
  for (;;) {
    PushedBody::Event event = body.next();
    switch (event.kind) {
      case PushedBody::Event::Kind::chunk:
        if (!event.chunk.empty() && !connection.write(chunkOf(event.chunk))) return false;
        break;
      case PushedBody::Event::Kind::end:
        return connection.write("0\r\n\r\n");
      case PushedBody::Event::Kind::reset:
        connection.reset();
        return false;
      case PushedBody::Event::Kind::stopped:
        return false;
    }
  }
}

// Returns true if the time passed with the server still running. Other notifications on the shared
// condition variable only recheck the flag and do not cut the sleep short.
bool HttpServer::sleepUnlessStopping(Millis duration) {
  std::unique_lock lock(mutex_);
  // The longest duration means no limit. A timed wait would add it to the current time and
  // overflow.
  if (duration == Millis::max()) {
    changed_.wait(lock, [&] { return stopping_; });
  } else {
    changed_.wait_for(lock, duration, [&] { return stopping_; });
  }
  return !stopping_;
}

}  // namespace vesk::httptest
