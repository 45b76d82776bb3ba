// What the QChat tests share: the loopback QChat service (location service,
// NIM link, QChat link) with the settings pointing at it and the IM timings
// scaled down, waiting on the main queue, and a check at the end that no
// link worker, start-up or location query is left running.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "ImTestSupport.h"
#include "dispatch/Dispatch.h"
#include "im/NimCommonlinkSession.h"
#include "im/NimProtocol.h"
#include "im/NimQChatClient.h"
#include "imservice/ImTestQChatLinks.h"

namespace vesk::im::testing {

using imtest::Clock;
using imtest::Millis;

using namespace imtestsupport;

// The connection of that accept index, once the server has accepted it.
inline std::shared_ptr<imtest::LinkConnection> connectionAt(const imtest::LinkServer& server, std::size_t index) {
  return server.waitForConnections(index + 1, kWait) ? server.connection(index) : nullptr;
}

// Waits, running the main queue, until the connection received a frame (service, command).
inline bool waitForFrameOnMain(const imtest::LinkConnection& connection, int serviceId, int commandId) {
  return waitOnMain([&] {
    for (const auto& recorded : connection.frames()) {
      if (recorded.frame.serviceId == serviceId && recorded.frame.commandId == commandId) return true;
    }
    return false;
  });
}

inline bool nothingLeftRunning() {
  return NimCommonlinkSession::workersRunning() == 0 && NimQChatClient::backgroundTasksRunning() == 0 &&
         NimProtocol::syncHttpGetTransfersRunning() == 0;
}

class QChatServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    useLoopbackService(service.baseUrl());
  }

  void TearDown() override {
    // Destroyed links leave their loops within a read poll; a start-up at its next check.
    EXPECT_TRUE(waitOnMain(nothingLeftRunning)) << "a link worker, start-up or location query is still running";
    dispatch::drainMain();
  }

  imtest::QChatService service;
};

}  // namespace vesk::im::testing
