#include "sync_order.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>

namespace kyv_powercut {
namespace {

namespace fs = std::filesystem;

std::string parent_of(const std::string& p) {
  const auto slash = p.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return p.substr(0, slash);
}

bool inside(const std::string& p, const std::string& dir) {
  return p.size() > dir.size() && p.starts_with(dir) && p[dir.size()] == '/';
}

// The device of the nearest folder of `p` that is there now.
std::optional<dev_t> device_of(std::string p) {
  for (;;) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0) return st.st_dev;
    if (p == "/" || p.empty()) return std::nullopt;
    p = parent_of(p);
  }
}

bool same_fs(const std::string& a, const std::string& b) {
  const auto x = device_of(a), y = device_of(b);
  return x && y && *x == *y;
}

bool is_sync(const Event& e) { return e.op == "fsync" || e.op == "fdatasync"; }

// Whether event `i` makes everything on the file system of `p` durable.
bool syncs_fs_of(const Event& e, const std::string& p) {
  return e.op == "sync" || (e.op == "syncfs" && same_fs(e.path, p));
}

// The first index in [from, to) that syncs `p` as a `kind` (or its file system); npos if none.
std::size_t synced_in(const std::vector<Event>& log, const std::string& p, char kind, std::size_t from,
                      std::size_t to) {
  for (std::size_t i = from; i < to && i < log.size(); ++i) {
    const auto& e = log[i];
    if ((is_sync(e) && e.kind == kind && e.path == p) || syncs_fs_of(e, p)) return i;
  }
  return std::string::npos;
}

}  // namespace

std::vector<Event> read_log(const fs::path& log) {
  std::vector<Event> out;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    // <pid> <op> <kind> <path> [<to>]: paths hold no spaces in these tests.
    std::istringstream s(line);
    std::string pid, kind;
    Event e;
    s >> pid >> e.op >> kind >> e.path >> e.to;
    e.kind = kind.empty() ? '-' : kind[0];
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> output_faults(const std::vector<Event>& log, const fs::path& path, bool folder) {
  std::vector<std::string> faults;
  const std::string p = path.string();
  std::size_t placed = std::string::npos;
  for (std::size_t i = log.size(); i-- > 0;)
    if ((log[i].op == "rename" || log[i].op == "link") && log[i].to == p) {
      placed = i;
      break;
    }
  if (placed == std::string::npos) {
    faults.push_back(fmt::format("{} was never renamed or linked into place", p));
    return faults;
  }
  const std::string temp = log[placed].path;
  // Where the temporary was made: its creation, or for a tree the folder's.
  std::size_t made = 0;
  for (std::size_t i = placed; i-- > 0;)
    if ((log[i].op == "create" || log[i].op == "mkdir") && log[i].path == temp) {
      made = i;
      break;
    }

  if (!folder) {
    if (synced_in(log, temp, 'F', made, placed) == std::string::npos)
      faults.push_back(fmt::format("{}: its data was not synced before it went to {}", temp, p));
  } else {
    // Each file and folder of the tree, after the last change in it and before the rename.
    std::map<std::string, std::size_t> last_change;  // folder -> last entry made in it
    last_change[temp] = made;
    std::vector<std::pair<std::string, std::size_t>> files;
    for (std::size_t i = made; i < placed; ++i) {
      const auto& e = log[i];
      if ((e.op == "create" || e.op == "mkdir") && inside(e.path, temp)) {
        last_change[parent_of(e.path)] = i;
        if (e.op == "mkdir") last_change.try_emplace(e.path, i);
        if (e.op == "create") files.emplace_back(e.path, i);
      }
    }
    for (const auto& [f, at] : files)
      if (synced_in(log, f, 'F', at, placed) == std::string::npos)
        faults.push_back(fmt::format("{}: extracted but not synced before its tree went to {}", f, p));
    for (const auto& [d, at] : last_change)
      if (synced_in(log, d, 'D', at, placed) == std::string::npos)
        faults.push_back(fmt::format("{}: folder of the tree not synced before the tree went to {}", d, p));
  }

  const std::string dir = parent_of(p);
  const std::size_t dir_synced = synced_in(log, dir, 'D', placed + 1, log.size());
  if (dir_synced == std::string::npos) {
    faults.push_back(fmt::format("{}: not synced after {} went into it", dir, p));
    return faults;
  }
  for (std::size_t i = made; i < dir_synced; ++i)
    if (log[i].op == "unlink" && log[i].path.ends_with(".job") && parent_of(log[i].path).ends_with("/work"))
      faults.push_back(fmt::format("{}: the record was struck before {} was durable in place", log[i].path, p));
  return faults;
}

std::vector<std::string> folder_faults(const std::vector<Event>& log) {
  std::vector<std::string> faults;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].op != "mkdir") continue;
    const std::string d = log[i].path;
    // Where the folder is at the end: moved along with a tree it was part of.
    std::string now = d;
    for (std::size_t j = i + 1; j < log.size(); ++j)
      if (log[j].op == "rename" && (now == log[j].path || inside(now, log[j].path)))
        now = log[j].to + now.substr(log[j].path.size());
    std::error_code ec;
    if (!fs::is_directory(now, ec)) continue;  // a temporary folder, gone again
    if (synced_in(log, parent_of(d), 'D', i + 1, log.size()) == std::string::npos &&
        synced_in(log, parent_of(now), 'D', i + 1, log.size()) == std::string::npos)
      faults.push_back(fmt::format("{}: made, but never synced in its parent", d));
  }
  return faults;
}

std::vector<std::string> record_faults(const std::vector<Event>& log, const fs::path& state_dir) {
  std::vector<std::string> faults;
  const std::string work = (state_dir / "work").string();
  const auto is_record_write = [&](const Event& e) {
    return e.op == "rename" && e.to.ends_with(".job") && parent_of(e.to) == work;
  };
  std::size_t durable_record = std::string::npos;  // the last record write whose folder was synced since
  std::size_t pending = std::string::npos;
  std::size_t previous = 0;  // the last hidden temporary made (each is recorded on its own)
  std::vector<std::pair<std::string, std::string>> removed;  // hidden temporaries removed: path, folder
  bool first = true;
  for (std::size_t i = 0; i < log.size(); ++i) {
    const auto& e = log[i];
    if (is_record_write(e)) pending = i;
    if (pending != std::string::npos && is_sync(e) && e.kind == 'D' && e.path == work) {
      durable_record = pending;
      pending = std::string::npos;
    }
    // A removal is durable once its folder (or its file system) is synced.
    if ((is_sync(e) && e.kind == 'D') || e.op == "syncfs" || e.op == "sync")
      std::erase_if(removed, [&](const auto& r) { return r.second == e.path || syncs_fs_of(e, r.second); });
    if (e.op == "unlink" && e.path.ends_with(".job") && parent_of(e.path) == work) {
      for (const auto& [path, dir] : removed)
        faults.push_back(fmt::format("{}: removed, but not for good when {} was struck", path, e.path));
      removed.clear();
    }
    const bool hidden_elsewhere = fs::path(e.path).filename().string().starts_with('.') &&
                                  !e.path.starts_with(state_dir.string() + "/");
    if ((e.op == "unlink" || e.op == "rmdir") && hidden_elsewhere) removed.emplace_back(e.path, parent_of(e.path));
    if (e.op != "create" && e.op != "mkdir") continue;
    if (!hidden_elsewhere) continue;
    if (durable_record == std::string::npos || (!first && durable_record < previous))
      faults.push_back(fmt::format("{}: made before a record of it was on disk", e.path));
    previous = i;
    first = false;
  }
  bool any_record = false;
  for (const auto& e : log) any_record |= is_record_write(e);
  if (!any_record) return {};
  return faults;
}

std::string render(const std::vector<Event>& log) {
  std::string out;
  for (const auto& e : log) {
    if (e.op == "close") continue;
    out += fmt::format("  {} {} {}{}{}\n", e.op, e.kind, e.path, e.to.empty() ? "" : " -> ", e.to);
  }
  return out;
}

}  // namespace kyv_powercut
