// The relay's runtime threads outlive a handler that throws, and stop() still ends them.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include <boost/asio/post.hpp>

#include "server/runtime.h"

namespace {

TEST(RelayRuntime, AThrowingHandlerIsReportedAndTheThreadRunsOn) {
  kelmo::RelayRuntime runtime(1);
  runtime.start();
  testing::internal::CaptureStderr();
  std::promise<void> later;
  boost::asio::post(runtime.io(), [] { throw std::runtime_error("field name too large"); });
  boost::asio::post(runtime.io(), [] { throw 7; });
  // With one thread, this runs only if that thread survived both.
  boost::asio::post(runtime.io(), [&] { later.set_value(); });
  ASSERT_EQ(later.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  runtime.stop();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "kelmo: a handler failed: field name too large\n"
            "kelmo: a handler failed: unknown exception\n");
}

}  // namespace
