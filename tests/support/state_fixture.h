// Small helpers for tests of the plain relay functions: a saved profile to put in a state, and
// what was queued on a socket, read back without any network.
#pragma once

#include <string>
#include <vector>

#include "server/hub.h"

namespace kelmo::testing {

// Every frame queued so far on `sender`, taken off the queue; a close frame reads as "CLOSE".
inline std::vector<std::string> take_frames(const SocketSender& sender) {
  std::vector<std::string> out;
  for (const OutgoingFrame& f : sender.queue()->drain())
    out.push_back(f.is_close() ? std::string("CLOSE") : f.payload());
  return out;
}

// A saved profile as the file gives it: not connected, not legacy.
inline Profile make_profile(std::string id) {
  Profile p;
  p.id = std::move(id);
  p.name = "Perfil";
  return p;
}

}  // namespace kelmo::testing
