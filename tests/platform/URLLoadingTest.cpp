// URL loading over libcurl against the loopback server: one table over the
// server's replies, then the delegate style, downloads, cookies, lifetimes
// and load.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <functional>

#include "URLLoadingTestSupport.h"
#include "foundation/HTTPCookieStorage.h"

namespace vesk::urltest {
namespace {

using foundation::URLRequest;
using foundation::URLSessionConfiguration;
using httptest::HttpReply;
using httptest::HttpServer;

// Compresses the text in one call. windowBits also picks the wrapping: 15 gives the zlib format,
// and adding 16 gives gzip.
std::string compressed(const std::string& text, int windowBits) {
  // Zeroed so that the allocator fields are null, which tells zlib to use its own allocation
  // functions.
  z_stream stream{};
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  // Z_FINISH completes in a single call only if the output fits. compressBound allows for the 6
  // bytes of zlib wrapping; gzip's header and trailer take 18, and the extra 32 covers the
  // difference.
  std::string out(compressBound(text.size()) + 32, '\0');
  // zlib declares its input pointer as non-const but only reads through it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  // Cuts off the unused tail. total_out is read before deflateEnd releases the stream.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Answers every redirect with no request: the 3xx is the final response.
class RefusingRedirects : public foundation::URLSessionDelegate {
 public:
  void willPerformHTTPRedirection(const std::shared_ptr<URLSession>&,
                                  const std::shared_ptr<foundation::URLSessionTask>&,
                                  const foundation::HTTPURLResponse&, URLRequest,
                                  std::function<void(std::optional<URLRequest>)> completionHandler) override {
    completionHandler(std::nullopt);
  }
};

// Three loopback servers: plain, TLS for localhost and 127.0.0.1, and TLS
// for another name.
struct Servers {
  // Also serves as a witness: rows that must not connect point their URL at this server's port and
  // then check that its request log is empty.
  HttpServer http;
  HttpServer https{{.tls = true}};
  HttpServer otherName{{.tls = true, .certificateNames = {"elsewhere.test"}}};
};

// What a row may change about the way its request is run. Left alone, it means the shared session,
// no added trust and nothing to do during the transfer.
struct Arrangement {
  std::shared_ptr<URLSession> session = URLSession::shared();
  // Only a request made by the row. The test body installs the authority after arrange returns and
  // before the request starts.
  bool trustTestAuthority = false;
  // If set, the test runs the task itself and calls this on its own thread between resuming the
  // task and waiting for the outcome.
  std::function<void(const std::shared_ptr<foundation::URLSessionDataTask>&)> whileRunning;
};

// One row of the table. arrange runs before the request and check after it, with the same servers,
// so check can read their logs or make further requests.
struct Case {
  const char* name;
  // Scripts the servers and answers the request to make.
  std::function<URLRequest(Servers&, Arrangement&)> arrange;
  std::function<void(const Outcome&, Servers&)> check;
};

URLRequest at(const HttpServer& server, const std::string& path) { return requestFor(server.baseUrl() + path); }

// Checks the whole shape of a failure: domain, code, the description that belongs to the code, and
// no data. The first assertion returns from this helper when there is no error, so the lines after
// it may dereference it.
void expectError(const Outcome& outcome, foundation::URLErrorCode code) {
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_EQ(outcome.error->domain, "NSURLErrorDomain");
  EXPECT_EQ(outcome.error->code, static_cast<std::int64_t>(code));
  EXPECT_EQ(outcome.error->description, foundation::urlError(code).description);
  // Bytes that arrived before the failure must not be handed over as if they were a result.
  EXPECT_FALSE(outcome.data.has_value());
}

// Both limits are in seconds. idle bounds the time without progress and resource bounds the whole
// transfer, however steadily it moves.
std::shared_ptr<URLSession> sessionWith(double idle, double resource,
                                        std::shared_ptr<foundation::URLSessionDelegate> delegate = nullptr) {
  auto configuration = URLSessionConfiguration::defaultSessionConfiguration();
  configuration.timeoutIntervalForRequest = idle;
  configuration.timeoutIntervalForResource = resource;
  return URLSession::make(configuration, std::move(delegate));
}

const std::vector<Case>& cases() {
  using Code = foundation::URLErrorCode;
  // Built on the first call, which happens while the suite is being registered, so it does not
  // depend on the order in which static objects are set up. It lives to the end of the program, so
  // the returned reference stays valid.
  static const std::vector<Case> table = {
      {"200 with a length",
       [](Servers& s, Arrangement&) {
         s.http.setReply("/a", HttpReply::ok("hello"));
         return at(s.http, "/a");
       },
       [](const Outcome& o, Servers& s) {
         EXPECT_EQ(o.text(), "hello");
         EXPECT_EQ(o.status(), 200);
         EXPECT_FALSE(o.error);
         EXPECT_FALSE(s.http.requests().back().header("User-Agent"));  // none added
       }},
      {"chunked",
       [](Servers& s, Arrangement&) {
         // Three chunks that must come out as one body: "he", "ll" and "o!" give "hello!".
         s.http.setReply("/c", HttpReply::chunkedBody({"he", "ll", "o!"}));
         return at(s.http, "/c");
       },
       [](const Outcome& o, Servers&) { EXPECT_EQ(o.text(), "hello!"); }},
      {"gzip and deflate decoded",
       [](Servers& s, Arrangement&) {
         // 15 + 16 selects the gzip wrapping named by the header. The caller must receive the
         // plain text.
         s.http.setReply("/z", HttpReply::ok(compressed("squeezed", 15 + 16)).withHeader("Content-Encoding", "gzip"));
         return at(s.http, "/z");
       },
       [](const Outcome& o, Servers& s) {
         EXPECT_EQ(o.text(), "squeezed");
         // HTTP's "deflate" means the zlib format, hence 15 alone. A row arranges a single
         // request, so this second one is made from check.
         s.http.setReply("/d", HttpReply::ok(compressed("deflated", 15)).withHeader("Content-Encoding", "deflate"));
         EXPECT_EQ(fetch(URLSession::shared(), at(s.http, "/d")).text(), "deflated");
       }},
      {"404 with a body",
       [](Servers& s, Arrangement&) {
         s.http.setReply("/missing", HttpReply::withStatus(404, "not here"));
         return at(s.http, "/missing");
       },
       [](const Outcome& o, Servers&) {
         // An HTTP error status is still a completed load: the status and body are delivered and
         // the error stays empty.
         EXPECT_EQ(o.status(), 404);
         EXPECT_EQ(o.text(), "not here");
         EXPECT_FALSE(o.error);
       }},
      {"302 followed",
       [](Servers& s, Arrangement&) {
         // The relative Location is resolved against the first URL and its query is kept. The
         // reply below is scripted without the query, which the server ignores when it looks up a
         // path.
         s.http.setReply("/from", HttpReply::withStatus(302, "moved").withHeader("Location", "/to?x=1"));
         s.http.setReply("/to", HttpReply::ok("landed"));
         return at(s.http, "/from");
       },
       [](const Outcome& o, Servers& s) {
         EXPECT_EQ(o.text(), "landed");
         EXPECT_EQ(o.status(), 200);
         // The response carries the URL that was finally loaded, not the one first asked for.
         EXPECT_EQ(o.response->url().absoluteString(), s.http.baseUrl() + "/to?x=1");
         EXPECT_EQ(s.http.requests().back().target, "/to?x=1");
       }},
      {"302 refused by the delegate",
       [](Servers& s, Arrangement& setup) {
         // The two Set-Cookie fields stand on either side of Location to show that repeated fields
         // are joined in order, with ", ", even when they are not adjacent.
         s.http.setReply("/ticket", HttpReply::withStatus(302, "")
                                        .withHeader("Set-Cookie", "a=1; Path=/")
                                        .withHeader("Location", "/next")
                                        .withHeader("Set-Cookie", "b=2; HttpOnly"));
         // The limits are long enough to play no part; the session is made only for its delegate.
         setup.session = sessionWith(60, 600, std::make_shared<RefusingRedirects>());
         return at(s.http, "/ticket");
       },
       [](const Outcome& o, Servers& s) {
         EXPECT_EQ(o.status(), 302);
         auto http = std::dynamic_pointer_cast<const foundation::HTTPURLResponse>(o.response);
         ASSERT_TRUE(http);
         EXPECT_EQ(http->value("set-cookie"), "a=1; Path=/, b=2; HttpOnly");
         EXPECT_EQ(s.http.hits("/next"), 0u);
       }},
      {"302 to another origin, without the caller's credentials",
       [](Servers& s, Arrangement&) {
         // The same server and port under the name localhost. The host differs from the one in
         // baseUrl, which is enough to make it another origin.
         std::string elsewhere = "http://localhost:" + std::to_string(s.http.port());
         s.http.setReply("/same", HttpReply::withStatus(302, "").withHeader("Location", "/cross"));
         s.http.setReply("/cross", HttpReply::withStatus(307, "").withHeader("Location", elsewhere + "/end"));
         s.http.setReply("/end", HttpReply::ok("end"));
         URLRequest request = at(s.http, "/same");
         // Both credentials must survive the first hop, which stays on the origin, and be dropped
         // on the second, which leaves it. X-Other shows that ordinary headers still cross.
         request.setValue("Bearer not-for-others", "Authorization");
         request.setValue("k=v", "Cookie");
         request.setValue("kept", "X-Other");
         return request;
       },
       [](const Outcome& o, Servers& s) {
         EXPECT_EQ(o.text(), "end");
         auto requests = s.http.requests();
         // One request each for /same, /cross and /end, so the indexes below pick out the hop
         // being checked.
         ASSERT_EQ(requests.size(), 3u);
         EXPECT_EQ(requests[1].header("Authorization"), "Bearer not-for-others");  // same origin
         EXPECT_EQ(requests[1].header("Cookie"), "k=v");
         EXPECT_FALSE(requests[2].header("Authorization"));
         EXPECT_FALSE(requests[2].header("Cookie"));
         EXPECT_EQ(requests[2].header("X-Other"), "kept");
       }},
      {"too many redirects",
       [](Servers& s, Arrangement&) {
         s.http.setReply("/loop", HttpReply::withStatus(301, "").withHeader("Location", "/loop"));
         return at(s.http, "/loop");
       },
       [](const Outcome& o, Servers& s) {
         expectError(o, Code::httpTooManyRedirects);
         // The first request plus 16 followed redirects make 17; the redirect in the 17th reply is
         // the one refused.
         EXPECT_EQ(s.http.hits("/loop"), 17u);
       }},
      {"redirect to ftp",
       [](Servers& s, Arrangement&) {
         // A redirect to a scheme that cannot be loaded fails the task; the 302 is not handed over
         // as the result.
         s.http.setReply("/away", HttpReply::withStatus(302, "").withHeader("Location", "ftp://127.0.0.1/x"));
         return at(s.http, "/away");
       },
       [](const Outcome& o, Servers&) { expectError(o, Code::unsupportedURL); }},
      {"reset mid-body",
       [](Servers& s, Arrangement&) {
         // The connection is reset at 1000 of 4000 bytes, after the response has begun, so the
         // load must fail and not deliver a short body.
         s.http.setReply("/r", HttpReply::resetting(std::string(4000, 'x'), 1000));
         return at(s.http, "/r");
       },
       [](const Outcome& o, Servers&) { expectError(o, Code::networkConnectionLost); }},
      {"closed cleanly before its Content-Length",
       [](Servers& s, Arrangement&) {
         // A clean close gives no socket error. Only the announced length of 4000 shows that the
         // body is incomplete, and the error must be the same as for a reset.
         s.http.setReply("/short", HttpReply::closing(std::string(4000, 'x'), 1000));
         return at(s.http, "/short");
       },
       [](const Outcome& o, Servers&) { expectError(o, Code::networkConnectionLost); }},
      {"stall, at the shortened idle time-out",
       [](Servers& s, Arrangement&) {
         s.http.setReply("/stall", HttpReply::stalling(std::string(100, 'x'), 10));
         URLRequest request = at(s.http, "/stall");
         // The request's own limit of 0.2 seconds applies here, on the shared session.
         request.timeoutInterval = 0.2;
         return request;
       },
       [](const Outcome& o, Servers&) {
         expectError(o, Code::timedOut);
         // The lower bound catches a time-out that fires early. The upper one is loose, to leave
         // room for a slow machine.
         EXPECT_GE(o.elapsed, Millis(200));
         EXPECT_LT(o.elapsed, Millis(10000));
       }},
      {"trickle past the resource time-out",
       [](Servers& s, Arrangement& setup) {
         s.http.setReply("/slow", HttpReply::trickled(std::string(200, 'x'), Millis(50)));
         // Data keeps trickling in, so the idle limit of 60 seconds never runs out; only the half
         // second allowed for the whole transfer can end it.
         setup.session = sessionWith(60, 0.5);
         return at(s.http, "/slow");
       },
       [](const Outcome& o, Servers&) {
         expectError(o, Code::timedOut);
         EXPECT_GE(o.elapsed, Millis(500));
         EXPECT_LT(o.elapsed, Millis(10000));
       }},
      {"cancel while stalled",
       [](Servers& s, Arrangement& setup) {
         s.http.setReply("/hold", HttpReply::silent());
         setup.whileRunning = [&s](const std::shared_ptr<foundation::URLSessionDataTask>& task) {
           // The request must have reached the server first, so that the cancel meets a running
           // transfer and not one yet to start.
           ASSERT_TRUE(s.http.waitForHits("/hold", 1, kPatience));
           task->cancel();
         };
         return at(s.http, "/hold");
       },
       [](const Outcome& o, Servers&) {
         expectError(o, Code::cancelled);
         EXPECT_LT(o.elapsed, Millis(10000));
       }},
      {"body over the cap, with a length",
       [](Servers& s, Arrangement&) {
         s.http.setReply("/big", HttpReply::ok(std::string(100, 'x')));
         URLRequest request = at(s.http, "/big");
         // The body is 100 bytes, one more than the cap, and its announced length already shows
         // it.
         request.bodyCap = 99;
         return request;
       },
       [](const Outcome& o, Servers&) { expectError(o, Code::dataLengthExceedsMaximum); }},
      {"body over the cap, chunked",
       [](Servers& s, Arrangement&) {
         // No total is announced. The first 60 bytes fit under the cap of 100, and the second 60
         // bring the sum to 120, so the limit has to be checked as data arrives.
         s.http.setReply("/bigc", HttpReply::chunkedBody({std::string(60, 'x'), std::string(60, 'y')}));
         URLRequest request = at(s.http, "/bigc");
         request.bodyCap = 100;
         return request;
       },
       [](const Outcome& o, Servers&) { expectError(o, Code::dataLengthExceedsMaximum); }},
      {"data: within the cap",
       [](Servers&, Arrangement&) { return requestFor("data:text/plain;base64,aGVsbG8gZGF0YQ=="); },
       [](const Outcome& o, Servers&) {
         EXPECT_EQ(o.text(), "hello data");
         ASSERT_TRUE(o.response);
         EXPECT_EQ(o.response->mimeType(), "text/plain");
         EXPECT_EQ(o.status(), 0);  // not an HTTP response
       }},
      {"data: over the cap",
       [](Servers&, Arrangement&) {
         URLRequest request = requestFor("data:,0123456789");
         // The ten bytes in the URL exceed a cap of 9: the cap holds even though nothing is
         // fetched over a network.
         request.bodyCap = 9;
         return request;
       },
       [](const Outcome& o, Servers&) { expectError(o, Code::dataLengthExceedsMaximum); }},
      {"file:, nothing opened",
       [](Servers&, Arrangement&) {
         // A named pipe shows whether anybody opens it for reading. The process id in its name
         // keeps test runs at the same time apart.
         std::string fifo = std::filesystem::temp_directory_path() / ("vesk-url-fifo-" + std::to_string(::getpid()));
         ::unlink(fifo.c_str());
         ::mkfifo(fifo.c_str(), 0600);
         return requestFor(foundation::URL::fileURL(fifo).absoluteString());
       },
       [](const Outcome& o, Servers&) {
         expectError(o, Code::unsupportedURL);
         // Built again in the same way, because arrange and check share no state apart from the
         // servers.
         std::string fifo = std::filesystem::temp_directory_path() / ("vesk-url-fifo-" + std::to_string(::getpid()));
         // A reader would have to hold the pipe open; nobody does.
         int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
         // A non-blocking open for writing fails when a pipe has no reader, so -1 means the loader
         // is not holding it open.
         EXPECT_EQ(writer, -1);
         if (writer >= 0) ::close(writer);
         ::unlink(fifo.c_str());
       }},
      {"ftp:, no connection",
       [](Servers& s, Arrangement&) { return requestFor("ftp://127.0.0.1:" + std::to_string(s.http.port()) + "/x"); },
       [](const Outcome& o, Servers& s) {
         expectError(o, Code::unsupportedURL);
         EXPECT_TRUE(s.http.requests().empty());
       }},
      {"no scheme",
       [](Servers& s, Arrangement&) { return requestFor("127.0.0.1:" + std::to_string(s.http.port()) + "/x"); },
       [](const Outcome& o, Servers& s) {
         expectError(o, Code::unsupportedURL);
         // libcurl on its own would guess http for such an address, so the empty log shows that
         // the URL was refused before any transfer.
         EXPECT_TRUE(s.http.requests().empty());
       }},
      {"untrusted certificate",
       [](Servers& s, Arrangement&) {
         // trustTestAuthority stays false, so the server's certificate leads to no known
         // authority.
         s.https.setReply("/s", HttpReply::ok("secret"));
         return at(s.https, "/s");
       },
       [](const Outcome& o, Servers&) { expectError(o, Code::serverCertificateUntrusted); }},
      {"test authority trusted",
       [](Servers& s, Arrangement& setup) {
         s.https.setReply("/s", HttpReply::ok("secret"));
         setup.trustTestAuthority = true;
         // Loaded by name here and by address in the check, as the certificate has to cover both.
         return requestFor("https://localhost:" + std::to_string(s.https.port()) + "/s");
       },
       [](const Outcome& o, Servers& s) {
         EXPECT_EQ(o.status(), 200);
         EXPECT_EQ(o.text(), "secret");
         EXPECT_EQ(fetch(URLSession::shared(), at(s.https, "/s")).text(), "secret");  // by its IP address
       }},
      {"wrong host name",
       [](Servers& s, Arrangement& setup) {
         s.otherName.setReply("/s", HttpReply::ok("secret"));
         // The authority is trusted on purpose, so the only thing left to fail is the name: this
         // certificate is for elsewhere.test alone.
         setup.trustTestAuthority = true;
         return at(s.otherName, "/s");
       },
       [](const Outcome& o, Servers&) { expectError(o, Code::serverCertificateUntrusted); }},
      {"CR/LF in a header value",
       [](Servers& s, Arrangement&) {
         s.http.setReply("/h", HttpReply::ok("ok"));
         URLRequest request = at(s.http, "/h");
         // A line break could start a header of its own. The whole field must be dropped, so
         // neither X-Bad nor Injected arrives, while the request itself goes out.
         request.setValue("a\r\nInjected: yes", "X-Bad");
         request.setValue("b\nInjected: yes", "X-Bad-LF");
         // A space is not allowed in a field name, so this field is dropped as well.
         request.setValue("x", "Bad Name");
         request.setValue("fine", "X-Good");
         // A User-Agent set by the caller is sent unchanged, unlike the first row, where none is
         // made up.
         request.setValue("Tester/1.0", "User-Agent");
         return request;
       },
       [](const Outcome& o, Servers& s) {
         EXPECT_EQ(o.text(), "ok");
         auto request = s.http.requests().back();
         EXPECT_EQ(request.header("X-Good"), "fine");
         EXPECT_EQ(request.header("User-Agent"), "Tester/1.0");
         for (const char* name : {"X-Bad", "X-Bad-LF", "Bad Name", "Injected"}) {
           EXPECT_FALSE(request.header(name)) << name;
         }
       }},
  };
  return table;
}

// GoogleTest finds this through Case's namespace and prints the row's name; otherwise it would
// dump the object's bytes.
void PrintTo(const Case& row, std::ostream* out) { *out << row.name; }

class URLLoadingTable : public ::testing::TestWithParam<Case> {
 protected:
  // Trust is shared by the whole process, so authorities left behind would make the
  // untrusted-certificate row succeed. TearDown also runs when an assertion has ended the test
  // early.
  void TearDown() override { foundation::standin::clearTrustedAuthorities(); }
  ContainerFolder container_;
};

// Runs one row: arrange scripts the servers and gives the request, trust is installed if asked
// for, the request runs, and check judges the outcome. The servers are local, so each row starts
// with empty logs.
TEST_P(URLLoadingTable, AnswersTheReply) {
  Servers servers;
  Arrangement setup;
  URLRequest request = GetParam().arrange(servers, setup);
  if (setup.trustTestAuthority) foundation::standin::trustAuthority(httptest::TestAuthority::shared().certificatePem());
  Outcome outcome;
  // whileRunning needs the task itself, so this branch creates it here and does not go through
  // fetch.
  if (setup.whileRunning) {
    auto waiter = std::make_shared<Waiter>();
    auto begun = Clock::now();
    // Captures copies, so the waiter stays alive for as long as the handler does, even if the wait
    // below has given up.
    auto task = setup.session->dataTask(request, [=](auto data, auto response, auto error) {
      waiter->set({std::move(data), std::move(response), std::move(error), Clock::now() - begun, true});
    });
    task->resume();
    setup.whileRunning(task);
    outcome = waiter->wait().value_or(Outcome{});
  } else {
    outcome = fetch(setup.session, request);
  }
  EXPECT_TRUE(outcome.onDelegateQueue);
  GetParam().check(outcome, servers);
  // Most rows use the shared session and later ones use it again. As in Foundation, invalidating
  // the shared session has no effect, so this ends only the sessions a row made for itself.
  setup.session->invalidateAndCancel();
}

INSTANTIATE_TEST_SUITE_P(Replies, URLLoadingTable, ::testing::ValuesIn(cases()), [](const auto& param) {
  std::string name;
  // GoogleTest does not accept spaces or punctuation in test names, so "302 followed" becomes
  // "302_followed". Two rows must not end up with the same name. The cast matters because isalnum
  // is undefined for negative char values.
  for (char c : std::string(param.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
});

}  // namespace
}  // namespace vesk::urltest
