/*
 * Decides which file and folder names may be sent, words the refusal, and turns a received name
 * into one that passes the same rules. The yes or no comes from one function that asks the
 * manifest and folder rules; a second pass then looks for the reason, and is run on refused names
 * alone. The cleaning path ends by asking that first function again, so its repairs are tested
 * rather than assumed. A folder's name is judged with room for the ".zip" it travels under.
 */
#include "kyv_client/names.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "kyv_base/utf8.hpp"
#include "kyv_client/folder.hpp"
#include "kyv_core/manifest.hpp"
#include "kyv_protocol/text.hpp"
#include "text.hpp"

namespace kyv_client::names {
namespace {

// The slash is missing here because steers() reports it separately, while refused_char() adds it
// for cleaning. Keep this set ASCII: shown_char() narrows its members to one byte.
constexpr std::u32string_view kRefusedChars = U"\"*:<>?\\|";
constexpr std::string_view kZip = ".zip";

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool refused_char(char32_t c) {
  return is_control(c) || kyv_protocol::text::is_bidi_control(c) || c == U'/' ||
         kRefusedChars.find(c) != std::u32string_view::npos;
}

// Compares the part before the first dot, with ASCII letters upper-cased. "com1.tar.gz" gives
// "COM1" and matches; "COM10" has five characters and "COM" three, so neither does.
bool device_stem(std::string_view component) {
  std::string stem(component.substr(0, component.find('.')));
  for (char& c : stem)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  constexpr std::array<std::string_view, 6> kNames = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (std::ranges::find(kNames, stem) != kNames.end()) return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' && stem[3] <= '9';
}

bool has_bidi(std::string_view name) {
  for (std::size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    const std::size_t n = kyv_base::utf8::decode(name, i, cp);
    // A malformed sequence ends the scan with false, as this function answers for bidi controls
    // and not for valid text.
    if (n == 0) return false;
    if (kyv_protocol::text::is_bidi_control(cp)) return true;
    i += n;
  }
  return false;
}

bool steers(std::string_view name) {
  return name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos;
}

// Whether the rules take the name: the verdict comes from the rules themselves, so the sender's
// and the recipient's checks cannot drift apart from the manifest's and the folder's.
bool passes(std::string_view name, Place place) {
  if (steers(name)) return false;
  // A folder called "photos" is tested as "photos.zip", so both its length and its form are judged
  // as the manifest will see them.
  const bool manifest_ok = place == Place::Folder ? kyv_core::manifest::is_safe_file_name(std::string(name) + std::string(kZip))
                                                  : kyv_core::manifest::is_safe_file_name(name);
  return manifest_ok && !folder::check_entry_name(name) && !name.starts_with('.') && !has_bidi(name);
}

// The first reason that applies, in the order a person fixes them.
Refusal explain(std::string_view c, Place place) {
  // The order of the tests matters to the code too: an empty name leaves here, so c.back() below
  // is valid, and the UTF-8 test comes before the loop, so decode makes progress at each step.
  if (steers(c)) return {Fault::Steers};
  const std::size_t limit = kyv_core::manifest::Manifest::kMaxNameLen - (place == Place::Folder ? kZip.size() : 0);
  if (c.size() > limit) return {Fault::TooLong};
  if (!kyv_base::utf8::valid(c)) return {Fault::NotText};
  if (c.starts_with('.')) return {Fault::LeadingDot};
  bool control = false, reordering = false;
  char32_t character = 0;
  for (std::size_t i = 0; i < c.size();) {
    char32_t cp = 0;
    const std::size_t n = kyv_base::utf8::decode(c, i, cp);
    if (is_control(cp)) control = true;
    else if (kyv_protocol::text::is_bidi_control(cp)) reordering = true;
    else if (character == 0 && kRefusedChars.find(cp) != std::u32string_view::npos) character = cp;
    i += n;
  }
  // The whole name is scanned before deciding, so a control character wins wherever it stands:
  // "a?" followed by a tab is reported as Control. Among the refused characters the first is kept,
  // so "a?b*" names the question mark.
  if (control) return {Fault::Control};
  if (reordering) return {Fault::Reordering};
  if (character != 0) return {Fault::Character, character};
  if (c.back() == '.' || c.back() == ' ') return {Fault::TrailingDotOrSpace};
  if (device_stem(c)) return {Fault::Device};
  // Reached when passes() refused the name for a reason that none of the tests above covers.
  return {Fault::Other};
}

// The refused characters are all ASCII.
std::string shown_char(char32_t c) { return std::string(1, static_cast<char>(c)); }

}  // namespace

std::optional<Refusal> check(std::string_view name, Place place) {
  if (passes(name, place)) return std::nullopt;
  return explain(name, place);
}

// The shown name goes through escaped() with the bidi test, so that a hostile-looking name can't
// rearrange the message that quotes it. A fault without its own case gets the general sentence at
// the end.
ClientError refusal(const Refusal& why, std::string_view shown, Place place) {
  const std::string who = detail::escaped(shown, kyv_protocol::text::is_bidi_control);
  const auto text = [&]() -> std::string {
    switch (why.fault) {
      case Fault::Steers: return fmt::format("Names holding a \"/\" can't be sent: rename {} first", who);
      case Fault::NotText: return fmt::format("Names that aren't valid UTF-8 text can't be sent: rename {} first", who);
      case Fault::TooLong:
        return fmt::format("Names longer than {} bytes can't be sent: rename {} first",
                           kyv_core::manifest::Manifest::kMaxNameLen - (place == Place::Folder ? kZip.size() : 0),
                           who);
      case Fault::LeadingDot: return fmt::format("Names beginning with a dot can't be sent: rename {} first", who);
      case Fault::Control:
        return fmt::format("Names with control characters such as tabs or line breaks can't be sent: rename {} first",
                           who);
      case Fault::Reordering:
        return fmt::format("Names with characters that change the direction of text can't be sent: rename {} first",
                           who);
      case Fault::Character:
        return fmt::format("Names with {} in them can't be sent: rename {} first", shown_char(why.character), who);
      case Fault::TrailingDotOrSpace:
        return fmt::format("Names ending with a dot or a space can't be sent: rename {} first", who);
      case Fault::Device:
        return fmt::format(
            "Names such as CON, PRN, AUX, NUL, COM1 or LPT1, whatever follows the dot, stand for devices on some "
            "computers and can't be sent: rename {} first",
            who);
      case Fault::Other: break;
    }
    return fmt::format("This name can't be sent: rename {} first", who);
  }();
  return ClientError::invalid(text);
}

// The check runs on the name without its ".zip", since passes() adds it back for folders:
// "photos.zip" is checked as "photos", and a bare ".zip" becomes empty and is refused. The message
// quotes shown, which may differ from the name checked.
std::expected<void, ClientError> check_sendable(std::string_view name, bool folder, std::string_view shown) {
  std::string_view own = name;
  if (folder && own.ends_with(kZip)) own.remove_suffix(kZip.size());
  const Place place = folder ? Place::Folder : Place::File;
  if (auto why = check(own, place)) return std::unexpected(refusal(*why, shown, place));
  return {};
}

// Repairs run in an order where later ones see the results of earlier ones, and the result is
// never empty. For example ".." becomes "_." and then "__", "a. ." becomes "a___", and "con.txt"
// becomes "_con.txt". An empty name has nothing to repair and ends as the fallback.
std::string safe_name(std::string_view name, Place place) {
  const std::string text = detail::lossy(name);
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t n = kyv_base::utf8::decode(text, i, cp);
    if (n == 0) break;  // lossy text is well formed
    if (refused_char(cp)) out += '_';
    else out.append(text.substr(i, n));
    i += n;
  }
  if (!out.empty() && out.front() == '.') out.front() = '_';
  for (auto it = out.rbegin(); it != out.rend() && (*it == '.' || *it == ' '); ++it) *it = '_';
  // The underscore is added before the length test, so the extra byte is counted.
  if (device_stem(out)) out.insert(out.begin(), '_');
  const std::size_t limit = kyv_core::manifest::Manifest::kMaxNameLen - (place == Place::Folder ? kZip.size() : 0);
  // Bytes of the form 10xxxxxx continue a UTF-8 character. If the first byte to be dropped is one
  // of them, the cut moves back to that character's lead byte and the whole character goes.
  // out[cut] is in range because out is longer than limit.
  if (out.size() > limit) {
    // Cut on a character's boundary; the end may have become a dot or a space again.
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    for (auto it = out.rbegin(); it != out.rend() && (*it == '.' || *it == ' '); ++it) *it = '_';
  }
  // The rules have the last word: a name the repairs didn't make acceptable is replaced by a fixed
  // one.
  if (!passes(out, place)) return "received file";
  return out;
}

}  // namespace kyv_client::names
