// kyv-desktop: the Velmora desktop program.
#include <memory>

#include "dialogs.hpp"
#include "kyv_client/platform/system_presence.hpp"
#include "shell.hpp"

// Starts the shell with the native dialogs and a factory that makes the system's presence prompt.
int main(int argc, char** argv) {
  return kyv_desktop::run_program(argc, argv, kyv_desktop::dialogs::native(), [] {
    return std::make_shared<kyv_client::presence::SystemPresence>();
  });
}
