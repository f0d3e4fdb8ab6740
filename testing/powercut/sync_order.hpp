#pragma once
// Reads the recorder's log (synclog.c) and judges it by the rule that makes an acknowledged
// output survive a power cut. Test code only.
#include <filesystem>
#include <string>
#include <vector>

namespace kyv_powercut {

struct Event {
  std::string op;    // fsync, fdatasync, range, syncfs, sync, rename, link, unlink, rmdir, mkdir, create, close, drop
  char kind = '-';   // F file, D folder, S file system, - none
  std::string path;  // the file, or where it came from
  std::string to;    // rename and link: where it went
};

std::vector<Event> read_log(const std::filesystem::path& log);

// What breaks the rule for an output acknowledged at the end of the log; empty when none.
// A file: its data synced (under the temporary's name), then renamed or linked to `path`, then
// the folder it went into synced. A folder: every file and folder of the tree synced (or its
// file system synced) before the tree is renamed to `path`, its parent synced after. And for
// either, no job record (<work>/*.job) struck between the temporary's making and that last
// folder sync.
std::vector<std::string> output_faults(const std::vector<Event>& log, const std::filesystem::path& path, bool folder);

// Every folder made in the log that is there at its end (itself, or inside a tree renamed into
// place) synced in its parent after it was made.
std::vector<std::string> folder_faults(const std::vector<Event>& log);

// Where the step keeps job records (<state_dir>/work/*.job): every hidden temporary it made
// elsewhere, a file or a folder, was named by a record written and synced (renamed into place,
// its folder synced) before the temporary was made; and one it removed was gone for good (its
// folder synced) before a record was struck. Nothing to judge for a step that keeps no record.
std::vector<std::string> record_faults(const std::vector<Event>& log, const std::filesystem::path& state_dir);

// The log's lines for a failure message.
std::string render(const std::vector<Event>& log);

}  // namespace kyv_powercut
