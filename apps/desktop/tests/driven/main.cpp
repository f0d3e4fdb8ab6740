// kyv-desktop-driven: the desktop program for end-to-end tests. A WebDriver may take its main
// window, and no one is there to click a file chooser: each dialog answers the path written in
// the file KYV_WEBDRIVER_DIALOGS names, as it is at that moment (none when missing or empty).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "dialogs.hpp"
#include "kyv_client/platform/system_presence.hpp"
#include "shell.hpp"

namespace {

class AnswerFileDialogs final : public kyv_desktop::dialogs::DialogService {
 public:
  explicit AnswerFileDialogs(std::filesystem::path answers) : answers_(std::move(answers)) {}
  void show(const kyv_app::shell::Dialog&, std::function<void(kyv_desktop::dialogs::Chosen)> done) override {
    std::ifstream in(answers_);
    std::string line;
    kyv_desktop::dialogs::Chosen chosen;
    if (in && std::getline(in, line) && !line.empty()) chosen = std::filesystem::path(line);
    done(std::move(chosen));
  }

 private:
  std::filesystem::path answers_;
};

}  // namespace

int main(int argc, char** argv) {
  const char* answers = std::getenv("KYV_WEBDRIVER_DIALOGS");
  std::shared_ptr<kyv_desktop::dialogs::DialogService> dialogs =
      answers && *answers ? std::make_shared<AnswerFileDialogs>(answers) : kyv_desktop::dialogs::native();
  return kyv_desktop::run_program(
      argc, argv, std::move(dialogs), [] { return std::make_shared<kyv_client::presence::SystemPresence>(); },
      /*automation=*/true);
}
