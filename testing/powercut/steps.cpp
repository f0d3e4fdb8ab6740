/*
 * Carries out the steps that the power-cut test interrupts, using service doubles that live in
 * this process. run_step sets the environment and picks one step function. That function prepares
 * its accounts and inputs, points the work records at the acting profile, calls `before`, and only
 * then does the operation under test. It returns an Acked with the state folder and the files that
 * must still be there after the cut, or an error text. Two worlds of doubles are made on first use
 * and shared by later steps until end_worlds drops them.
 */
#include "steps.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "kyv_app/admin.hpp"
#include "kyv_app/files.hpp"
#include "kyv_app/lib.hpp"
#include "kyv_app/org.hpp"
#include "kyv_app/personal.hpp"
#include "kyv_app/prefs.hpp"
#include "kyv_base/codec.hpp"
#include "kyv_base/bytes.hpp"
#include "kyv_client/keystore.hpp"
#include "kyv_client/work.hpp"
#include "kyv_testing/artifact_double.hpp"
#include "kyv_testing/client_doubles.hpp"
#include "kyv_testing/client_setup.hpp"
#include "kyv_testing/engine_keys.hpp"
#include "kyv_testing/oidc_provider.hpp"
#include "kyv_testing/personal_world.hpp"
#include "kyv_testing/provider_tokens.hpp"
#include "kyv_testing/service_double.hpp"

namespace kyv_powercut {
namespace {

namespace fs = std::filesystem;
using kyv_app::App;
using kyv_app::Json;

// Indexed by the numeric value of Step, so the order here must follow the enumeration. The names
// also serve as folder names, result file names and the child's answer line, and chosen_steps
// splits on commas, so a name must hold neither a slash nor a comma.
constexpr std::string_view kNames[] = {"CompanyOpenFile",  "CompanyOpenFolder", "CompanySealFile",
                                       "CompanySealFolder", "PersonalOpenFile",  "PersonalOpenFolder",
                                       "PersonalSend",     "Preferences",       "Names",
                                       "Backup",           "KeyExport"};

// Large enough to span many blocks, small enough to be quick; the same in every process.
std::string plain_text() {
  std::string s(200'000, '\0');
  // The start value must not be zero: the shifts and exclusive-ors below would then give zero for
  // ever, and a zeroed block could not be told from a good one.
  std::uint32_t x = 0x2545F491;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = char(x);
  }
  return s;
}

// A small tree with nested and empty folders.
const std::map<std::string, std::string>& folder_tree() {
  // Keys ending in a slash are folders and have no bytes, the same form tree_of gives, so the map
  // written and the map read back compare directly. The empty folder needs its own entry, as no
  // file path implies it.
  static const std::map<std::string, std::string> t = {
      {"a.txt", "alpha\n"},           {"empty/", ""},
      {"sub/", ""},                   {"sub/b.bin", plain_text().substr(0, 20'000)},
      {"sub/deeper/", ""},            {"sub/deeper/c.txt", "gamma"},
  };
  return t;
}

// The stream is a temporary, closed at the end of its statement, so the bytes have left the
// process's buffer before a later `before` call syncs the file systems.
void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

void write_tree(const fs::path& dir, const std::map<std::string, std::string>& tree) {
  for (const auto& [rel, bytes] : tree) {
    // The trailing slash alone decides between folder and file. Files make their own parents
    // through write_file, so the order of the entries does not matter.
    if (rel.ends_with('/'))
      fs::create_directories(dir / rel);
    else
      write_file(dir / rel, bytes);
  }
}

std::string error_text(const kyv_app::AppError& e) { return fmt::format("{}: {}", e.kind_name(), e.message()); }

// Gives an empty text for success, which callers take as "no error". A failure that carries no
// application error is told as its whole JSON, so that the reason is not lost.
template <class R>
std::string reply_error(const R& r) {
  if (r) return "";
  if (const auto* e = r.error().app_error()) return error_text(*e);
  return r.error().to_json().dump();
}

// Opens nothing and returns the same text for any address, so a sign-in cannot start a real
// browser.
kyv_client::login::UrlOpener no_browser() {
  return [](const std::string&) -> std::optional<std::string> { return "no browser in tests"; };
}

// ---- The company road: A seals for B, B opens.

struct CompanyWorld {
  // Declared first, so the variable is set before the providers and the service are constructed
  // and is given up only after they are destroyed.
  kyv_testing::ScopedEnv dev{"KYV_DEV", "1"};
  kyv_testing::OidcProvider idp_a, idp_b;
  kyv_testing::ServiceDouble svc;
  // A pointer because the registry needs the started service, which exists only inside the
  // constructor body. Declared after `svc`, it is destroyed before it.
  std::unique_ptr<kyv_testing::ArtifactRegistry> artifacts;
  kyv_crypto::keys::SigningKey sender_key = kyv_testing::make_signing_key(5, 0x61);
  // Shared by every App that app_of makes, so a key stored in one step is still there for the
  // next.
  std::shared_ptr<kyv_testing::MemoryStore> store = std::make_shared<kyv_testing::MemoryStore>();

  // Registers both companies with the running service. The key listed for org-a is the public half
  // of `sender_key`, the same key sign_in stores, so the two must change together. org-b lists the
  // key agent's public key instead, and is named as the agent's company.
  CompanyWorld() {
    svc.start();
    svc.set_token_reader(kyv_testing::read_provider_token);
    artifacts = std::make_unique<kyv_testing::ArtifactRegistry>(svc);
    const auto sender = sender_key.verifying_key();
    const auto& agent = kyv_testing::service_double_keys().agent_kem;
    svc.add_org({.org_id = "org-a",
                 .display_name = "Org A",
                 .domain = "a.test",
                 .idp_issuer = idp_a.issuer(),
                 .keys = {{.kind = sender.kind_code(), .public_key = sender.to_vec()}}});
    svc.add_org({.org_id = "org-b",
                 .display_name = "Org B",
                 .domain = "b.test",
                 .idp_issuer = idp_b.issuer(),
                 .runs_key_agent = true,
                 .keys = {{.kind = agent.kind_code(), .public_key = agent.public_key().to_vec()}}});
    svc.set_agent_org("org-b");
  }

  // Writes a fresh configuration to <home>/<org>/config.toml and opens an App on it. The choice of
  // `home` decides what is at stake: under where.config it lies on a file system that will be cut,
  // under where.scratch it does not. Gives null when saving or opening fails.
  std::unique_ptr<App> app_of(const std::string& org, const fs::path& home) {
    const auto& idp = org == "org-a" ? idp_a : idp_b;
    auto c = kyv_testing::company_config(svc.service_url());
    c.dev = true;
    c.org_id = org;
    c.idp_issuer = idp.issuer();
    c.idp_client_id = idp.options().client_id;
    const fs::path config = home / org / "config.toml";
    fs::create_directories(config.parent_path());
    if (!c.save(config)) return nullptr;
    // The target takes its address and registry fingerprint from the running double, so they match
    // the service_url written to the configuration above.
    auto app = App::with_target(config, {svc.service_url(), kyv_base::hex_encode(svc.registry_fingerprint()), true},
                                store);
    return app ? std::move(*app) : nullptr;
  }

  // A's key in the keychain, and A signed in for registering.
  std::string sign_in(App& a) {
    // Must run before seal, which signs with the `key_ref` set here. Returns an empty text on
    // success. Each step that seals calls it again, storing the same key for org-a once more.
    auto stored = kyv_client::keystore::store_key(*store, "org-a", sender_key);
    if (!stored) return stored.error().message();
    key_ref = stored->key_ref().to_string();
    auto in = kyv_app::cmd::login(a, no_browser(), {{"devUser", "alice"}});
    return reply_error(in);
  }
  // Empty until sign_in has stored the key; seal copies it into each request.
  std::string key_ref;

  // A seals `input` into `output` for B, registered.
  std::string seal(App& a, const fs::path& input, const fs::path& output) {
    // `input` may be a file or a folder. Returns an empty text on success, otherwise the error's
    // kind and message.
    kyv_app::lib::SendRequest req{.input = input,
                                  .output = output,
                                  .recipient = "org-b",
                                  .policy = "default",
                                  .expires_at = std::nullopt,
                                  .classification = std::nullopt,
                                  .description = std::nullopt,
                                  .signing_key = key_ref,
                                  .register_ = true};
    auto sent = kyv_app::lib::send(a, req);
    return sent ? "" : error_text(sent.error());
  }
};

// Holds the pointer apart from company(), so that end_worlds can reset it without building a world
// first.
std::unique_ptr<CompanyWorld>& company_world() {
  static std::unique_ptr<CompanyWorld> w;
  return w;
}
// Made once a process: its service answers every step.
CompanyWorld& company() {
  // Built at the first company step, so a run limited to other steps never starts these doubles.
  if (!company_world()) company_world() = std::make_unique<CompanyWorld>();
  return *company_world();
}

// ---- Personal accounts: Alice sends, Bob receives.

struct PersonalWorld : kyv_testing::PersonalWorld {
  std::shared_ptr<kyv_testing::MemoryStore> store = std::make_shared<kyv_testing::MemoryStore>();
  struct Account {
    std::string email;
    std::string config;  // the configuration file's text
  };
  std::map<std::string, Account> accounts;

  // The account's application with its configuration under `home`. Each account signs up once
  // a process (its keys are slow to make); a step gets a copy of its configuration.
  std::unique_ptr<App> signed_up(const fs::path& home, const std::string& who, std::string& email, std::string& error) {
    // The first call for a name signs up under the world's own folder and keeps the text of the
    // configuration that results. Later calls skip this and only write that text to the new place.
    // Nothing is entered in the map on failure, so a later step tries the sign-up again.
    if (!accounts.contains(who)) {
      const fs::path first = dir.path / who / "config.toml";
      const std::string address = who + "@example.org";
      auto up = sign_up(kyv_client::Paths::for_config(first), store, address);
      if (!up) {
        error = up.error().message();
        return nullptr;
      }
      accounts[who] = {address, bytes_of(first)};
    }
    const auto& account = accounts.at(who);
    email = account.email;
    write_file(home / who / "config.toml", account.config);
    // Uses the same store the sign-up was given, since only the configuration file is copied from
    // step to step.
    auto app = App::with_target(home / who / "config.toml", target, store);
    if (!app) {
      error = error_text(app.error());
      return nullptr;
    }
    return std::move(*app);
  }
};

std::unique_ptr<PersonalWorld>& personal_world() {
  static std::unique_ptr<PersonalWorld> w;
  return w;
}
PersonalWorld& personal() {
  // Built at the first use, which may be the Preferences step: it borrows this world's target and
  // store without signing anyone up.
  if (!personal_world()) personal_world() = std::make_unique<PersonalWorld>();
  return *personal_world();
}

// Records go beside the acting profile from here on, as the program's start sets them.
void records_for(const App& app) { kyv_client::work::keep_records(app.state_dir()); }
// Replaces the last profile's folder with an empty path, so that preparing a step does not go on
// using the state folder of the step before.
void no_records() { kyv_client::work::keep_records({}); }

// With `folder` false, the check after the cut compares `bytes` and ignores `tree`; folder_output
// is the reverse.
Output file_output(fs::path path, std::string bytes) {
  return {.path = std::move(path), .folder = false, .tree = {}, .bytes = std::move(bytes)};
}
Output folder_output(fs::path path, std::map<std::string, std::string> tree) {
  return {.path = std::move(path), .folder = true, .tree = std::move(tree), .bytes = {}};
}
// For files whose content cannot be known beforehand, such as sealed ones: what is read back here,
// before the cut, becomes what must be found after it. A missing file gives empty bytes here, and
// the later check reports it as gone.
Output as_written(const fs::path& path) { return file_output(path, bytes_of(path)); }

// A's whole side, with configuration, input and sealed file, stays in the scratch folder; only B's
// configuration and the opened output lie on the file systems to be cut. The expected output is
// the known plain text rather than a read-back, so a wrongly opened file fails too.
Acked company_open(const Where& where, bool folder, const std::function<void()>& before) {
  auto& w = company();
  Acked acked;
  no_records();
  auto a = w.app_of("org-a", where.scratch);
  const fs::path input = where.scratch / (folder ? "tree" : "report.pdf");
  if (folder)
    write_tree(input, folder_tree());
  else
    write_file(input, plain_text());
  const fs::path sealed = where.scratch / (folder ? "tree.kyv" : "report.kyv");
  if (!a) return {.outputs = {}, .state_dir = {}, .error = "no app"};
  if (acked.error = w.sign_in(*a); !acked.error.empty()) return acked;
  if (acked.error = w.seal(*a, input, sealed); !acked.error.empty()) return acked;

  auto b = w.app_of("org-b", where.config);
  if (!b) return {.outputs = {}, .state_dir = {}, .error = "no app"};
  // Set before the open, so that even a failed step reports which state folder it used.
  acked.state_dir = b->state_dir();
  records_for(*b);
  // Everything up to here is preparation, which this call puts on disk. Anything moved below it
  // becomes part of what the cut may destroy.
  before();
  auto opened = b->open(sealed, where.out, kyv_client::LoginMethod::dev("bob"), nullptr);
  if (!opened) return {.outputs = {}, .state_dir = acked.state_dir, .error = error_text(opened.error())};
  if (folder)
    acked.outputs.push_back(folder_output(opened->path, folder_tree()));
  else
    acked.outputs.push_back(file_output(opened->path, plain_text()));
  return acked;
}

// Here A is the acting side, so A's configuration goes under where.config and the sealed file
// under where.out, while the input waits in scratch.
Acked company_seal(const Where& where, bool folder, const std::function<void()>& before) {
  auto& w = company();
  Acked acked;
  no_records();
  auto a = w.app_of("org-a", where.config);
  if (!a) return {.outputs = {}, .state_dir = {}, .error = "no app"};
  const fs::path input = where.scratch / (folder ? "tree" : "report.pdf");
  if (folder)
    write_tree(input, folder_tree());
  else
    write_file(input, plain_text());
  // Made before `before` runs, so the folder itself is already on disk and only the sealed file in
  // it is at stake.
  fs::create_directories(where.out);
  acked.state_dir = a->state_dir();
  records_for(*a);
  const fs::path sealed = where.out / (folder ? "tree.kyv" : "report.kyv");
  // Signed in before the step: the seal itself is what is acknowledged.
  if (acked.error = w.sign_in(*a); !acked.error.empty()) return acked;
  before();
  if (acked.error = w.seal(*a, input, sealed); !acked.error.empty()) return acked;
  acked.outputs.push_back(as_written(sealed));
  return acked;
}

// Alice signs up and sends from scratch; Bob's configuration and the opened output are what the
// cut can reach. Sign-ups and the send come before `before`, so only Bob's open is tested.
Acked personal_open(const Where& where, bool folder, const std::function<void()>& before) {
  auto& w = personal();
  Acked acked;
  no_records();
  std::string alice_mail, bob_mail;
  auto alice = w.signed_up(where.scratch, "alice", alice_mail, acked.error);
  if (!alice) return acked;
  auto bob = w.signed_up(where.config, "bob", bob_mail, acked.error);
  if (!bob) return acked;
  const fs::path input = where.scratch / "send" / (folder ? "tree" : "notes.txt");
  if (folder)
    write_tree(input, folder_tree());
  else
    write_file(input, plain_text());
  kyv_app::personal::PersonalSendRequest req;
  req.input = input;
  req.to = {bob_mail};
  req.one_time = true;
  auto sent = kyv_app::personal::send_personal(*alice, req);
  if (!sent) return {.outputs = {}, .state_dir = {}, .error = error_text(sent.error())};

  acked.state_dir = bob->state_dir();
  records_for(*bob);
  before();
  // Into the default folder, made by the open.
  auto opened = bob->open(sent->path, std::nullopt, kyv_client::LoginMethod::dev("bob"), nullptr);
  if (!opened) return {.outputs = {}, .state_dir = acked.state_dir, .error = error_text(opened.error())};
  kyv_client::Client::settle_receipts();
  if (folder)
    acked.outputs.push_back(folder_output(opened->path, folder_tree()));
  else
    acked.outputs.push_back(file_output(opened->path, plain_text()));
  // Opening also involves Bob's names file, so it must survive as well. It is read after
  // settle_receipts, and its bytes at that moment are the ones expected after the cut.
  acked.outputs.push_back(as_written(bob->names_path()));
  return acked;
}

// The reverse of personal_open: Bob needs only an address to send to, so he lives in scratch, and
// Alice's configuration is on the file system to be cut.
Acked personal_send(const Where& where, const std::function<void()>& before) {
  auto& w = personal();
  Acked acked;
  no_records();
  std::string alice_mail, bob_mail;
  auto bob = w.signed_up(where.scratch, "bob", bob_mail, acked.error);
  if (!bob) return acked;
  auto alice = w.signed_up(where.config, "alice", alice_mail, acked.error);
  if (!alice) return acked;
  // The sealed file goes beside its input.
  const fs::path input = where.out / "notes.txt";
  // Written before `before`, so the input is already on disk and is not listed among the outputs.
  write_file(input, plain_text());
  kyv_app::personal::PersonalSendRequest req;
  req.input = input;
  req.to = {bob_mail};
  req.one_time = true;
  acked.state_dir = alice->state_dir();
  records_for(*alice);
  before();
  auto sent = kyv_app::personal::send_personal(*alice, req);
  if (!sent) return {.outputs = {}, .state_dir = acked.state_dir, .error = error_text(sent.error())};
  acked.outputs.push_back(as_written(sent->path));
  acked.outputs.push_back(as_written(alice->names_path()));
  return acked;
}

Acked preferences(const Where& where, const std::function<void()>& before) {
  // A first start: no configuration yet, and its folder is made by the preferences' write.
  auto made = App::with_target(where.config / "fresh" / "config.toml", personal().target, personal().store);
  if (!made) return {.outputs = {}, .state_dir = {}, .error = error_text(made.error())};
  App& app = **made;
  Acked acked;
  acked.state_dir = app.state_dir();
  records_for(app);
  before();
  // The step ends here on a failed write, so the file is read back only after the update has been
  // acknowledged.
  if (auto kept = app.update_prefs([](kyv_app::Prefs& p) {
        p.last_policy = "board";
        p.recent_recipients = {"org-a"};
      });
      !kept)
    return {.outputs = {}, .state_dir = acked.state_dir, .error = error_text(kept.error())};
  acked.outputs.push_back(as_written(kyv_app::lib::prefs_path(app.paths())));
  return acked;
}

// Tests the names file alone, with no open or send around it.
Acked names(const Where& where, const std::function<void()>& before) {
  Acked acked;
  no_records();
  std::string mail;
  auto bob = personal().signed_up(where.config, "bob", mail, acked.error);
  if (!bob) return acked;
  acked.state_dir = bob->state_dir();
  records_for(*bob);
  before();
  bob->remember_received(std::string(32, 'a'), "minutes.odt");
  acked.outputs.push_back(as_written(bob->names_path()));
  // The result of remember_received is not looked at, so the file is searched for the name
  // instead. Without this, a name never written would pass, because the file is later compared
  // only with what was read here.
  if (acked.outputs.back().bytes.find("minutes.odt") == std::string::npos) acked.error = "the name was not written";
  return acked;
}

// Saves Bob's backup into a folder made beforehand. The file name is derived from his address, and
// the content is read back after saving because it is not known in advance.
Acked backup(const Where& where, const std::function<void()>& before) {
  Acked acked;
  no_records();
  std::string mail;
  auto bob = personal().signed_up(where.config, "bob", mail, acked.error);
  if (!bob) return acked;
  fs::create_directories(where.out);
  acked.state_dir = bob->state_dir();
  records_for(*bob);
  before();
  const fs::path file = where.out / kyv_app::personal::backup_file_name(mail);
  if (auto saved = kyv_app::personal::save_backup(*bob, file, kyv_base::SecretText("quiet-lantern-orbit-57")); !saved)
    return {.outputs = {}, .state_dir = acked.state_dir, .error = error_text(saved.error())};
  acked.outputs.push_back(as_written(file));
  return acked;
}

// Leaves files in two places: both key files under where.out and the preferences under the
// configuration folder. In the layout with ext4 and XFS these are different file systems, so
// syncing just one of them would not be enough.
Acked key_export(const Where& where, const std::function<void()>& before) {
  Acked acked;
  no_records();
  auto b = company().app_of("org-b", where.config);
  if (!b) return {.outputs = {}, .state_dir = {}, .error = "no app"};
  fs::create_directories(where.out);
  acked.state_dir = b->state_dir();
  records_for(*b);
  before();
  auto key = kyv_app::admin::export_encryption_key(*b, where.out);
  if (!key) return {.outputs = {}, .state_dir = acked.state_dir, .error = error_text(key.error())};
  acked.outputs.push_back(as_written(key->secret_file));
  acked.outputs.push_back(as_written(key->public_file));
  // The pending key is kept in the preferences: a failure there is told, so it is part of it.
  acked.outputs.push_back(as_written(kyv_app::lib::prefs_path(b->paths())));
  return acked;
}

}  // namespace

// Must be called before the child leaves through _exit, which runs no destructors of statics. A
// world that was never made is an empty pointer, and resetting it does nothing.
void end_worlds() {
  company_world().reset();
  personal_world().reset();
}

// The value is used as an index without a check, so it must be one of the enumerators. The view
// points at a literal and stays valid for the whole run.
std::string_view step_name(Step step) { return kNames[static_cast<std::size_t>(step)]; }

// Parent and child each call this, and the child inherits the environment, so both walk the same
// list in the same order. The parent relies on that when it matches each answer line to its step.
// An unset or empty variable means all steps.
std::vector<Step> chosen_steps() {
  const char* names = std::getenv("KYV_POWERCUT_STEPS");
  if (!names || !*names) return {std::begin(kSteps), std::end(kSteps)};
  std::vector<Step> out;
  std::string_view rest(names);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    Step s{};
    // Names that match no step are passed over. For "Names,,Backup" the pieces are "Names", an
    // empty one and "Backup", giving two steps. Spaces are not trimmed, so " Backup" matches
    // nothing. With no comma left, substr takes the whole rest.
    if (step_of(rest.substr(0, comma), s)) out.push_back(s);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return out;
}

// Found by GoogleTest through the namespace of Step, so messages show the name instead of raw
// bytes.
void PrintTo(Step step, std::ostream* os) { *os << step_name(step); }

// The match is exact, including case. `step` is left untouched when the result is false.
bool step_of(std::string_view name, Step& step) {
  for (Step s : kSteps)
    if (step_name(s) == name) {
      step = s;
      return true;
    }
  return false;
}

// Runs one step up to its acknowledgement; the caller cuts the power as soon as this returns. The
// step function calls `before` once, after its preparation, and not at all if the preparation
// fails.
Acked run_step(Step step, const Where& where, const std::function<void()>& before) {
  // The output folder is the default one, ~/KYV: nothing of a step reaches the real home folder.
  fs::create_directories(where.out.parent_path());
  // where.out ends in "KYV", so its parent serves as the home folder: for <fs>/Names/out/KYV, HOME
  // is <fs>/Names/out and ~/KYV is where.out again. It holds until the step returns.
  const kyv_testing::ScopedEnv home("HOME", where.out.parent_path().string());
  const kyv_testing::ScopedEnv dev("KYV_DEV", "1");
  fs::create_directories(where.scratch);
  Acked acked;
  switch (step) {
    case Step::CompanyOpenFile: acked = company_open(where, false, before); break;
    case Step::CompanyOpenFolder: acked = company_open(where, true, before); break;
    case Step::CompanySealFile: acked = company_seal(where, false, before); break;
    case Step::CompanySealFolder: acked = company_seal(where, true, before); break;
    case Step::PersonalOpenFile: acked = personal_open(where, false, before); break;
    case Step::PersonalOpenFolder: acked = personal_open(where, true, before); break;
    case Step::PersonalSend: acked = personal_send(where, before); break;
    case Step::Preferences: acked = preferences(where, before); break;
    case Step::Names: acked = names(where, before); break;
    case Step::Backup: acked = backup(where, before); break;
    case Step::KeyExport: acked = key_export(where, before); break;
  }
  // Done on failures as well, so no later work uses this step's state folder.
  no_records();
  return acked;
}

// Lists a folder in the form of folder_tree, with a slash after folder names. A missing folder
// gives an empty map and an error midway a partial one, so either shows up as a difference from
// the expected tree.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> t;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Relative to `dir`, so /x/tree/sub/b.bin under /x/tree becomes "sub/b.bin" and trees in
    // different places can be compared.
    const std::string rel = fs::relative(it->path(), dir).string();
    if (it->is_directory())
      t[rel + "/"] = "";
    else
      t[rel] = bytes_of(it->path());
  }
  return t;
}

// A file that cannot be opened gives an empty text, the same as an empty file, so callers that
// must tell them apart check for existence first.
std::string bytes_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace kyv_powercut
