#pragma once
// What keeps the program alive while it writes a file it was trusted with, and what it cleans
// up when it ends around work it gave up. One process, one list: the state is process-wide.
//
// Two kinds of work write files. A decryption or extraction whose key share was released has
// spent that release (a one-time file cannot be had again), so it runs to its end whatever
// ends the program, and the program waits for it (`Finishing`). The same holds from the moment
// a request whose answer may spend a release, or record a sealed file at the service, is sent:
// only its answer tells, so the program waits for it and for what it leads to (`Awaiting`).
// Work that has spent nothing (sealing, zipping a folder, converting a document) stops once
// `stopping()` is set and removes what it made; whatever it still has listed when the process
// ends is removed then. These are the holds (holds.cpp).
//
// A process can also be killed outright, or the power go. So every temporary is written to a
// record in the profile's state folder before it is made (once the program names that folder),
// and the record is struck once the temporary is gone, or placed and lasting there. The next
// start removes what a job whose process has gone left behind (`recover`). This is the journal
// (journal.cpp). A job whose process went before it ended was "cut short"; the word is used
// for nothing else.
//
// A job's record goes through these states, each written whole and synced before the next step:
//   listed  names each temporary before it is made (and a folder claimed for the result);
//   asked   a request that may spend a release or record a file is about to be sent;
//   placed  the output is whole where it belongs, its folder synced: nothing was cut short;
//   struck  removed (then its lock), synced, once nothing it names is left or awaited.
// A job holds a flock on its lock file for the record's life: a lock held is a live job, and
// recovery leaves its files alone, in whatever process or profile it runs.
//
// Lock order: the process's list mutex, then the register's file lock (shared while a record
// is written, exclusive while recovery runs, which takes no mutex of the process). The mutex
// of the holds' count comes after the list mutex where both are held.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyv_client/error.hpp"
#include "kyv_format/io.hpp"

namespace kyv_client::work {

struct JobState;

// What a job was doing, as its record tells once its process is gone.
enum class JobKind : std::uint8_t { Other, Open, Seal, Send };
// "other", "open", "seal", "send"
std::string_view kind_name(JobKind kind);

// Names the work this thread does while it lives, so that its record can say what was cut
// short: the temporaries the thread lists meanwhile share one record. Without a job, each
// temporary has a record of its own.
class Job {
 public:
  Job(JobKind kind, std::string name);
  ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  // The open's artifact (hex), once its file is read; the innermost job's. Written to its
  // record at once when it has one.
  [[nodiscard]] static std::expected<void, ClientError> artifact(std::string_view id);
  // The innermost job's output is whole in place (its folder synced): its record says so on
  // disk before this returns, so that a next start never tells of it as cut short. Called
  // before anything more is asked of the service.
  [[nodiscard]] static std::expected<void, ClientError> placed();
  // What artifact() last said for this job; empty before.
  std::string artifact_id() const;

 private:
  std::shared_ptr<JobState> outer_;
  std::shared_ptr<JobState> state_;
};

// Held while work that has spent a release writes its output.
class Finishing {
 public:
  Finishing();
  ~Finishing();
  Finishing(const Finishing&) = delete;
  Finishing& operator=(const Finishing&) = delete;
};

// Held from just before a request whose answer may spend something is sent until that answer
// is handled: a released share written out and placed, a registered file placed. Counted with
// Finishing. Once the program is closing none is taken, and the request is not sent.
class Awaiting {
 public:
  // Cancelled when the program is closing; an error when the job's record cannot say it
  // asked. Either way nothing may be sent.
  [[nodiscard]] static std::expected<Awaiting, ClientError> unless_closing();
  Awaiting() = default;  // empty
  Awaiting(Awaiting&& other) noexcept
      : held_(std::exchange(other.held_, false)), job_(std::move(other.job_)) {}
  Awaiting& operator=(Awaiting&& other) noexcept;
  ~Awaiting() { release(); }
  explicit operator bool() const noexcept { return held_; }
  void release() noexcept;

 private:
  bool held_ = false;
  std::shared_ptr<JobState> job_;  // the thread's job when it was taken: its record says it asked
};

// Runs `undo` as it goes unless kept: declared after an Awaiting, what a failed or refused ask
// made is undone before the Awaiting lets the program end.
class Undo {
 public:
  explicit Undo(std::function<void()> undo) : undo_(std::move(undo)) {}
  ~Undo() {
    if (undo_) undo_();
  }
  Undo(const Undo&) = delete;
  Undo& operator=(const Undo&) = delete;
  void keep() noexcept { undo_ = nullptr; }

 private:
  std::function<void()> undo_;
};

// How many Finishing and Awaiting are held now.
std::size_t finishing();

// `idle` runs once no Finishing is held: at once, on this thread, when none is; else on the
// thread that lets the last one go. A later call replaces a callback not yet run.
void when_idle(std::function<void()> idle);
void clear_idle();

// The program is ending (stop) or was taken back by a later launch (resume). Work that has
// spent nothing polls stopping() between its steps and ends as Cancelled.
void stop();
void resume();
bool stopping();

// Reads `source` until stopping() is set; then every read fails.
std::unique_ptr<kyv_format::io::Reader> stoppable(std::unique_ptr<kyv_format::io::Reader> source);

// Tests only: runs before each block that sealing reads or a decryption writes, as a folder's
// zip is written and once a sealed file is checked before its registration, on that thread, so
// that a test can hold the work where it is. None in the program.
void set_step_hook(std::function<void()> hook);
void step();

// Passes every block on to `inner`, each after step().
class SteppedWriter final : public kyv_format::io::Writer {
 public:
  explicit SteppedWriter(kyv_format::io::Writer& inner) : inner_(inner) {}
  [[nodiscard]] std::expected<void, kyv_format::io::IoError> write_all(kyv_base::ByteView data) override;
  [[nodiscard]] std::expected<void, kyv_format::io::IoError> flush() override { return inner_.flush(); }

 private:
  kyv_format::io::Writer& inner_;
};

// Holds the list while one temporary or child is listed and made, so that the end of the
// process cannot fall between the two. Keep it to the making itself: once the process is
// ending, taking it waits until the process has ended.
class Listing {
 public:
  Listing();
  // Before the temporary is made: listed, and on disk when records are kept. On failure
  // nothing may be made.
  [[nodiscard]] std::expected<void, ClientError> temporary(const std::filesystem::path& path);
  // Before a folder is made under the result's own name for the result to replace: only ever
  // removed while still empty.
  [[nodiscard]] std::expected<void, ClientError> claim(const std::filesystem::path& path);
  // It was not made after all.
  std::expected<void, ClientError> unmade(const std::filesystem::path& path);
  void group(pid_t group);

 private:
  std::unique_lock<std::mutex> lock_;
};

// The temporary (or claimed folder) is gone or placed, or the group reaped, by its owner.
// Placed: only once it is durable where it belongs (its folder synced), for the record may be
// struck here. An error when the record could not be written anew or struck durably.
std::expected<void, ClientError> forget_temporary(const std::filesystem::path& path);
void forget_group(pid_t group);

// A killed process is gone within milliseconds; one that is not by then (stuck in the kernel
// on a dead mount, say) is not waited for.
inline constexpr std::chrono::milliseconds kGroupEndLimit{2000};

// Waits up to `limit` until no process of `group`, which was sent SIGKILL, still runs; a
// zombie writes nothing and is left to whoever reaps it. Whether none runs.
bool await_group_end(pid_t group, std::chrono::milliseconds limit = kGroupEndLimit);

// Tests only: answers whether a group still runs in place of the process table, so that a
// test can see the end ask and wait. None in the program.
void set_group_probe(std::function<bool(pid_t)> probe);

// What is listed now (tests).
std::size_t temporaries();
std::size_t groups();

// Records of every temporary are kept in `state_dir`/work from now on; empty: in memory only,
// as without a call. Set at start-up, before any job.
void keep_records(std::filesystem::path state_dir);

// A job cut short: its process went before it ended.
struct CutShort {
  JobKind kind = JobKind::Other;
  std::string name;      // the input's name as shown; may be empty
  std::string artifact;  // an open's, when known
  bool asked = false;    // a request that may spend a release or record a file had been sent
  bool operator==(const CutShort&) const = default;
};

// Under the register's lock, for each record in `state_dir` whose job no longer holds its
// lock: removes what it lists (synced), strikes it and tells of it as cut short, oldest first,
// unless it says placed. A job still running, in this process or another, keeps its record
// and its files. Removes as well the register's own stray temporaries, those of the state
// files in `state_dir`, and lock files with no record that nobody holds. Opens cut short after
// their release was asked (and before they were placed) are listed first, the latest
// kOpensKept, for `open_cut_short`. What cannot be done durably is left for the next start.
std::vector<CutShort> recover(const std::filesystem::path& state_dir);
inline constexpr std::size_t kOpensKept = 64;
// Whether an open of the artifact (hex, either case) was cut short after its release was asked.
bool open_cut_short(const std::filesystem::path& state_dir, std::string_view artifact);

// The process ends next: waits until no Finishing or Awaiting is held, then kills every listed
// group and waits (a bounded time) until nothing of it runs, removes every listed temporary (and
// its record) and keeps the list for good, so that nothing is made or started afterwards.
void end();

}  // namespace kyv_client::work
