#pragma once
// What a bridge under test serves: an application on a private home folder outside development
// mode, the scripted handle, an empty view registry and the built-in permission table.
#include <memory>
#include <optional>
#include <string>

#include "bridge.hpp"
#include "kyv_testing/app_doubles.hpp"
#include "kyv_testing/client_doubles.hpp"
#include "kyv_testing/client_setup.hpp"
#include "kyv_testing/temp_dir.hpp"

struct BridgeWorld {
  kyv_testing::TempDir dir;
  kyv_testing::ScopedEnv home{"HOME", dir.path.string()};
  kyv_testing::ScopedEnv not_dev{"KYV_DEV", std::nullopt};
  std::unique_ptr<kyv_app::App> app = *kyv_app::App::with_target(
      dir.path / "config.toml", {"https://svc.example", std::string(64, 'a'), false},
      std::make_shared<kyv_testing::MemoryStore>());
  kyv_testing::ScriptedHandle handle;
  kyv_desktop::viewer::Views views;
  kyv_app::Pending pending;
  kyv_desktop::acl::Table acl = kyv_desktop::acl::Table::built_in();
};
