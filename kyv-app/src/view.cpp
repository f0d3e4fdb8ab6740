#include "kyv_app/view.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "args.hpp"
#include "kyv_app/prefs.hpp"
#include "text.hpp"

namespace kyv_app::view {
namespace {

constexpr std::array<std::string_view, 7> kShown{"pdf", "png", "jpg", "jpeg", "gif", "webp", "txt"};
constexpr std::array<std::string_view, 10> kConverted{"doc", "docx", "xls", "xlsx", "ppt",
                                                      "pptx", "odt", "ods", "odp", "rtf"};

constexpr std::string_view kUnsupported =
    "view-only works for PDF, images (PNG, JPEG, GIF, WebP), plain text and Office files. Convert this one to PDF "
    "first, or send it normally.";
constexpr std::string_view kInstallOffice =
    "To send Office files as view-only, install LibreOffice (free, https://www.libreoffice.org/download/), or save "
    "the file as a PDF first.";

template <std::size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view ext) {
  return std::find(list.begin(), list.end(), ext) != list.end();
}

ViewCheck refuse(bool office, std::string reason) { return {false, office, std::move(reason)}; }

}  // namespace

Json ViewCheck::to_json() const {
  Json o = Json::object();
  o["ok"] = ok;
  o["office"] = office;
  o["reason"] = detail::or_null(reason);
  return o;
}

ViewCheck view_check(const std::filesystem::path& path, const FindConverter& find_converter) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return refuse(false, "this file can't be read");
  if (!S_ISREG(st.st_mode)) return refuse(false, "only a single file can be view-only, not a folder");

  const std::string name = prefs::display_name(path);
  // The text after the last "." (a name that starts with it included), none without one.
  const auto dot = name.rfind('.');
  std::string lower = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const bool office = among(kConverted, lower);
  if (!office && !among(kShown, lower)) return refuse(false, std::string(kUnsupported));

  const std::uint64_t limit = office ? kConvertedLimit : kShownLimit;
  if (static_cast<std::uint64_t>(st.st_size) > limit)
    return refuse(office, fmt::format("this file is larger than {} MB, the limit for view-only files", limit >> 20));
  if (office && !find_converter(lower)) return refuse(true, std::string(kInstallOffice));
  return {true, office, std::nullopt};
}

}  // namespace kyv_app::view

namespace kyv_app::cmd {

Reply view_check(const Json& args, const view::FindConverter& find_converter) {
  const detail::Args a("view_check", args);
  KYV_TRY_LET(path, a.path("path"));
  return view::view_check(path, find_converter).to_json();
}

}  // namespace kyv_app::cmd
