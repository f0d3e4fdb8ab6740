#pragma once
// The history answered the long way: each entry's text read back into a tree with its name
// added last, the whole dumped as the bridge dumps a JSON answer. The written text is held
// to it byte for byte, and measured against it.
#include <string>

#include <nlohmann/json.hpp>

#include "kyv_app/lib.hpp"
#include "kyv_base/codec.hpp"
#include "kyv_base/json_record.hpp"
#include "kyv_protocol/personal_files.hpp"

namespace kyv_app_test {

template <class R>
kyv_app::Json named_tree(const kyv_app::App& app, const R& record) {
  kyv_app::Json j = kyv_app::Json::parse(kyv_base::json::to_text(record));
  const auto name = app.local_name(kyv_base::hex_encode(record.artifact_id));
  j["file_name"] = name ? kyv_app::Json(*name) : kyv_app::Json(nullptr);
  return j;
}

inline std::string history_tree_text(const kyv_app::App& app, const kyv_protocol::personal::History& h) {
  kyv_app::Json out = kyv_app::Json::object();
  out["sent"] = kyv_app::Json::array();
  out["received"] = kyv_app::Json::array();
  for (const auto& f : h.sent) out["sent"].push_back(named_tree(app, f));
  for (const auto& f : h.received) out["received"].push_back(named_tree(app, f));
  return out.dump(-1, ' ', false, kyv_app::Json::error_handler_t::replace);
}

}  // namespace kyv_app_test
