// The body of an intake POST on Beast's in-memory stream, which counts its reads: a large body
// comes in large reads, and the connection's buffer does not keep their capacity afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/http/read.hpp>

#include "server/http_session.h"

namespace kelmo {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

TEST(HttpBodyRead, AMebibyteBodyComesInLargeReadsAndTheBufferShrinksAfterIt) {
  asio::io_context io;
  beast::test::stream relay_side(io);
  const std::string body(1024 * 1024, 'x');
  // The client has already sent its next request behind the body.
  relay_side.append("POST /drop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body +
                    "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");

  beast::flat_buffer buffer(HTTP_READ_BUFFER_LIMIT);  // as the session makes it
  http::request_parser<http::empty_body> header;
  header.body_limit(boost::none);
  http::request<http::string_body> request;
  std::optional<HttpResponse> refused;
  std::size_t body_reads = 0;
  std::size_t capacity_after_body = 0;
  http::request_parser<http::empty_body> next;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await http::async_read_header(relay_side, buffer, header, asio::use_awaitable);
        const std::size_t reads_before = relay_side.nread();
        refused = co_await read_intake_body(relay_side, buffer, header, request,
                                            std::chrono::seconds(10));
        body_reads = relay_side.nread() - reads_before;
        capacity_after_body = buffer.capacity();
        co_await http::async_read_header(relay_side, buffer, next, asio::use_awaitable);
      },
      [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
      });
  io.run();

  ASSERT_FALSE(refused) << refused->body();
  EXPECT_EQ(request.body(), body);
  // 32 reads of 32 KiB, give or take the ends; 512-byte reads would take over 2 000.
  EXPECT_LE(body_reads, 40u);
  // At most what came of the next request, and the next request is read whole from there.
  EXPECT_LE(capacity_after_body, 64u);
  EXPECT_EQ(next.get().target(), "/status");
}

}  // namespace
}  // namespace kelmo
