#include "main/tray_status.h"

namespace kelmo {

TrayStatus tray_status_for(bool server_failed, std::size_t connected_profiles) {
  if (server_failed) return {false, "Kelmo · no ha podido arrancar"};
  if (connected_profiles == 0) return {false, "Kelmo · ningún perfil conectado"};
  if (connected_profiles == 1) return {true, "Kelmo · 1 perfil conectado"};
  return {true, "Kelmo · " + std::to_string(connected_profiles) + " perfiles conectados"};
}

}  // namespace kelmo
