// The IM test service's location service and DNS-over-HTTPS resolvers run on
// the shared loopback HTTP server.
#pragma once

#include "http/HttpTestServer.h"
#include "imservice/ImTestNet.h"

namespace vesk::imtest {

using httptest::HttpReply;
using httptest::HttpRequest;
using httptest::HttpServer;

}  // namespace vesk::imtest
