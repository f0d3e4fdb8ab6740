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
// ends is removed then.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "kyv_format/io.hpp"

namespace kyv_client::work {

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
  // Empty when the program is closing.
  [[nodiscard]] static Awaiting unless_closing();
  Awaiting() = default;  // empty
  Awaiting(Awaiting&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  Awaiting& operator=(Awaiting&& other) noexcept;
  ~Awaiting() { release(); }
  explicit operator bool() const noexcept { return held_; }
  void release() noexcept;

 private:
  bool held_ = false;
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

// Holds the list while one temporary or child is made and listed, so that the end of the
// process cannot fall between the two. Keep it to the making itself: once the process is
// ending, taking it waits until the process has ended.
class Listing {
 public:
  Listing();
  void temporary(const std::filesystem::path& path);
  void group(pid_t group);

 private:
  std::unique_lock<std::mutex> lock_;
};

// The temporary is gone or placed, or the group reaped, by its owner.
void forget_temporary(const std::filesystem::path& path);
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

// The process ends next: waits until no Finishing or Awaiting is held, then kills every listed
// group and waits (a bounded time) until nothing of it runs, removes every listed temporary and
// keeps the list for good, so that nothing is made or started afterwards.
void end();

}  // namespace kyv_client::work
