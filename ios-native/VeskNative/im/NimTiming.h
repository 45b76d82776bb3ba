// Every time constant of the IM links, clients and modules in one place, so
// that tests can shrink them all with the setting "im_time_scale" (1 = the
// real values). Read `NimTiming::current()` where a value is needed (or once
// per object); it reads the scale each time it is called.
#pragma once

#include <chrono>

namespace vesk::im {

struct NimTiming {
  using Ms = std::chrono::milliseconds;

  // Connecting and reading.
  Ms chatroomConnectTimeout{20000};    // TCP connect of the chatroom link
  Ms commonlinkConnectTimeout{12000};  // TCP connect of a common link session
  Ms readPoll{1000};                   // read wait of every worker loop

  // Waiting for the peer's answer in each phase of an attempt; a phase that
  // takes longer fails the attempt like a closed connection.
  Ms chatroomHandshakeTimeout{20000};    // chatroom handshake reply (1/1)
  Ms chatroomEnterTimeout{20000};        // chatroom entry reply (13/2)
  Ms commonlinkHandshakeTimeout{12000};  // common link handshake reply (1/1)
  Ms commonlinkLoginTimeout{12000};      // common link login reply

  // A write that cannot finish within this ends the link as a write failure
  // (requests bound their writes by their own time-outs instead).
  Ms linkWriteTimeout{12000};

  // Keeping a link alive.
  Ms heartbeatInterval{15000};     // heartbeat (1/2) on every link
  Ms roomInfoPollInterval{10000};  // chatroom room-information poll (13/13)

  // Reconnect back-off: min(base * 2^min(attempt, 5), cap); a stop ends the
  // wait at once.
  Ms backoffBase{1000};
  Ms backoffCap{30000};

  // Chatroom requests.
  Ms chatroomSendTimeout{12000};  // message send (13/6) result
  Ms historyTimeout{10000};       // history request (13/9)

  // Common link session requests: the waiting thread gives the worker's
  // expiry this much extra time before it gives up by itself.
  Ms requestWaitMargin{500};

  // QChat client: waiting for the NIM login, the address request and its
  // retries (gap = step * attempt number), and the QChat requests.
  Ms qchatNimLoginWait{2000};
  Ms qchatAddressRequestTimeout{15000};  // 24/1
  Ms qchatAddressRetryStep{350};
  Ms qchatSubscribeTimeout{10000};   // 25/7
  Ms qchatSendTimeout{12000};        // 24/10
  Ms qchatRtcMembersTimeout{10000};  // 25/4

  // Chatroom module: switching a channel to another room.
  Ms channelSwitchTimeout{15000};

  // Address lookup.
  Ms locationQueryTimeout{15000};  // location service GET
  Ms dohRequestTimeout{4000};      // each DNS-over-HTTPS resolver
  Ms httpWaitMargin{1000};         // syncHttpGet waits its time-out plus this
  Ms dohCacheLifetime{300000};     // DNS-over-HTTPS cache entries

  // The values above, unscaled.
  static NimTiming defaults() { return NimTiming{}; }
  // The values above multiplied by the setting "im_time_scale" (a missing,
  // unreadable or non-positive scale counts as 1).
  static NimTiming current();
  // Every value times `factor`, rounded to whole milliseconds; a positive
  // value never becomes 0.
  NimTiming scaled(double factor) const;

  // The wait before the next attempt, given how many waits came before it
  // since the last success: 1, 2, 4, 8, 16, then 30 s at scale 1.
  Ms backoffDelay(int attempt) const;
};

}  // namespace vesk::im
