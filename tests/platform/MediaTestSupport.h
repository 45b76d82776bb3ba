// The media fixtures, and what a test reads back from a written file with
// libavformat.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
}

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/URL.h"

namespace vesk::testing {

inline std::string fixturePath(const std::string& name) { return std::string(VESK_MEDIA_FIXTURES) + "/" + name; }
inline foundation::URL fixtureURL(const std::string& name) { return foundation::URL::fileURL(fixturePath(name)); }

// What a probe found. The defaults stand for failure: `opened` turns true only after both opening
// and stream probing succeed.
struct ReadBack {
  bool opened = false;
  std::string format;
  double duration = 0;  // seconds
  std::vector<std::string> codecs;
  std::vector<std::uint8_t> videoExtradata;
};

// A file that cannot be opened or probed gives a default result, not an error, so callers check
// `opened` first.
inline ReadBack readBack(const std::string& path) {
  ReadBack result;
  AVFormatContext* context = nullptr;
  if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) < 0) return result;
  if (avformat_find_stream_info(context, nullptr) >= 0) {
    result.opened = true;
    result.format = context->iformat->name;
    // libavformat counts in units of 1/AV_TIME_BASE seconds, so 2500000 reads as 2.5. An unknown
    // duration is a sentinel value and must not be divided, so it reads as 0.
    result.duration = context->duration == AV_NOPTS_VALUE ? 0 : context->duration / double(AV_TIME_BASE);
    for (unsigned i = 0; i < context->nb_streams; ++i) {
      const AVCodecParameters* codec = context->streams[i]->codecpar;
      result.codecs.emplace_back(avcodec_get_name(codec->codec_id));
      // With several video streams, the last one's extradata is what stays.
      if (codec->codec_type == AVMEDIA_TYPE_VIDEO)
        result.videoExtradata.assign(codec->extradata, codec->extradata + codec->extradata_size);
    }
  }
  // Also reached when probing failed, since the context is open by then. A failed open has already
  // freed it.
  avformat_close_input(&context);
  return result;
}

// A missing file reads as an empty string, the same as an empty one.
inline std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A completion's thread and whether it ran.
class Completion {
 public:
  void done() {
    std::lock_guard lock(mutex_);
    ran_ = true;
    thread_ = std::this_thread::get_id();
    cv_.notify_all();
  }
  // The predicate covers a completion that ran before the wait began and spurious wake-ups. False
  // means the timeout passed first.
  bool waitFor(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return ran_; });
  }
  bool ran() {
    std::lock_guard lock(mutex_);
    return ran_;
  }
  // A default id, equal to no running thread's, until done() has been called.
  std::thread::id thread() {
    std::lock_guard lock(mutex_);
    return thread_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ran_ = false;
  std::thread::id thread_;
};

}  // namespace vesk::testing
