// What the chatroom tests share: the loopback chatroom service with the
// settings pointing at it and the IM timings scaled down, waiting on the main
// queue, and a check at the end that no worker loop or location query is
// left running.
#pragma once

#include <gtest/gtest.h>

#include "ImTestSupport.h"
#include "dispatch/Dispatch.h"
#include "im/NimChatroomClient.h"
#include "im/NimProtocol.h"
#include "imservice/ImTestChatroomLink.h"

namespace vesk::im::chatroomtest {

using imtest::Clock;
using imtest::Millis;

using namespace imtestsupport;

inline constexpr const char* kRoomId = "20240601";

class ChatroomServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    useLoopbackService(service.baseUrl());
  }

  void TearDown() override {
    // Stopped clients leave their loop soon after; a query's transfer ends on its own.
    EXPECT_TRUE(waitOnMain([] {
      return NimChatroomClient::workersRunning() == 0 && NimProtocol::syncHttpGetTransfersRunning() == 0;
    })) << "a chatroom worker or location query is still running";
    dispatch::drainMain();
  }

  imtest::ChatroomService service;
};

}  // namespace vesk::im::chatroomtest
