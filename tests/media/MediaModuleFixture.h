// What the media module tests share: a container in a temporary folder, the
// fixtures served over loopback HTTP, the bridge, and what a test reads back
// from a written file with libavformat.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "BridgeHarness.h"
#include "MediaTestSupport.h"
#include "TempFolder.h"
#include "avfoundation/AVFoundationStandIn.h"
#include "foundation/FoundationStandIn.h"
#include "http/HttpTestServer.h"

namespace vesk::testing {

using httptest::HttpReply;
using httptest::HttpServer;
using httptest::Millis;
using jshost::Array;
using jshost::Dictionary;
using jshost::PromiseOutcome;
using jshost::Value;

// Per stream: its codec, and where it starts and how long it lasts in seconds.
struct StreamTimes {
  // The name libavcodec gives the codec id, such as "h264", so tests compare it as text.
  std::string codec;
  bool video = false;
  // In seconds; NAN when the container states no value, and a NAN fails every EXPECT_NEAR it
  // reaches.
  double start = 0;
  double duration = 0;
};

// Gives the streams in the container's own order. A file that can't be opened or analysed yields
// an empty list, with no test failure recorded here.
inline std::vector<StreamTimes> streamTimes(const std::string& path) {
  std::vector<StreamTimes> streams;
  AVFormatContext* context = nullptr;
  // A failed open frees the context itself, so this early return has nothing to close.
  if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) < 0) return streams;
  if (avformat_find_stream_info(context, nullptr) >= 0) {
    for (unsigned i = 0; i < context->nb_streams; ++i) {
      const AVStream* stream = context->streams[i];
      // Timestamps count ticks of the stream's time base: with a base of 1/1000, a start of 500
      // becomes 0.5 s.
      const double base = av_q2d(stream->time_base);
      streams.push_back({avcodec_get_name(stream->codecpar->codec_id),
                         stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO,
                         stream->start_time == AV_NOPTS_VALUE ? NAN : stream->start_time * base,
                         stream->duration == AV_NOPTS_VALUE ? NAN : stream->duration * base});
    }
  }
  avformat_close_input(&context);
  return streams;
}

// The first video stream wins; nullopt covers both a file without video and one that doesn't open,
// so callers check before dereferencing.
inline std::optional<StreamTimes> videoTimes(const std::string& path) {
  for (const StreamTimes& stream : streamTimes(path))
    if (stream.video) return stream;
  return std::nullopt;
}

// The bytes of the first video packet, or of the last keyframe at or before
// `atOrBefore` seconds when given.
inline std::string videoKeyframe(const std::string& path, std::optional<double> atOrBefore = std::nullopt) {
  std::string bytes;
  AVFormatContext* context = nullptr;
  if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) < 0) return bytes;
  int video = av_find_best_stream(context, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  AVPacket* packet = av_packet_alloc();
  // A file without a video stream gives a negative index, which skips the loop and leaves the
  // result empty.
  while (video >= 0 && av_read_frame(context, packet) >= 0) {
    if (packet->stream_index != video) {
      av_packet_unref(packet);
      continue;
    }
    const bool key = packet->flags & AV_PKT_FLAG_KEY;
    const double pts = packet->pts * av_q2d(context->streams[video]->time_base);
    // The small margin absorbs rounding in the tick conversion, so a keyframe exactly at the limit
    // still counts.
    const bool past = atOrBefore && pts > *atOrBefore + 1e-6;
    // With a limit, each later keyframe overwrites the one before. For keyframes at 0 and 1 s and
    // a limit of 1.2, the bytes of the one at 1 s remain when a later packet ends the loop.
    if (key && !past) bytes.assign(packet->data, packet->data + packet->size);
    av_packet_unref(packet);
    if ((key && !atOrBefore) || past) break;
  }
  av_packet_free(&packet);
  avformat_close_input(&context);
  return bytes;
}

// The URI has to parse: the result is dereferenced without a check.
inline std::string pathOfFileUri(const std::string& uri) { return foundation::URL::parse(uri)->path(); }

class MediaModuleTest : public ::testing::Test {
 protected:
  MediaModuleTest() {
    foundation::standin::setContainerRoot(container_.path().string());
    server_.serveFolder("/media/", VESK_MEDIA_FIXTURES);
  }
  ~MediaModuleTest() override {
    // These settings belong to the process and not to the fixture, so one left behind would carry
    // over into the next test.
    avfoundation::standin::holdExportCompletions(false);
    avfoundation::standin::refuseNextExportSessions(0);
    avfoundation::standin::setNetworkStallLimit(Millis(0));
    foundation::standin::resetFiles();
  }

  std::string url(const std::string& path) const { return server_.baseUrl() + path; }
  std::string inContainer(const std::string& relative) const { return (container_.path() / relative).string(); }
  std::string caches(const std::string& relative) const { return inContainer("Library/Caches/" + relative); }

  // Serves the 6 s HLS fixture under `prefix`, each segment answered after `delay`.
  void serveSlowHls(const std::string& prefix, Millis delay) {
    server_.serveFolder(prefix, fixturePath("hls"));
    // The playlist itself keeps its normal answer time; the delay applies to the three segments.
    for (const char* segment : {"seg0.ts", "seg1.ts", "seg2.ts"}) server_.setDelay(prefix + segment, delay);
  }

  // The first check is fatal because the others dereference the outcome. It leaves this helper and
  // not the calling test, so a caller that reads the outcome afterwards needs a check of its own.
  static void expectRejected(const std::optional<PromiseOutcome>& outcome, const std::string& code,
                             const std::string& message) {
    ASSERT_TRUE(outcome.has_value()) << "not settled";
    EXPECT_FALSE(outcome->resolved) << outcome->value.toJson();
    EXPECT_EQ(outcome->code, code);
    EXPECT_EQ(outcome->message, message);
  }
  // Non-fatal checks let this be used inside an expression. An unsettled call gives an empty value
  // and a rejected one its own value, both after the failure is recorded.
  static Value resolvedValue(const std::optional<PromiseOutcome>& outcome) {
    EXPECT_TRUE(outcome.has_value()) << "not settled";
    if (!outcome) return {};
    EXPECT_TRUE(outcome->resolved) << outcome->code << " " << outcome->message;
    return outcome->value;
  }

  TempFolder container_;
  HttpServer server_;
  BridgeHarness bridge_;
};

}  // namespace vesk::testing
