// The blocking socket on real loopback connections: connect failures and
// their exact texts, connecting across addresses, the three read outcomes,
// and close from another thread.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "im/NimError.h"
#include "im/NimTcpSocket.h"
#include "imservice/ImTestNet.h"

namespace vesk::im {
namespace {

using imtest::Bytes;
using imtest::Clock;
using imtest::Millis;

// Any failed connect must leave the socket without a descriptor, which is checked here for all
// callers. If the connect succeeds, the empty error returned makes the caller's comparison fail as
// well.
NimError connectError(const std::string& host, int port, std::int32_t timeoutMs) {
  NimTcpSocket socket;
  try {
    socket.connect(host, port, timeoutMs);
  } catch (const NimException& e) {
    EXPECT_EQ(socket.fd(), -1);
    return e.error();
  }
  ADD_FAILURE() << "connected to " << host << ":" << port;
  return {};
}

// The text is compared in full, so a change of wording in the socket has to be made here too.
std::string connectText(const std::string& host, int port, int code) {
  return "TCP 连接失败 (" + host + ":" + std::to_string(port) + ", errno=" + std::to_string(code) + ")";
}

// A connected pair: our socket and the server's descriptor.
struct Connected {
  imtest::Listener listener;
  NimTcpSocket socket;
  // A plain descriptor, closed by the destructor; a test that closes it itself must not leave the
  // old number here.
  int peer = -1;

  // One thread is enough, as the kernel completes the connection while it waits in the listener's
  // queue, before accept is called. The stop signal is optional and goes to the socket under test.
  explicit Connected(std::shared_ptr<const NimStopSignal> stop = nullptr) : socket(std::move(stop)) {
    socket.connect("127.0.0.1", listener.port(), 2000);
    // The result is used unchecked, so this relies on a connection being there, which the connect
    // before it ensures.
    peer = *listener.accept();
  }
  ~Connected() {
    socket.close();
    ::close(peer);
  }
};

// The files under /proc name a thread by this kernel id, which std::thread::id doesn't give.
pid_t currentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Waits until thread `tid` sits in one of the system calls (read from /proc),
// so that a close really has to wake it.
bool waitUntilBlockedIn(pid_t tid, std::initializer_list<long> calls, Millis timeout) {
  // For a blocked thread this file starts with the number of its system call. For a running one it
  // holds a word instead, so reading a number fails and the loop tries again.
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  const Clock::time_point deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    std::ifstream file(path);
    long number = -1;
    if (file >> number && std::find(calls.begin(), calls.end(), number) != calls.end()) return true;
    std::this_thread::sleep_for(Millis(2));
  }
  return false;
}

TEST(NimTcpSocket, RefusedConnectNamesHostPortAndErrno) {
  const int port = imtest::refusingPort();
  EXPECT_EQ(connectError("127.0.0.1", port, 2000),
            (NimError{"NimTcpSocket", ECONNREFUSED, connectText("127.0.0.1", port, ECONNREFUSED)}));
}

TEST(NimTcpSocket, ConnectWithoutAnswerTimesOut) {
  imtest::BacklogFullListener listener;
  const Clock::time_point start = Clock::now();
  // The answer to the connect never comes, so the error is the socket's own time-out, reported as
  // ETIMEDOUT in the usual connect text.
  EXPECT_EQ(connectError("127.0.0.1", listener.port(), 300),
            (NimError{"NimTcpSocket", ETIMEDOUT, connectText("127.0.0.1", listener.port(), ETIMEDOUT)}));
  EXPECT_GE(Clock::now() - start, Millis(300));
}

TEST(NimTcpSocket, UnresolvableHostReportsTheResolver) {
  NimError error = connectError("", 80, 1000);
  EXPECT_EQ(error.domain, "NimTcpSocket");
  // This code is one of the resolver's EAI values and not an errno, so it has to be read with
  // gai_strerror.
  EXPECT_EQ(error.code, EAI_NONAME);
  EXPECT_EQ(error.description, std::string("DNS 解析失败: ") + gai_strerror(EAI_NONAME));
}

// An address list made by hand: each entry (family, address text, port).
class AddressList {
 public:
  void add(int family, const char* text, int port) {
    // Each address lives in its own allocation because ai_addr points at it, and growth of the
    // vector must not move it.
    auto storage = std::make_unique<sockaddr_storage>();
    socklen_t length = 0;
    // Any other family is filled in as IPv4 but keeps its own number in the entry. The case with
    // family 12345 relies on this to make the creation of a socket fail.
    if (family == AF_INET6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(storage.get());
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<std::uint16_t>(port));
      inet_pton(AF_INET6, text, &v6->sin6_addr);
      length = sizeof(sockaddr_in6);
    } else {
      auto* v4 = reinterpret_cast<sockaddr_in*>(storage.get());
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<std::uint16_t>(port));
      inet_pton(AF_INET, text, &v4->sin_addr);
      length = sizeof(sockaddr_in);
    }
    auto entry = std::make_unique<addrinfo>();
    entry->ai_family = family;
    entry->ai_socktype = SOCK_STREAM;
    entry->ai_protocol = IPPROTO_TCP;
    entry->ai_addr = reinterpret_cast<sockaddr*>(storage.get());
    entry->ai_addrlen = length;
    // The previous entry is linked to the new one before the new one moves into the vector. The
    // move transfers only the owning pointer, so the address stored in ai_next stays good. The
    // last entry keeps the null it was created with.
    if (!entries_.empty()) entries_.back()->ai_next = entry.get();
    entries_.push_back(std::move(entry));
    storage_.push_back(std::move(storage));
  }
  // The list still belongs to this object, so it must outlive the connect. An empty list gives
  // null.
  const addrinfo* head() const { return entries_.empty() ? nullptr : entries_.front().get(); }

 private:
  std::vector<std::unique_ptr<addrinfo>> entries_;
  std::vector<std::unique_ptr<sockaddr_storage>> storage_;
};

TEST(NimTcpSocket, ConnectsOnTheFirstAddressThatAccepts) {
  imtest::Listener listener;
  AddressList addresses;
  addresses.add(AF_INET6, "::1", listener.port());  // nobody listens on IPv6
  addresses.add(AF_INET, "127.0.0.1", listener.port());
  NimTcpSocket socket;
  // This overload takes the addresses ready-made, and no lookup of the name takes place:
  // example.test is only there for the error text.
  socket.connect(addresses.head(), "example.test", listener.port(), 2000);
  EXPECT_GE(socket.fd(), 0);
  auto peer = listener.accept();
  ASSERT_TRUE(peer);
  ::close(*peer);
  socket.close();
}

TEST(NimTcpSocket, FailsWithTheLastAttemptsError) {
  const int refused = imtest::refusingPort();
  imtest::BacklogFullListener silent;
  struct Case {
    const char* name;
    std::vector<std::tuple<int, const char*, int>> addresses;
    int code;
  };
  // The same two ports are tried in both orders, so neither error simply wins by its kind. When no
  // attempt got as far as connecting, ECONNREFUSED is reported.
  const Case cases[] = {
      {"time-out, then refused", {{AF_INET, "127.0.0.1", silent.port()}, {AF_INET, "127.0.0.1", refused}},
       ECONNREFUSED},
      {"refused, then time-out", {{AF_INET, "127.0.0.1", refused}, {AF_INET, "127.0.0.1", silent.port()}},
       ETIMEDOUT},
      {"no socket could be made", {{12345, "127.0.0.1", refused}}, ECONNREFUSED},
      {"no address at all", {}, ECONNREFUSED},
  };
  for (const Case& c : cases) {
    AddressList addresses;
    for (const auto& [family, text, port] : c.addresses) addresses.add(family, text, port);
    NimTcpSocket socket;
    try {
      // The host "h" and port 7 match none of the addresses, which shows that the text uses the
      // caller's values and not those of the attempt.
      socket.connect(addresses.head(), "h", 7, 200);
      ADD_FAILURE() << c.name;
    } catch (const NimException& e) {
      EXPECT_EQ(e.error(), (NimError{"NimTcpSocket", c.code, connectText("h", 7, c.code)})) << c.name;
    }
    EXPECT_EQ(socket.fd(), -1) << c.name;
  }
}

TEST(NimTcpSocket, ReadsDataNothingAndTheClosedOutcome) {
  Connected link;
  // No value stands for "nothing yet", while the empty chunk at the end of this test means that
  // the peer has closed. Callers must keep the two apart.
  EXPECT_EQ(link.socket.readChunk(8192, 50), std::nullopt) << "nothing yet";
  ASSERT_TRUE(imtest::writeFully(link.peer, imtest::bytesOf("hello world")));
  // Five of the eleven bytes are taken; the other six must wait for the next read.
  auto data = link.socket.readChunk(5, 1000);
  EXPECT_EQ(data, imtest::bytesOf("hello")) << "at most maxBytes";
  EXPECT_EQ(link.socket.readChunk(8192, 1000), imtest::bytesOf(" world"));
  ::shutdown(link.peer, SHUT_WR);
  EXPECT_EQ(link.socket.readChunk(8192, 1000), Bytes{}) << "the peer closed";
}

TEST(NimTcpSocket, ReadAfterCloseAnswersClosedWithoutWaiting) {
  Connected link;
  link.socket.close();
  link.socket.close();  // twice is fine
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(link.socket.readChunk(8192, 5000), Bytes{});
  // The read was allowed 5 s, so returning in half that time shows that it never waited for data.
  EXPECT_LT(Clock::now() - start, Millis(2500));
  NimTcpSocket never;
  EXPECT_EQ(never.readChunk(8192, 5000), Bytes{});
}

TEST(NimTcpSocket, WritesEverythingAndRefusesWhenClosed) {
  Connected link;
  const Bytes big = imtest::garbage(3 << 20, 5);
  // The peer must be drained at the same time: 3 MiB is more than the socket buffers normally
  // take, and writeAll would otherwise wait for room.
  auto reader = std::async(std::launch::async, [&] {
    Bytes received;
    std::uint8_t buffer[65536];
    while (received.size() < big.size()) {
      ssize_t n = ::recv(link.peer, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.insert(received.end(), buffer, buffer + n);
    }
    return received;
  });
  link.socket.writeAll(big);
  EXPECT_EQ(reader.get(), big);

  link.socket.close();
  // With nothing to send, writeAll returns before it checks for a closed socket; one byte is
  // enough to bring the error.
  EXPECT_NO_THROW(link.socket.writeAll({})) << "empty input never looks at the socket";
  try {
    link.socket.writeAll(imtest::bytesOf("x"));
    ADD_FAILURE() << "wrote on a closed socket";
  } catch (const NimException& e) {
    EXPECT_EQ(e.error(), (NimError{"NimTcpSocket", -1, "连接已关闭"}));
  }
}

TEST(NimTcpSocket, WritingToAResetPeerFailsWithoutSigpipe) {
  Connected link;
  imtest::resetConnection(link.peer);
  try {
    // A write succeeds once its bytes are in the local buffer, so the first ones may still get
    // through. Repeating them gives the reset time to show.
    for (int i = 0; i < 100; ++i) {
      link.socket.writeAll(Bytes(65536, 1));
      std::this_thread::sleep_for(Millis(1));
    }
    ADD_FAILURE() << "writes kept succeeding";
  } catch (const NimException& e) {
    // Which code comes depends on whether the reset is reported to this write or was reported
    // before. Getting here also proves that no SIGPIPE was raised, as its default action ends the
    // process.
    EXPECT_TRUE(e.error().code == EPIPE || e.error().code == ECONNRESET) << e.error().code;
    EXPECT_EQ(e.error().description, "发送数据失败 (errno=" + std::to_string(e.error().code) + ")");
  }
  EXPECT_GE(link.socket.fd(), 0) << "a failed write leaves the socket open";
}

TEST(NimTcpSocket, ReadFromAResetPeerFails) {
  Connected link;
  imtest::resetConnection(link.peer);
  try {
    link.socket.readChunk(8192, 2000);
    ADD_FAILURE() << "no error";
  } catch (const NimException& e) {
    EXPECT_EQ(e.error(), (NimError{"NimTcpSocket", ECONNRESET, "读取失败 (errno=" + std::to_string(ECONNRESET) + ")"}));
  }
}

TEST(NimTcpSocket, CloseFromAnotherThreadWakesABlockedRead) {
  Connected link;
  std::promise<pid_t> readerTid;
  const Clock::time_point start = Clock::now();
  auto outcome = std::async(std::launch::async, [&] {
    readerTid.set_value(currentThreadId());
    return link.socket.readChunk(8192, 20000);
  });
  // The number is noted before the close, because the descriptor is looked up by it at the end.
  const int fd = link.socket.fd();
  // Closing any earlier could happen before the read begins, and the test would then show only
  // that a closed socket can't be read.
  EXPECT_TRUE(waitUntilBlockedIn(readerTid.get_future().get(), {SYS_poll, SYS_ppoll}, Millis(5000)));
  link.socket.close();
  EXPECT_EQ(outcome.get(), Bytes{});
  EXPECT_LT(Clock::now() - start, Millis(10000));
  // This holds only while nothing opens a descriptor after the close, since the system would give
  // out the same number again.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor is released once the reader left";
}

TEST(NimTcpSocket, CloseWakesAWriterBlockedOnAFullBuffer) {
  Connected link;  // the peer never reads
  std::promise<pid_t> writerTid;
  const Bytes big(1 << 20, 2);
  auto writer = std::async(std::launch::async, [&] {
    writerTid.set_value(currentThreadId());
    try {
      // The loop fills the buffers on both sides and then blocks; only the exception from the
      // close ends it.
      for (;;) link.socket.writeAll(big);
    } catch (const NimException& e) {
      return e.error().code;
    }
  });
  EXPECT_TRUE(waitUntilBlockedIn(writerTid.get_future().get(), {SYS_poll, SYS_ppoll}, Millis(5000)));
  link.socket.close();
  // One code is certain here, because the writer was seen waiting before the close and can't have
  // been between two writes.
  EXPECT_EQ(writer.get(), EPIPE);
}

TEST(NimTcpSocket, AWriteThatCannotFinishInTimeEndsTheConnectionAsAWriteFailure) {
  Connected link;  // the peer never reads
  const Bytes big(1 << 20, 3);
  const NimError timedOut{"NimTcpSocket", ETIMEDOUT, "发送数据失败 (errno=" + std::to_string(ETIMEDOUT) + ")"};
  const Clock::time_point start = Clock::now();
  try {
    // The 200 ms apply to each call. Early calls may finish into the buffers, and the first that
    // can't is the one that throws.
    for (;;) link.socket.writeAll(big, 200);
  } catch (const NimException& e) {
    EXPECT_EQ(e.error(), timedOut);
  }
  EXPECT_LT(Clock::now() - start, Millis(20000));
  try {
    // The failed write may have sent part of a frame, after which the stream is of no use. The
    // reader gets the write's own error rather than the empty chunk of a normal close.
    link.socket.readChunk(8192, 5000);
    ADD_FAILURE() << "the reader did not hear of the failed write";
  } catch (const NimException& e) {
    EXPECT_EQ(e.error(), timedOut);
  }
  std::uint8_t byte = 0;
  // What the peer had already received must be read away first, or the next recv would return old
  // data instead of the 0 that marks the end.
  while (::recv(link.peer, &byte, 1, MSG_DONTWAIT) > 0) {
  }
  EXPECT_EQ(::recv(link.peer, &byte, 1, 0), 0) << "the peer sees the connection end";
}

// Each blocking wait of a worker ends soon after its stop, long before its own time-out.
TEST(NimTcpSocket, AStopEndsEveryWaitAtOnce) {
  imtest::BacklogFullListener silent;
  struct Case {
    const char* what;
    std::function<void(const std::shared_ptr<NimStopSignal>&)> wait;
  };
  // Each wait is allowed 60 s and checked against 5 s, so only the stop can end it in time. In the
  // read case the temporary pair lives until the whole expression is done, which keeps the peer
  // open during the read.
  const Case cases[] = {
      {"connect with dropped SYNs",
       [&](const auto& stop) { NimTcpSocket(stop).connect("127.0.0.1", silent.port(), 60000); }},
      {"read from a silent peer", [](const auto& stop) { Connected(stop).socket.readChunk(8192, 60000); }},
      {"write to a peer that stopped reading",
       [](const auto& stop) {
         Connected link(stop);
         for (;;) link.socket.writeAll(Bytes(1 << 20, 4), 60000);
       }},
  };
  for (const Case& c : cases) {
    // Each case needs a new signal, since one already raised ends a wait before it starts, as the
    // next test shows.
    auto stop = std::make_shared<NimStopSignal>();
    std::promise<pid_t> waiterTid;
    auto waiter = std::async(std::launch::async, [&] {
      waiterTid.set_value(currentThreadId());
      try {
        // A stop may end the wait by an exception or by a plain return. Both are accepted, as only
        // the time matters here.
        c.wait(stop);
      } catch (const NimException&) {
      }
    });
    EXPECT_TRUE(waitUntilBlockedIn(waiterTid.get_future().get(), {SYS_poll, SYS_ppoll}, Millis(5000))) << c.what;
    const Clock::time_point stopped = Clock::now();
    stop->raise();
    // If this fails, the test still hangs until the wait runs out, because the future of
    // std::async joins its thread when destroyed.
    EXPECT_EQ(waiter.wait_for(Millis(5000)), std::future_status::ready) << c.what;
    EXPECT_LT(Clock::now() - stopped, Millis(5000)) << c.what;
  }
}

TEST(NimTcpSocket, AStoppedConnectFailsAsCancelled) {
  imtest::BacklogFullListener silent;
  auto stop = std::make_shared<NimStopSignal>();
  // Raised before the connect begins, the signal must still count. The listener gives no answer,
  // so the connect can't succeed first by luck.
  stop->raise();
  NimTcpSocket socket(stop);
  try {
    socket.connect("127.0.0.1", silent.port(), 60000);
    ADD_FAILURE() << "connected";
  } catch (const NimException& e) {
    EXPECT_EQ(e.error().code, ECANCELED);
  }
  EXPECT_EQ(socket.fd(), -1);
  // An empty text is also the answer for a host without an IPv4 address, so the caller has to look
  // at the signal to tell the two apart.
  EXPECT_EQ(NimTcpSocket::systemIpv4("localhost", stop.get()), "") << "a stopped lookup gives nothing";
}

TEST(NimTcpSocket, SystemResolverGivesTheFirstIpv4Address) {
  EXPECT_EQ(NimTcpSocket::systemIpv4("localhost"), "127.0.0.1");
  EXPECT_EQ(NimTcpSocket::systemIpv4("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(NimTcpSocket::systemIpv4(""), "");
  // An IPv6 literal is a valid host but has no IPv4 address, so it gives the same empty text as a
  // blank host and doesn't throw.
  EXPECT_EQ(NimTcpSocket::systemIpv4("::1"), "");
}

}  // namespace
}  // namespace vesk::im
