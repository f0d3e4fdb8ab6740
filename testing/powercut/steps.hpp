#pragma once
// Every step the program acknowledges as done, run through the application's own command
// bodies against the in-process service doubles: what it writes goes to the folders given, and
// what it acknowledged is returned for checking. Test code only.
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kyv_powercut {

enum class Step {
  CompanyOpenFile,
  CompanyOpenFolder,
  CompanySealFile,
  CompanySealFolder,
  PersonalOpenFile,    // one-time
  PersonalOpenFolder,  // one-time
  PersonalSend,
  Preferences,
  Names,
  Backup,
  KeyExport,
};
inline constexpr Step kSteps[] = {Step::CompanyOpenFile, Step::CompanyOpenFolder, Step::CompanySealFile,
                                  Step::CompanySealFolder, Step::PersonalOpenFile, Step::PersonalOpenFolder,
                                  Step::PersonalSend,     Step::Preferences,       Step::Names,
                                  Step::Backup,           Step::KeyExport};
std::string_view step_name(Step step);
// The steps a run takes: all, or those KYV_POWERCUT_STEPS names (comma-separated), so that one
// step can be tried on its own.
std::vector<Step> chosen_steps();
bool step_of(std::string_view name, Step& step);
void PrintTo(Step step, std::ostream* os);

// Where a step writes: the configuration folders (one per account) under `config`, its
// outputs in `out`, a folder "KYV" that may not exist yet (making it is part of the step) in the
// home folder, which does.
struct Where {
  std::filesystem::path config;
  std::filesystem::path out;
  std::filesystem::path scratch;  // inputs and the other party's files; never checked
};

// One acknowledged output: a file's bytes, or a folder's tree (relative path -> bytes; a
// folder's own entry ends in "/" and has no bytes).
struct Output {
  std::filesystem::path path;
  bool folder = false;
  std::map<std::string, std::string> tree;  // for a folder
  std::string bytes;                        // for a file
};

struct Acked {
  std::vector<Output> outputs;
  std::filesystem::path state_dir;  // the profile whose work folder the next start reads
  std::string error;                // why the step failed; empty when acknowledged
};

// Prepares what the step needs (sign-ups, the file to open), then calls `before` (the recorder
// starts there, or the file systems are synced), then runs the step itself to its
// acknowledgement.
Acked run_step(Step step, const Where& where, const std::function<void()>& before);

// The service doubles the steps made, gone (they last until then, or the process's end).
void end_worlds();

// The tree of a folder as Output::tree holds it.
std::map<std::string, std::string> tree_of(const std::filesystem::path& dir);
// The file's bytes, or "" when it cannot be read.
std::string bytes_of(const std::filesystem::path& file);

}  // namespace kyv_powercut
