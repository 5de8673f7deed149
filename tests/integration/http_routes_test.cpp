// The plain HTTP routes of a real kelmo-relay: status, drop intake, origin and Host rules,
// the router's 404/405, HEAD and HTTP/1.0, Expect: 100-continue, and the time limit of a
// stalled HTTP connection.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "protocol_clients.h"
#include "relay_harness.h"

namespace {

using namespace kelmo_test;
using json = nlohmann::json;

const std::string FORBIDDEN = R"({"error":"Origen no permitido"})";
const std::string NO_LINK = R"({"error":"Falta el parámetro url o no es un enlace válido"})";
const std::string MEDIA = R"({"error":"URL ignorada: es un archivo de imagen o multimedia"})";
constexpr std::size_t DROP_BODY_LIMIT = 2097152;
const std::string TOO_LARGE = "Failed to buffer the request body: length limit exceeded";

class HttpRoutes : public SharedRelaySuite {
 protected:
  // A window client that sees every dispatched drop.
  static std::unique_ptr<WsClient> window() {
    auto client = std::make_unique<WsClient>();
    EXPECT_TRUE(client->connect(port(), "/ui", app_origin()));
    EXPECT_TRUE(sync_window(*client, port()));
    return client;
  }
  // The link of the next "drop" event, or none when no drop came.
  static std::optional<std::string> next_drop(WsClient& client, std::chrono::milliseconds wait = 10s) {
    // Skips every message that is not a "drop" event, so other events cannot be mistaken for one;
    // the loop ends when read yields nothing within `wait`.
    while (auto text = client.read(wait)) {
      // With a null callback and exceptions off, text that is not JSON parses to a discarded value
      // instead of throwing, and is_object() then rejects it.
      json event = json::parse(*text, nullptr, false);
      // value() gives "" when "type" is missing, so objects without a type are skipped rather than
      // throwing.
      if (event.is_object() && event.value("type", "") == "drop")
        return event["drop"]["url"].get<std::string>();
    }
    return std::nullopt;
  }
  // Sends a drop that every route accepts; the window's next drop must be this one, which
  // shows that nothing was dispatched before it.
  static void expect_nothing_dispatched(WsClient& client) {
    // The marker is accepted by every route, so if it is not the next drop the window receives, an
    // earlier case dispatched a drop it should not have.
    const std::string marker = "https://shop.example/marker";
    ASSERT_EQ(http_get(port(), "/drop?url=" + marker).status, 200);
    EXPECT_EQ(next_drop(client), marker);
  }

};

// Checks the status reply's fields and also its exact byte layout. The timestamp is checked only
// for type because its value changes from call to call.
TEST_F(HttpRoutes, StatusAnswersWithItsJsonReply) {
  HttpResult res = http_get(port(), "/status");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header("content-type"), "application/json");
  json body = json::parse(res.body, nullptr, false);
  ASSERT_TRUE(body.is_object());
  EXPECT_EQ(body["app"], "kelmo");
  EXPECT_EQ(body["connectedClients"], 0);
  EXPECT_EQ(body["port"], port());
  EXPECT_EQ(body["status"], "online");
  EXPECT_TRUE(body["timestamp"].is_number_unsigned());
  // Compact, keys in ascending order.
  EXPECT_EQ(res.body.rfind(R"({"app":"kelmo","connectedClients":0,"port":)", 0), 0u);
}

// Each header set is sent to /status, /launch and /drop, and all three must give the same answer.
// The allowed rules are: no Origin, any chrome-extension origin, loopback at exactly the relay's
// port, or the two kelmo origins. The scheme is matched case-sensitively, and a trailing slash is
// refused. A chrome-extension Origin outweighs a cross-site Sec-Fetch-Site. An Origin treated as
// absent falls back to Sec-Fetch-Site.
TEST_F(HttpRoutes, OriginRulesOfStatusAndIntake) {
  const std::string p = port_text();
  // The relay's port plus one gives a loopback origin that differs only in its port, and that
  // origin must be refused.
  const std::string other = std::to_string(port() + 1);
  struct Case {
    Headers headers;
    bool allowed;
  } cases[] = {
      {{}, true},
      {{{"Origin", "chrome-extension://abcdefghijklmnop"}}, true},
      {{{"Origin", "chrome-extension://"}}, true},
      {{{"Origin", "https://shop.example"}}, false},
      {{{"Origin", "http://localhost:" + p}}, true},
      {{{"Origin", "http://127.0.0.1:" + p}}, true},
      {{{"Origin", "kelmo://localhost"}}, true},
      {{{"Origin", "https://kelmo.localhost"}}, true},
      {{{"Origin", "http://localhost:" + other}}, false},
      {{{"Origin", "http://127.0.0.1:" + p + "/"}}, false},
      {{{"Origin", "CHROME-EXTENSION://abc"}}, false},
      // A byte above 0x7E makes the Origin count as absent.
      {{{"Origin", "https://shop.example\xC3\xA9"}}, true},
      // No Origin, but a browser says the request comes from another site.
      {{{"Sec-Fetch-Site", "cross-site"}}, false},
      {{{"Sec-Fetch-Site", "same-site"}}, false},
      {{{"Sec-Fetch-Site", "same-origin"}}, true},
      {{{"Sec-Fetch-Site", "none"}}, true},
      {{{"Origin", "https://shop.example\xFF"}, {"Sec-Fetch-Site", "cross-site"}}, false},
      {{{"Origin", "chrome-extension://abc"}, {"Sec-Fetch-Site", "cross-site"}}, true},
  };
  for (const Case& c : cases) {
    // Only the first header goes into the label, so in the two-header cases the failure message
    // shows just the Origin.
    const std::string label = c.headers.empty() ? "(none)" : c.headers[0].first + ": " + c.headers[0].second;
    for (const std::string target : {"/status", "/launch?url=https://shop.example/a", "/drop?url=https://shop.example/a"}) {
      HttpResult res = http_get(port(), target, c.headers);
      EXPECT_EQ(res.status, c.allowed ? 200 : 403) << label << " " << target;
      if (!c.allowed) {
        // A refusal sends the same JSON body and content type on every route.
        EXPECT_EQ(res.body, FORBIDDEN) << label;
        EXPECT_EQ(res.header("content-type"), "application/json");
      }
    }
  }
}

// The url value is percent-decoded, with '+' read as a space, an invalid byte turned into U+FFFD,
// and a leading space kept. A raw '&' ends the value, so "size=42" becomes a separate parameter.
// When url appears twice, the last one wins. A value that is not an http(s) link gets NO_LINK, and
// an image extension in any letter case gets MEDIA.
TEST_F(HttpRoutes, DropQueryLinks) {
  struct Case {
    std::string target;
    int status;
    std::string body;  // for 200: the url the reply and the drop carry
  } cases[] = {
      {"/drop", 400, NO_LINK},
      {"/drop?link=https://shop.example/a", 400, NO_LINK},
      {"/drop?url=ftp://x", 400, NO_LINK},
      {"/drop?url=", 400, NO_LINK},
      {"/drop?url=https://shop.example/a.jpg", 400, MEDIA},
      {"/launch?url=https://shop.example/photo.PNG", 400, MEDIA},
      {"/drop?url=https%3A%2F%2Fshop.example%2Fp%3Fid%3D7%26size%3D42", 200,
       "https://shop.example/p?id=7&size=42"},
      {"/drop?url=https://shop.example/p?id=7&size=42", 200, "https://shop.example/p?id=7"},
      {"/launch?url=https://a.example/&url=https://b.example/", 200, "https://b.example/"},
      {"/drop?url=https://shop.example/a+b", 200, "https://shop.example/a b"},
      {"/drop?url=https://shop.example/%FF", 200, "https://shop.example/\xEF\xBF\xBD"},
      {"/drop?url=%20https://shop.example/x", 200, " https://shop.example/x"},
  };
  // The window is opened first so that each 200 can be matched, in order, to the drop it
  // dispatched.
  auto client = window();
  for (const Case& c : cases) {
    HttpResult res = http_get(port(), c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.header("content-type"), "application/json") << c.target;
    if (c.status == 200) {
      // nlohmann's dump() is compact and sorts object keys, so this compares the reply byte for
      // byte. broadcastedTo stays 0 even though a window is connected.
      EXPECT_EQ(res.body, json({{"broadcastedTo", 0}, {"success", true}, {"url", c.body}}).dump())
          << c.target;
      EXPECT_EQ(next_drop(*client), c.body) << c.target;
    } else {
      EXPECT_EQ(res.body, c.body) << c.target;
    }
  }
  // Confirms that none of the 400 cases dispatched anything.
  expect_nothing_dispatched(*client);
}

// A JSON object body whose url is a string overrides the query. A string that is not a valid link
// gives a 400. Every other body (empty, not JSON, a non-string url, an array, another key) falls
// back to the query's link. Bytes that are not UTF-8 are refused as plain text before any of these
// checks.
TEST_F(HttpRoutes, DropPostBodies) {
  const std::string query = "/drop?url=https://query.example/q";
  const std::string invalid_utf8 = std::string("{\"url\":\"https://a.example/\xFF\"}");
  // A body link beside a value that makes the text `depth` levels deep, padded by `spaces`.
  auto deep_body = [](std::size_t depth, std::size_t spaces) {
    // The outer object counts as one level, so depth 1 gives nested_arrays(0).
    return R"({"url":"https://body.example/b","x":)" + nested_arrays(depth - 1) +
           std::string(spaces, ' ') + "}";
  };
  // The deepest such body within the 2 MiB intake limit.
  const std::size_t head = deep_body(1, 0).size();
  // Each further level is counted as two bytes, and the odd byte left over becomes one space, so
  // the deepest body is exactly DROP_BODY_LIMIT bytes long. For example, if 101 bytes remained,
  // that would give 50 extra levels and one space.
  const std::size_t levels = (DROP_BODY_LIMIT - head) / 2;
  const std::string deepest_body = deep_body(levels + 1, (DROP_BODY_LIMIT - head) % 2);
  // At 256 levels the body still parses and its link wins. At 257 the JSON parse fails and the
  // query's link is used. The deepest body fits the size limit but is far too deep, so the query's
  // link wins there too.
  struct Case {
    std::string body;
    int status;
    std::string expected;  // 200: the url; otherwise the body (or its prefix for text replies)
  } cases[] = {
      {R"({"url":"https://body.example/b"})", 200, "https://body.example/b"},
      {R"({"url":""})", 400, NO_LINK},
      {R"({"url":"not a link"})", 400, NO_LINK},
      {"", 200, "https://query.example/q"},
      {"hello", 200, "https://query.example/q"},
      {R"({"url":5})", 200, "https://query.example/q"},
      {R"(["https://body.example/b"])", 200, "https://query.example/q"},
      {R"({"link":"https://body.example/b"})", 200, "https://query.example/q"},
      {invalid_utf8, 400, "Request body didn't contain valid UTF-8: "},
      // Nested past the depth limit, the body is invalid JSON: the query decides.
      {deep_body(256, 0), 200, "https://body.example/b"},
      {deep_body(257, 0), 200, "https://query.example/q"},
      {deepest_body, 200, "https://query.example/q"},
  };
  auto client = window();
  for (const Case& c : cases) {
    // Every case carries the query link, so a 400 can only come from the body itself.
    HttpResult res = http_request(port(), http::verb::post, query, {}, c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    if (c.status == 200) {
      // For 200 replies only the url field is compared; the reply's full layout is covered by
      // DropQueryLinks.
      EXPECT_EQ(json::parse(res.body, nullptr, false)["url"], c.expected) << c.body;
      EXPECT_EQ(next_drop(*client), c.expected);
    } else if (c.expected.starts_with("{")) {
      EXPECT_EQ(res.body, c.expected) << c.body;
    } else {
      EXPECT_EQ(res.body.rfind(c.expected, 0), 0u) << res.body;
      EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
    }
  }
  // A POST without a query and without a usable body has no link.
  EXPECT_EQ(http_request(port(), http::verb::post, "/launch", {}, "{}").body, NO_LINK);
  expect_nothing_dispatched(*client);
}

TEST_F(HttpRoutes, ABodyThatIsNotUtf8IsRefusedWithWhereAndHow) {
  const std::string prefix = "Request body didn't contain valid UTF-8: ";
  const struct {
    std::string body;
    std::string reason;
  } cases[] = {
      {"{\"url\":\"https://a.example/\xFF\"}", "invalid utf-8 sequence of 1 bytes from index 26"},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},            // lone continuation
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},        // overlong, 2 bytes
      {"\xE0\x80\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},    // overlong, 3 bytes
      {"\xF0\x80\x80\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong, 4 bytes
      {"x\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 1"},   // surrogate
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"\xF5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // no such lead
      {"\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},         // cut mid-text
      {"\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"ab\xC3", "incomplete utf-8 byte sequence from index 2"},             // truncated at the end
      {"\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
      // Past runs of ASCII and of valid non-ASCII text, the index counts bytes.
      {"abcdefghijk\xFF", "invalid utf-8 sequence of 1 bytes from index 11"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80 abcdefghijklmnop\xE2\x82", "incomplete utf-8 byte sequence from index 27"},
  };
  for (const auto& c : cases) {
    // There is no query, so the only possible 400 is the UTF-8 refusal.
    HttpResult res = http_request(port(), http::verb::post, "/drop", {}, c.body);
    EXPECT_EQ(res.status, 400) << c.reason;
    EXPECT_EQ(res.body, prefix + c.reason);
  }
}

// The size limit is checked before the origin: a forbidden origin with a 3 MiB body gets 413, not
// 403.
TEST_F(HttpRoutes, PostBodyLimitComesBeforeTheOrigin) {
  // A JSON body padded to an exact size.
  auto body_of = [](std::size_t size) {
    std::string head = R"({"url":"https://big.example/p","pad":")";
    // The two bytes subtracted are the closing `"}`, so the result is exactly `size` bytes; `size`
    // must be larger than the head plus 2.
    std::string body = head + std::string(size - head.size() - 2, 'x') + "\"}";
    return body;
  };
  // Exactly 2 MiB is accepted.
  HttpResult at_limit = http_request(port(), http::verb::post, "/drop", {}, body_of(2097152));
  EXPECT_EQ(at_limit.status, 200);
  EXPECT_EQ(json::parse(at_limit.body, nullptr, false)["url"], "https://big.example/p");

  HttpResult over = http_request(port(), http::verb::post, "/drop", {}, body_of(2097153));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, TOO_LARGE);
  EXPECT_EQ(over.header("content-type"), "text/plain; charset=utf-8");

  HttpResult forbidden_and_over = http_request(
      port(), http::verb::post, "/launch", {{"Origin", "https://shop.example"}}, body_of(3 << 20));
  EXPECT_EQ(forbidden_and_over.status, 413);
  // Without a length announced up front (chunked), the limit still holds.
  std::string chunked = "POST /drop HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk(1 << 20, 'x');
  // The chunk-size line is hex, so "100000" announces 1 << 20 bytes per chunk. Three chunks make 3
  // MiB with no Content-Length header.
  for (int i = 0; i < 3; ++i) chunked += "100000\r\n" + chunk + "\r\n";
  chunked += "0\r\n\r\n";
  // rfind(..., 0) == 0 is a starts-with test on the raw reply.
  EXPECT_EQ(raw_exchange(port(), chunked).rfind("HTTP/1.1 413", 0), 0u);
}

// The Expect token is matched case-insensitively. The relay sends an interim 100 reply before
// reading the body, then the normal reply.
TEST_F(HttpRoutes, AnIntakeBodyThatAsksFirstIsToldToContinue) {
  const std::string link = "https://shop.example/continue";
  const std::string body = R"({"url":")" + link + R"("})";
  auto header = [](const std::string& version, const std::string& expect, std::size_t length) {
    return "POST /drop " + version + "\r\nHost: 127.0.0.1\r\nConnection: close\r\nExpect: " +
           expect + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  for (const std::string expect : {"100-continue", "100-Continue"}) {
    RawConnection client(port());
    ASSERT_TRUE(client.send(header("HTTP/1.1", expect, body.size())));
    // The interim reply must be a bare status line with no headers.
    EXPECT_EQ(client.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n") << expect;
    ASSERT_TRUE(client.send(body));
    // The request's Connection: close makes the relay close after replying, which is what lets
    // read_to_close return.
    const std::string reply = client.read_to_close().value_or("");
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << expect << ": " << reply;
    EXPECT_NE(reply.find(R"("url":")" + link + "\""), std::string::npos) << reply;
  }
  // HTTP/1.0 cannot ask: the reply is the first thing that comes.
  RawConnection old(port());
  // Header and body are sent together, and no interim 100 may appear before the 200.
  ASSERT_TRUE(old.send(header("HTTP/1.0", "100-continue", body.size()) + body));
  const std::string old_reply = old.read_to_close().value_or("");
  EXPECT_EQ(old_reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << old_reply;
  // A body announced over the limit is refused at once, without asking for it.
  RawConnection over(port());
  // Only the header is sent. Because the announced length is one byte over the limit, the relay
  // refuses and closes without waiting for a body.
  ASSERT_TRUE(over.send(header("HTTP/1.1", "100-continue", DROP_BODY_LIMIT + 1)));
  const std::string refusal = over.read_to_close().value_or("");
  EXPECT_EQ(refusal.rfind("HTTP/1.1 413 Payload Too Large\r\n", 0), 0u) << refusal;
  // The 413 carries TOO_LARGE as its whole body, after the blank line.
  EXPECT_TRUE(refusal.ends_with("\r\n\r\n" + TOO_LARGE)) << refusal;
}

// Paths are matched exactly and case-sensitively, so a trailing slash or uppercase gives 404. A
// known path with the wrong method gives 405, with an Allow header listing that route's methods.
// Both replies have an empty body.
TEST_F(HttpRoutes, RouterAnswersUnroutedPathsAndMethods) {
  struct Case {
    http::verb method;
    std::string target;
    int status;
    std::string allow;
  } cases[] = {
      {http::verb::get, "/status/", 404, ""},
      {http::verb::get, "/STATUS", 404, ""},
      {http::verb::get, "/nothing", 404, ""},
      {http::verb::post, "/drop/", 404, ""},
      {http::verb::put, "/drop", 405, "GET,HEAD,POST"},
      {http::verb::delete_, "/launch", 405, "GET,HEAD,POST"},
      {http::verb::options, "/status", 405, "GET,HEAD"},
      {http::verb::post, "/status", 405, "GET,HEAD"},
      {http::verb::post, "/", 405, "GET,HEAD"},
      {http::verb::put, "/ui", 405, "GET,HEAD"},
  };
  for (const Case& c : cases) {
    HttpResult res = http_request(port(), c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.body, "") << c.target;
    EXPECT_EQ(res.header("allow"), c.allow) << c.target;
    // header() returns "" for an absent header, so has_header checks that a 404 carries no Allow
    // header at all.
    EXPECT_EQ(res.has_header("allow"), !c.allow.empty()) << c.target;
  }
  // The query takes no part in the match.
  EXPECT_EQ(http_get(port(), "/status?x=1").status, 200);
}

// HEAD gets GET's headers, including the same Content-Length, but no body. It also dispatches a
// drop just as GET does.
TEST_F(HttpRoutes, HeadRunsTheGetHandlerWithoutABody) {
  auto client = window();
  const std::string link = "https://shop.example/head";
  HttpResult get = http_get(port(), "/drop?url=" + link);
  // ASSERT here makes sure the GET's drop is consumed, so the next read can only see the HEAD's
  // drop.
  ASSERT_EQ(next_drop(*client), link);
  HttpResult head = http_request(port(), http::verb::head, "/drop?url=" + link);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-type"), "application/json");
  // The link is the same, so the reply that would be sent is the same size.
  EXPECT_EQ(head.header("content-length"), get.header("content-length"));
  // HEAD dispatches like GET.
  EXPECT_EQ(next_drop(*client), link);

  HttpResult status = http_request(port(), http::verb::head, "/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, "");
  // Content-Length is that of the body GET would send, not 0.
  EXPECT_NE(status.header("content-length"), "0");
}

TEST_F(HttpRoutes, Http10WithoutKeepAliveIsAnsweredAndClosed) {
  // raw_exchange returns only once the relay has closed the connection.
  const std::string reply = raw_exchange(port(), "GET /status HTTP/1.0\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("\"status\":\"online\""), std::string::npos);
  // HTTP/1.1 keeps the connection: two requests on one socket.
  const std::string two = raw_exchange(
      port(), "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(two.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(two.find("HTTP/1.1 404 Not Found"), std::string::npos);
}

TEST_F(HttpRoutes, HostHeaderMustNameTheLoopbackRelay) {
  const std::string p = port_text();
  auto client = window();
  // The relay's port with a foreign name, so only the name is wrong.
  const std::string evil = "evil.example:" + p;
  struct Request {
    http::verb method;
    std::string target;
    std::string body;
  } requests[] = {
      {http::verb::get, "/launch?url=https://shop.example/evil", ""},
      {http::verb::get, "/status", ""},
      {http::verb::post, "/drop?url=https://shop.example/evil", std::string(3 << 20, 'x')},
      {http::verb::get, "/does-not-exist", ""},
      {http::verb::put, "/drop", ""},
  };
  for (const Request& r : requests) {
    HttpResult res = http_request(port(), r.method, r.target, {{"Host", evil}}, r.body);
    EXPECT_EQ(res.status, 403) << r.target;
    EXPECT_EQ(res.body, FORBIDDEN) << r.target;
    EXPECT_EQ(res.header("content-type"), "application/json");
  }
  // None of the refused requests, including the /launch and /drop ones, reached dispatch.
  expect_nothing_dispatched(*client);

  struct HostCase {
    std::string host;
    bool allowed;
  } hosts[] = {
      {"127.0.0.1", true},        {"localhost", true},
      {"127.0.0.1:" + p, true},   {"localhost:" + p, true},
      {"LOCALHOST:" + p, true},   {"127.0.0.1:" + std::to_string(port() + 1), false},
      {"evil.example", false},    {"127.0.0.1.evil.example:" + p, false},
  };
  // The relay's port plus one is refused, and so is a name that only begins with 127.0.0.1.
  for (const HostCase& h : hosts)
    EXPECT_EQ(http_get(port(), "/status", {{"Host", h.host}}).status, h.allowed ? 200 : 403) << h.host;
}

}  // namespace

// A long trailer field or chunk extension is a body that cannot be buffered: a 400, and the
// relay goes on serving. Its own relay, since the fault it guards against ends the process.
TEST(HttpIntake, OverlongTrailerOrChunkExtensionIsRefusedAndServingGoesOn) {
  // A separate relay, unlike the shared suite above.
  RunningRelay relay;
  ASSERT_TRUE(relay.ready) << relay.process.stderr_text();
  const std::string head = "POST /drop HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  auto with_trailer = [&](const std::string& field) {
    // The trailer field follows the last "0" chunk and is ended by the blank line.
    return head + "5\r\nhello\r\n0\r\n" + field + "\r\n\r\n";
  };
  struct Case {
    std::string label;
    std::string request;
  } cases[] = {
      {"65534-byte trailer name", with_trailer(std::string(65534, 'n') + ": v")},
      {"65534-byte trailer value", with_trailer("X-Pad: " + std::string(65534, 'v'))},
      {"70000-byte trailer name", with_trailer(std::string(70000, 'n') + ": v")},
      {"70000-byte trailer value", with_trailer("X-Pad: " + std::string(70000, 'v'))},
      {"200000-byte trailer name", with_trailer(std::string(200000, 'n') + ": v")},
      {"200000-byte trailer value", with_trailer("X-Pad: " + std::string(200000, 'v'))},
      {"100000-byte chunk extension", head + "5;" + std::string(100000, 'e') + "\r\nhello\r\n0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    const std::string reply = raw_exchange(relay.port, c.request);
    // Only the first 80 bytes are printed, because the failing reply may be very large.
    EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << c.label << ": " << reply.substr(0, 80);
    EXPECT_NE(reply.find("\r\n\r\nFailed to buffer the request body: "), std::string::npos) << c.label;
    // The same relay still answers after each refusal, which shows the process kept running.
    EXPECT_EQ(http_get(relay.port, "/status").status, 200) << c.label;
  }
  // A 2 MiB chunked body with a short trailer still fits through the bounded buffer.
  std::string body = R"({"url":"https://shop.example/trailer","pad":")";
  // The body is exactly 2 MiB and is sent as two 1 MiB chunks with a short trailer, so it sits
  // right at the limit.
  body += std::string(2097152 - body.size() - 2, 'x') + "\"}";
  const std::string ok = raw_exchange(
      relay.port, "POST /drop HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n100000\r\n" + body.substr(0, 1 << 20) +
                  "\r\n100000\r\n" + body.substr(1 << 20) + "\r\n0\r\nX-Note: 1\r\n\r\n");
  EXPECT_EQ(ok.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << ok.substr(0, 200);
  EXPECT_NE(ok.find("https://shop.example/trailer"), std::string::npos);
  // wait_exit(0ms) polls without waiting; no exit status means the relay is still running.
  EXPECT_FALSE(relay.process.wait_exit(0ms).has_value()) << relay.process.stderr_text();
}

// The HTTP time limit, shortened to this for the relays below.
constexpr auto HTTP_IDLE = 1000ms;
// Passed to RunningRelay so the relays below use 1000 ms as their HTTP idle limit.
const Headers SHORT_HTTP_IDLE = {
    {"KELMO_RELAY_TEST_TIMINGS", "http_idle=" + std::to_string(HTTP_IDLE.count())}};

// Each stall point must end in a close: before any request, mid-header, after a keep-alive reply,
// and mid-body. All connections are opened before any is awaited, so their limits run in parallel
// against one deadline.
TEST(HttpIdle, AConnectionThatStallsAStepIsClosedAfterTheLimit) {
  RunningRelay relay(SHORT_HTTP_IDLE);
  ASSERT_TRUE(relay.ready) << relay.process.stderr_text();
  struct Case {
    std::string label;
    std::string sent;
    std::string reply;  // what comes before the close (its start)
  } cases[] = {
      {"nothing sent", "", ""},
      {"half a header", "GET /status HTTP/1.1\r\nHost: 127.0", ""},
      {"idle after a keep-alive reply", "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\n"},
      {"half a body", "POST /drop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"url\":", ""},
  };
  std::vector<std::unique_ptr<RawConnection>> clients;
  for (const Case& c : cases) {
    // The unique_ptrs keep every connection open while later ones are made.
    clients.push_back(std::make_unique<RawConnection>(relay.port));
    ASSERT_TRUE(clients.back()->connected()) << c.label;
    ASSERT_TRUE(clients.back()->send(c.sent)) << c.label;
  }
  // A refused request whose body never comes: the relay stops waiting for it.
  RawConnection refused(relay.port);
  // A bad Host with a 100-byte body announced but never sent: the relay answers 403 and must not
  // keep waiting for the body.
  ASSERT_TRUE(refused.send("POST /drop HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 100\r\n\r\n"));

  // A single 20 s budget shared by every wait below; left() gives whatever remains of it.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  for (std::size_t i = 0; i < clients.size(); ++i) {
    // An empty result means the connection was still open when the time ran out.
    const std::optional<std::string> received = clients[i]->read_to_close(left());
    EXPECT_TRUE(received.has_value()) << cases[i].label << ": still open";
    if (received) {
      EXPECT_EQ(received->rfind(cases[i].reply, 0), 0u) << cases[i].label << ": " << *received;
    }
  }
  // First the refusal body must arrive, and then the socket must stay closed.
  EXPECT_TRUE(refused.read_until(FORBIDDEN).has_value());
  EXPECT_TRUE(wait_until([&] { return refused.closed_for_good(); }, left())) << "refused: still read";
  // After all the closes, the relay still serves new requests.
  EXPECT_EQ(http_get(relay.port, "/status").status, 200);
}

// The HTTP idle limit does not apply to WebSocket connections. Each round waits for a plain
// connection's idle close, so the sockets sit idle for at least three limits.
TEST(HttpIdle, AWebSocketIdlePastTheLimitStaysOpen) {
  RunningRelay relay(SHORT_HTTP_IDLE);
  ASSERT_TRUE(relay.ready) << relay.process.stderr_text();
  auto extension = connect_extension(relay.port);
  auto window = connect_window(relay.port);
  // Each idle HTTP connection lasts the limit at least: the sockets are idle three times as long.
  for (int round = 0; round < 3; ++round) {
    RawConnection idle(relay.port);
    ASSERT_TRUE(idle.read_to_close().has_value()) << "round " << round;
  }
  extension->send({{"type", "ping"}});
  // A non-null reply on each socket shows both are still open after the idle rounds.
  EXPECT_FALSE(extension->next_of_type("pong").is_null());
  window->send({{"action", "snapshot"}});
  EXPECT_FALSE(window->next_of_type("larkbell").is_null());
}
