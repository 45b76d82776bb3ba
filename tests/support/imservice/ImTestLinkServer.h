// Link servers of the IM test service. A LinkServer listens on 127.0.0.1 and
// runs every accepted connection as a LinkConnection: it reads the handshake
// in the clear, decrypts it with the test key, runs both RC4 streams from the
// link key, records every frame the client sends, and hands the handshake and
// each frame to the connection's LinkScript, which answers through the
// connection's output operations. Tests may also push and inject faults on a
// connection directly.
//
// Extending it for a kind of link (chatroom, NIM, QChat): derive from
// ScriptedLink (or LinkScript) and answer that link's requests in onFrame;
// give the LinkServer a factory that makes one script per connection (or
// returns one shared script).
//
// Threads: each connection has a reader thread (which calls the script) and a
// writer thread that performs output in due order (by delay, then by the
// order of calls), so the s2c key stream follows the order on the wire. The
// handshake and each frame become visible to waiters only after the script
// has handled them, so what the script queued goes out before anything a
// test queues after waiting for them.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "imservice/ImTestKey.h"
#include "imservice/ImTestNet.h"

namespace vesk::imtest {

// A frame the client sent, after RC4.
struct RecordedFrame {
  Frame frame;
  Bytes raw;                // the clear frame, varint included
  Clock::time_point arrival;

  std::optional<Map> map() const { return decodeMap(frame.body); }
  std::optional<std::vector<Map>> list() const { return decodeList(frame.body); }
};

// How output reaches the wire.
struct Delivery {
  Millis delay{0};     // before the first byte, from the call
  int writes = 1;      // cut into this many writes
  Millis gap{0};       // between those writes
  bool encrypt = true; // false: in the clear, not through the s2c stream
};

class LinkConnection;

class LinkScript {
 public:
  virtual ~LinkScript() = default;
  // The handshake was read (ok() or not). Runs on the reader thread.
  virtual void onHandshake(LinkConnection& connection, const Handshake& handshake);
  // A client frame after the handshake. Runs on the reader thread.
  virtual void onFrame(LinkConnection& connection, const RecordedFrame& frame);
};

// Answers the handshake and, per (service, command), the client's requests.
class ScriptedLink : public LinkScript {
 public:
  struct Reply {
    bool send = true;              // false: no answer at all
    int result = 200;              // always sent as a result code
    Bytes body;                    // raw body
    bool compressed = false;       // send the body compressed
    std::optional<int> serial;     // default: the request's serial
    int copies = 1;                // the same answer this many times
    Delivery delivery;
  };

  ScriptedLink();
  // The handshake reply (1/1, serial 0); default: 200 at once.
  ScriptedLink& handshakeReply(Reply reply);
  // The answer to every request (service, command); default: none.
  ScriptedLink& reply(int serviceId, int commandId, Reply reply);

  void onHandshake(LinkConnection& connection, const Handshake& handshake) override;
  void onFrame(LinkConnection& connection, const RecordedFrame& frame) override;

  // Sends `reply` as the answer to `request`.
  static void answer(LinkConnection& connection, const Frame& request, const Reply& reply);

 private:
  std::mutex mutex_;
  Reply handshakeReply_;
  std::map<std::pair<int, int>, Reply> replies_;
};

class LinkConnection {
 public:
  LinkConnection(int fd, int index, std::shared_ptr<LinkScript> script);
  ~LinkConnection();  // stops and joins both threads
  LinkConnection(const LinkConnection&) = delete;
  LinkConnection& operator=(const LinkConnection&) = delete;

  int index() const { return index_; }
  Clock::time_point acceptedAt() const { return acceptedAt_; }

  // ---- what the client sent
  std::optional<Handshake> handshake() const;
  bool waitForHandshake(Millis timeout) const;
  std::vector<RecordedFrame> frames() const;
  // The recorded frames that are (service, command), in order.
  std::vector<RecordedFrame> frames(int serviceId, int commandId) const;
  bool waitForFrames(std::size_t count, Millis timeout) const;
  // Waits until some recorded frame is (service, command); returns it.
  std::optional<RecordedFrame> waitForFrame(int serviceId, int commandId, Millis timeout) const;
  // Bytes that followed the handshake but do not form a whole frame yet.
  std::size_t pendingClientBytes() const;
  // The connection ended for reading (the peer closed it, or reset() ran).
  bool peerClosed() const;
  bool waitForPeerClose(Millis timeout) const;

  // ---- output (queued; performed on the writer thread)
  void send(const ServerFrame& frame, Delivery delivery = {});
  // Several frames in one write.
  void sendCoalesced(const std::vector<ServerFrame>& frames, Delivery delivery = {});
  // Any bytes as the client will see them after RC4 (garbage, bad lengths).
  void sendBytes(Bytes clear, Delivery delivery = {});
  // From now on, cut the output after `bytes` more bytes and then close (FIN).
  void closeAfter(std::size_t bytes, Delivery delivery = {});
  void finish(Delivery delivery = {});  // FIN
  void reset(Delivery delivery = {});   // RST
  std::size_t bytesWritten() const;
  // Stop (and resume) reading, so the client's writes back up.
  void stopReading();
  void resumeReading();

  // Starts serving: the reader and writer threads (none once stopped).
  void start();
  // Ends both threads; queued output that is not yet due is dropped.
  void stop();

 private:
  struct Output {
    Clock::time_point due;
    std::uint64_t order;
    std::function<void()> action;
  };

  void readLoop();
  void writeLoop();
  void schedule(Millis delay, std::function<void()> action);
  void deliver(Bytes clear, const Delivery& delivery);
  void writeOut(ByteView bytes);
  void take(ByteView received);
  void takeFrames(ByteView clear, Clock::time_point arrival);
  bool pauseWhileRequested();
  void sleepUnlessStopping(Millis duration);

  const int fd_;
  const int index_;
  const Clock::time_point acceptedAt_;
  std::shared_ptr<LinkScript> script_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  bool paused_ = false;
  bool peerClosed_ = false;
  bool outputClosed_ = false;
  bool resetRequested_ = false;
  std::optional<Handshake> handshake_;
  std::vector<RecordedFrame> frames_;
  std::vector<Output> outputs_;  // a heap by (due, order)
  std::uint64_t nextOrder_ = 0;
  std::optional<std::size_t> outputBudget_;
  std::size_t bytesWritten_ = 0;

  // Reader thread only.
  bool handshakeRead_ = false;
  Bytes clearHandshakeBytes_;
  std::optional<Rc4> c2s_;
  StreamSplitter splitter_;
  // Writer thread only (created by the reader before the script hears of the handshake).
  std::optional<Rc4> s2c_;

  std::thread reader_;
  std::thread writer_;
};

using ScriptFactory = std::function<std::shared_ptr<LinkScript>(int connectionIndex)>;

class LinkServer {
 public:
  // Without a factory every connection gets a default ScriptedLink.
  explicit LinkServer(ScriptFactory factory = nullptr);
  ~LinkServer();
  LinkServer(const LinkServer&) = delete;
  LinkServer& operator=(const LinkServer&) = delete;

  int port() const { return listener_.port(); }
  std::string address() const;  // "127.0.0.1:PORT"

  std::size_t connectionCount() const;
  bool waitForConnections(std::size_t count, Millis timeout) const;
  // The connection of that index (in accept order), or nullptr.
  std::shared_ptr<LinkConnection> connection(std::size_t index) const;
  std::vector<Clock::time_point> acceptTimes() const;

 private:
  void acceptLoop();

  ScriptFactory factory_;
  Listener listener_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::shared_ptr<LinkConnection>> connections_;
  std::thread acceptor_;
};

// A script that answers nothing, not even the handshake.
std::shared_ptr<LinkScript> silentScript();

}  // namespace vesk::imtest
