/*
 * Checks how tray_status_for maps a start-up failure flag and a count of connected profiles to the
 * tray's state and text: a failure overrides the count, zero profiles is inactive, and one profile
 * is singular.
 */
#include <gtest/gtest.h>

#include "main/tray_status.h"

namespace kelmo {
namespace {

TEST(TrayStatus, FollowsTheFailureAndTheConnectedCount) {
  struct Case {
    bool failed;
    std::size_t connected;
    TrayStatus expected;
  } cases[] = {
      {false, 0, {false, "Kelmo · ningún perfil conectado"}},
      {false, 1, {true, "Kelmo · 1 perfil conectado"}},
      {false, 2, {true, "Kelmo · 2 perfiles conectados"}},
      {false, 12, {true, "Kelmo · 12 perfiles conectados"}},
      {false, 1234, {true, "Kelmo · 1234 perfiles conectados"}},
      {true, 0, {false, "Kelmo · no ha podido arrancar"}},
      {true, 3, {false, "Kelmo · no ha podido arrancar"}},
  };
  // The count is streamed after a failed comparison so the message shows which row broke.
  for (const Case& c : cases)
    EXPECT_EQ(tray_status_for(c.failed, c.connected), c.expected) << c.connected;
}

}  // namespace
}  // namespace kelmo
