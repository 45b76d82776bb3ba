/*
 * Opens a media URL through libavformat and reads packets from it, with URL opens going through
 * openNested(). open() takes file URLs straight to finishOpen() and HTTP ones to
 * openRemotePlaylistAware(), which looks for a playlist first and hands finishOpen() either the
 * rewound connection or the playlist text in memory. Callbacks record the first nested failure or
 * a stall in members that readPacket() and failureCause() consult. Nothing clears them, so a
 * failed input stays failed. armDeadline() must run before a blocking call, since interrupt()
 * measures against it.
 */
#include "avfoundation/internal/MediaInput.h"

extern "C" {
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstring>

#include "avfoundation/internal/InputSettings.h"
#include "avfoundation/internal/Playlist.h"
#include "foundation/URL.h"

namespace avfoundation::internal {
namespace {

constexpr const char* kLocalDemuxers = "mov,mp4,m4a,3gp,3g2,mj2,mpegts,matroska,webm,flv,aac,mp3,amr,wav,ogg";
// The hls demuxer is listed for remote inputs only, so a local playlist file is not opened as one.
constexpr const char* kRemoteDemuxers = "mov,mp4,m4a,3gp,3g2,mj2,mpegts,matroska,webm,flv,aac,mp3,amr,wav,ogg,hls";
constexpr const char* kLocalProtocols = "file";
constexpr const char* kRemoteProtocols = "http,https,tcp,tls,crypto";
constexpr std::size_t kPlaylistCap = 4 << 20;

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The URL a nested open fetches, without the decrypting layer's prefix.
std::string_view transportURL(std::string_view url) {
  // Both prefixes are seven characters long. The scheme tests and the error texts see what is left
  // after them.
  if (startsWith(url, "crypto+")) return url.substr(7);
  if (startsWith(url, "crypto:")) return url.substr(7);
  return url;
}

bool isHTTPS(std::string_view url) { return startsWith(transportURL(url), "https://"); }
bool isHTTP(std::string_view url) { return startsWith(transportURL(url), "http://") || isHTTPS(url); }

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isHeaderName(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), isTokenChar);
}

bool isHeaderValue(const std::string& value) {
  // The explicit length 3 keeps the NUL in the search set. CR or LF in a value would end the
  // header line early and start another in headerBlock_.
  return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A URL as an error may show it: without its query, which can carry a token.
std::string withoutQuery(std::string_view url) { return std::string(url.substr(0, url.find_first_of("?#"))); }

std::string httpStatusOf(int code) {
  switch (code) {
    case AVERROR_HTTP_BAD_REQUEST:
      return "HTTP 400";
    case AVERROR_HTTP_UNAUTHORIZED:
      return "HTTP 401";
    case AVERROR_HTTP_FORBIDDEN:
      return "HTTP 403";
    case AVERROR_HTTP_NOT_FOUND:
      return "HTTP 404";
    case AVERROR_HTTP_OTHER_4XX:
      return "HTTP 4xx";
    case AVERROR_HTTP_SERVER_ERROR:
      return "HTTP 5xx";
    default:
      return describeAVError(code);
  }
}

struct MemoryReader {
  const std::string* data;
  std::size_t position = 0;
};

int readMemory(void* opaque, std::uint8_t* buffer, int size) {
  auto* reader = static_cast<MemoryReader*>(opaque);
  // seekMemory() keeps position at or below the size, so this subtraction cannot wrap.
  std::size_t left = reader->data->size() - reader->position;
  if (left == 0) return AVERROR_EOF;
  std::size_t count = std::min(left, static_cast<std::size_t>(size));
  std::memcpy(buffer, reader->data->data() + reader->position, count);
  reader->position += count;
  return static_cast<int>(count);
}

std::int64_t seekMemory(void* opaque, std::int64_t offset, int whence) {
  auto* reader = static_cast<MemoryReader*>(opaque);
  auto size = static_cast<std::int64_t>(reader->data->size());
  if (whence == AVSEEK_SIZE) return size;
  std::int64_t base = (whence & ~AVSEEK_FORCE) == SEEK_CUR   ? static_cast<std::int64_t>(reader->position)
                      : (whence & ~AVSEEK_FORCE) == SEEK_END ? size
                                                             : 0;
  std::int64_t target = base + offset;
  if (target < 0 || target > size) return AVERROR(EINVAL);
  reader->position = static_cast<std::size_t>(target);
  return target;
}

// The reader keeps a pointer to `data`, not a copy, so the string must outlive the context and
// keep its contents unchanged meanwhile. Free the result with freeMemoryContext(), which also
// deletes the reader.
AVIOContext* memoryContext(const std::string& data) {
  constexpr int kBufferSize = 4096;
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kBufferSize));
  auto* reader = new MemoryReader{&data};
  AVIOContext* io = avio_alloc_context(buffer, kBufferSize, 0, reader, readMemory, nullptr, seekMemory);
  if (!io) {
    delete reader;
    av_free(buffer);
  }
  return io;
}

void freeMemoryContext(AVIOContext* io) {
  delete static_cast<MemoryReader*>(io->opaque);
  av_freep(&io->buffer);
  avio_context_free(&io);
}

// Reads a whole resource of at most `cap` bytes.
foundation::Result<std::string> readAll(AVIOContext* io, std::string prefix, std::size_t cap) {
  // The prefix counts towards the cap. The check follows the append, so a text of exactly `cap`
  // bytes passes and at most one 16384-byte chunk is held beyond it.
  std::string text = std::move(prefix);
  std::uint8_t chunk[16384];
  for (;;) {
    int count = avio_read(io, chunk, sizeof chunk);
    if (count == AVERROR_EOF || count == 0) return text;
    if (count < 0) return avFoundationError(-11800, describeAVError(count));
    text.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(count));
    if (text.size() > cap) return avFoundationError(-11800, "playlist too large");
  }
}

}  // namespace

std::string describeAVError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

foundation::Error avFoundationError(long code, const std::string& cause) {
  return {"AVFoundationErrorDomain", code, "The operation could not be completed (" + cause + ")"};
}

foundation::Result<std::unique_ptr<MediaInput>> MediaInput::open(const std::string& url, const HTTPHeaders& headers,
                                                                 std::shared_ptr<std::atomic<bool>> cancelled) {
  // FFmpeg's own log names URLs, whose queries may hold tokens; failures
  // reach the caller as values instead.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  std::unique_ptr<MediaInput> input(new MediaInput());
  input->cancelled_ = std::move(cancelled);
  for (const auto& [name, value] : headers) {
    if (!isHeaderName(name) || !isHeaderValue(value)) continue;  // never sent
    if (equalsIgnoringCase(name, "User-Agent"))
      input->userAgent_ = value;
    else
      input->headerBlock_ += name + ": " + value + "\r\n";
  }
  auto parsed = foundation::URL::parse(url);
  if (!parsed) return avFoundationError(-11800, "not a URL");
  foundation::Result<void> opened = avFoundationError(-11800, "unsupported URL scheme");
  if (parsed->isFileURL()) {
    input->topURL_ = "file:" + parsed->path();
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", kLocalProtocols, 0);
    opened = input->finishOpen(input->topURL_, &options);
    av_dict_free(&options);
  } else if (isHTTP(url)) {
    input->remote_ = true;
    input->topURL_ = url;
    opened = input->openRemotePlaylistAware(url);
  }
  if (!opened) return opened.error();
  return input;
}

foundation::Result<void> MediaInput::openRemotePlaylistAware(const std::string& url) {
  // A playlist is read here first, so that what the demuxer would quietly
  // accept (encrypted samples, a live stream) is known before it starts.
  AVIOContext* io = nullptr;
  armDeadline();
  int code = openNested(&io, url, AVIO_FLAG_READ, nullptr);
  if (code < 0) return avFoundationError(-11800, failureCause(code));
  // Seven bytes are enough to tell a playlist by its opening tag. A shorter resource gives a count
  // below 7 and is treated as ordinary media.
  std::uint8_t head[7] = {};
  int count = avio_read(io, head, sizeof head);
  bool playlist = count == 7 && std::memcmp(head, "#EXTM3U", 7) == 0;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", kRemoteProtocols, 0);
  if (!playlist) {
    // The demuxer must see the bytes consumed by the check, so the connection is rewound to 0
    // instead of opening a second one.
    if (count > 0 && avio_seek(io, 0, SEEK_SET) < 0) {
      avio_closep(&io);
      av_dict_free(&options);
      return avFoundationError(-11800, "the resource cannot be read from its start again");
    }
    // From here the destructor closes the connection. memoryPlaylist_ is still empty, which is how
    // finishOpen() and the destructor tell it from a memory context.
    customIO_ = io;
    auto result = finishOpen(url, &options);
    av_dict_free(&options);
    return result;
  }
  auto text = readAll(io, std::string(reinterpret_cast<const char*>(head), 7), kPlaylistCap);
  avio_closep(&io);
  if (!text) return text.error();
  memoryPlaylist_ = std::move(text.value());
  // inspectPlaylist() can call this to fetch a variant. Each fetch arms its own deadline and goes
  // through openNested(), so it gets the same headers and URL checks as the first open.
  auto mediaPlaylist = inspectPlaylist(memoryPlaylist_, url, [this](const std::string& variantURL) {
    AVIOContext* variant = nullptr;
    armDeadline();
    int openCode = openNested(&variant, variantURL, AVIO_FLAG_READ, nullptr);
    if (openCode < 0) return foundation::Result<std::string>(avFoundationError(-11800, failureCause(openCode)));
    auto body = readAll(variant, {}, kPlaylistCap);
    avio_closep(&variant);
    return body;
  });
  if (!mediaPlaylist) {
    av_dict_free(&options);
    return mediaPlaylist.error();
  }
  live_ = mediaPlaylist.value().live;
  // The text must be in its final place before memoryContext() takes its address; a later
  // assignment would change what the demuxer reads.
  memoryPlaylist_ = std::move(mediaPlaylist.value().text);
  customIO_ = memoryContext(memoryPlaylist_);
  av_dict_set(&options, "http_persistent", "0", 0);  // every segment through the open check
  av_dict_set(&options, "http_multiple", "0", 0);
  auto result = finishOpen(mediaPlaylist.value().url, &options);
  av_dict_free(&options);
  return result;
}

// Builds the format context, opens it and probes the streams. Without customIO_, as for a file,
// avformat_open_input() calls back into ioOpen() for the top resource; with it, only nested
// resources go that way.
foundation::Result<void> MediaInput::finishOpen(const std::string& url, AVDictionary** options) {
  context_ = avformat_alloc_context();
  if (!context_) return avFoundationError(-11800, "out of memory");
  context_->opaque = this;
  context_->io_open = ioOpen;
  context_->io_close2 = ioClose;
  context_->interrupt_callback = {interrupt, this};
  context_->format_whitelist = av_strdup(remote_ ? kRemoteDemuxers : kLocalDemuxers);
  context_->protocol_whitelist = av_strdup(remote_ ? kRemoteProtocols : kLocalProtocols);
  const AVInputFormat* format = nullptr;
  if (customIO_) {
    context_->pb = customIO_;
    // This flag keeps avformat_close_input() from closing pb, which the destructor releases
    // itself.
    context_->flags |= AVFMT_FLAG_CUSTOM_IO;
    if (!memoryPlaylist_.empty()) format = av_find_input_format("hls");
  }
  setNetworkOptions(options, url);
  armDeadline();
  int code = avformat_open_input(&context_, url.c_str(), format, options);
  if (code < 0) return avFoundationError(-11800, failureCause(code));  // the context is freed on failure
  armDeadline();
  code = avformat_find_stream_info(context_, nullptr);
  if (code < 0) return avFoundationError(-11800, failureCause(code));
  bool failed;
  {
    // Probing can report success although a segment failed underneath, so the recorded failures
    // decide. The lock ends before failureCause(), which takes the same non-recursive mutex.
    std::lock_guard lock(failureMutex_);
    failed = nestedFailure_ || stalled_;
  }
  if (failed) return avFoundationError(-11800, failureCause(code));
  return {};
}

MediaInput::~MediaInput() {
  // The format context goes first: closing it may still use customIO_ and call ioClose(), which
  // needs this object's map and mutex.
  if (context_) avformat_close_input(&context_);
  if (customIO_) {
    if (memoryPlaylist_.empty())
      avio_closep(&customIO_);
    else
      freeMemoryContext(customIO_);
  }
}

// An unknown start counts as 0. For example, -21333 gives 0, while 1400000, which is 1.4 s, is
// returned as it is.
std::int64_t MediaInput::startTime() const {
  // Priming samples before zero stay negative; an MPEG-TS offset is removed.
  return context_->start_time == AV_NOPTS_VALUE ? 0 : std::max<std::int64_t>(0, context_->start_time);
}

int MediaInput::readPacket(AVPacket* packet) {
  armDeadline();
  int code = av_read_frame(context_, packet);
  std::lock_guard lock(failureMutex_);
  // A packet may have been delivered alongside the failure, so it is released before the error is
  // returned. The flags persist, so later calls fail as well.
  if (nestedFailure_ || stalled_) {
    av_packet_unref(packet);
    return AVERROR(EIO);
  }
  return code;
}

int MediaInput::seek(int streamIndex, std::int64_t timestamp, int flags) {
  armDeadline();
  return av_seek_frame(context_, streamIndex, timestamp, flags);
}

std::string MediaInput::failureCause(int code) const {
  std::lock_guard lock(failureMutex_);
  // Cancellation outranks a stall and a stall outranks a nested failure, because the first two can
  // be what made the open or read fail.
  if (wasCancelled()) return "cancelled";
  if (stalled_) return "the network stalled for longer than " + std::to_string(stallLimit().count()) + " ms";
  if (nestedFailure_) return *nestedFailure_;
  return describeAVError(code);
}

void MediaInput::armDeadline() {
  auto now = std::chrono::steady_clock::now().time_since_epoch();
  // The deadline covers the whole next operation, not a single read. With the default limit it
  // lies 30000 ms, or 30000000000 ns, ahead on the steady clock, which changes to the system time
  // do not affect.
  deadlineNs_ = std::chrono::duration_cast<std::chrono::nanoseconds>(now + stallLimit()).count();
}

int MediaInput::interrupt(void* opaque) {
  auto* input = static_cast<MediaInput*>(opaque);
  if (input->wasCancelled()) return 1;
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  if (now.count() <= input->deadlineNs_.load()) return 0;
  // The demuxer may take an ended read for the end of a segment; the stall
  // itself must fail what reads on.
  input->stalled_ = true;
  return 1;
}

int MediaInput::ioOpen(AVFormatContext* context, AVIOContext** pb, const char* url, int flags, AVDictionary** options) {
  return static_cast<MediaInput*>(context->opaque)->openNested(pb, url, flags, options);
}

// Every open, the first and the nested ones a demuxer makes, passes here.
int MediaInput::openNested(AVIOContext** pb, const std::string& url, int flags, AVDictionary** options) {
  // Refused opens count too, so only the very first attempt of a local input can pass.
  bool first = opens_++ == 0;
  if (flags & AVIO_FLAG_WRITE) return AVERROR(EPERM);
  if (!remote_) {
    // A local file opens only itself: no demuxer may reach another file.
    if (!first || url != topURL_) return AVERROR(EPERM);
  } else if (!isHTTP(url)) {
    std::lock_guard lock(failureMutex_);
    if (!nestedFailure_) nestedFailure_ = "refused nested open of a non-HTTP URL: " + withoutQuery(transportURL(url));
    return AVERROR(EPERM);
  }
  AVDictionary* merged = nullptr;
  if (options && *options) av_dict_copy(&merged, *options, 0);
  av_dict_set(&merged, "protocol_whitelist", remote_ ? kRemoteProtocols : kLocalProtocols, 0);
  if (remote_) setNetworkOptions(&merged, url);
  AVIOInterruptCB callback{interrupt, this};
  int code = avio_open2(pb, url.c_str(), flags, &callback, &merged);
  av_dict_free(&merged);
  // The demuxer may swallow the code, so the URL and status are stored for readPacket() and
  // failureCause(). A cancelled open is left out, and a local one has only its returned code.
  if (code < 0 && remote_ && !wasCancelled()) {
    std::lock_guard lock(failureMutex_);
    if (!nestedFailure_) nestedFailure_ = withoutQuery(transportURL(url)) + " failed: " + httpStatusOf(code);
  }
  if (code >= 0) {
    std::lock_guard lock(failureMutex_);
    // Assignment replaces an entry that is still there when a new context gets an earlier one's
    // address. ioClose() uses the text to name the source of a read error.
    nestedURLs_[*pb] = withoutQuery(transportURL(url));
  }
  return code;
}

// The demuxer takes a failed read for the end of a segment and goes on to
// the next one; the failure must fail what reads on instead.
int MediaInput::ioClose(AVFormatContext* context, AVIOContext* pb) {
  auto* input = static_cast<MediaInput*>(context->opaque);
  {
    std::lock_guard lock(input->failureMutex_);
    auto found = input->nestedURLs_.find(pb);
    // AVERROR_EXIT marks an interrupted read, and interrupt() has already accounted for it through
    // stalled_ or the cancel flag.
    const bool failedRead = pb && pb->error < 0 && pb->error != AVERROR_EXIT && !input->wasCancelled();
    if (found != input->nestedURLs_.end()) {
      if (failedRead && !input->nestedFailure_)
        input->nestedFailure_ = found->second + " failed: " + describeAVError(pb->error);
      input->nestedURLs_.erase(found);
    }
  }
  return avio_close(pb);
}

void MediaInput::setNetworkOptions(AVDictionary** options, const std::string& url) const {
  if (!remote_) return;
  // rw_timeout is in microseconds, so the default of 30000 ms becomes 30000000.
  av_dict_set_int(options, "rw_timeout", std::chrono::microseconds(stallLimit()).count(), 0);
  if (!headerBlock_.empty()) av_dict_set(options, "headers", headerBlock_.c_str(), 0);
  if (!userAgent_.empty()) av_dict_set(options, "user_agent", userAgent_.c_str(), 0);
  if (isHTTPS(url)) {
    av_dict_set(options, "tls_verify", "1", 0);
    std::string anchors = trustAnchorsFile();
    // Without added authorities the name is empty and ca_file stays unset, which leaves the TLS
    // library's default anchors in force; tls_verify is on either way.
    if (!anchors.empty()) av_dict_set(options, "ca_file", anchors.c_str(), 0);
  }
}

}  // namespace avfoundation::internal
