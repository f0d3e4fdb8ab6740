#include "config.hpp"

#include "assets.hpp"

namespace kyv_desktop::config {
namespace {

// The minisign public key that release signatures are checked against (the deployment's).
constexpr std::string_view kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IENEODlFMUU0MTIxNDZBRDUKUldUVmFoUVM1T0dKelRv"
    "WEY3TXhYaDJYNHFuVGdIbThFTVhqb0lxN2tnMXNmRFg2Z20yUDYrYlcK";

// The command bridge of every page: invoke posts the arguments to ipc://localhost/<name> and
// settles with the answer (JSON, or bytes as a Uint8Array) or the refusal; listen subscribes
// through the shell, which is how a window's right to events is checked, and events arrive
// through the shell calling the dispatcher.
constexpr std::string_view kTransport = R"js((() => {
  const listeners = new Map();
  async function invoke(name, args = {}) {
    const res = await fetch("ipc://localhost/" + encodeURIComponent(name), {
      method: "POST",
      body: JSON.stringify(args ?? {}),
    });
    const type = res.headers.get("Content-Type") || "";
    const value = type.startsWith("application/json") ? await res.json() : new Uint8Array(await res.arrayBuffer());
    if (!res.ok) throw value;
    return value;
  }
  async function listen(event, handler) {
    await invoke("plugin:event|listen", { event });
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    const entry = { handler };
    set.add(entry);
    return () => { set.delete(entry); };
  }
  function dispatch(event, payload) {
    for (const { handler } of [...(listeners.get(event) ?? [])]) {
      try { handler(payload); } catch (e) { console.error(e); }
    }
  }
  Object.defineProperty(window, "__KYV_TRANSPORT__", {
    value: Object.freeze({ invoke, listen }), enumerable: false, configurable: false, writable: false,
  });
  Object.defineProperty(window, "__KYV_DISPATCH__", {
    value: dispatch, enumerable: false, configurable: false, writable: false,
  });
})();
)js";

}  // namespace

std::expected<Context, std::string> build_context() {
  Context c;
  c.main = Window{.label = "main",
                  .page = "index.html",
                  .title = std::string(kProductName),
                  .width = 980,
                  .height = 740,
                  .min_width = 760,
                  .min_height = 560};
  if (assets::look_up("/").path != "/index.html") return std::unexpected(std::string("the main page is missing"));
  std::string script_src = "script-src 'self'";
  for (auto h : assets::script_hashes()) script_src += " " + std::string(h);
  c.page_policy = std::string(kCsp);
  c.page_policy.replace(c.page_policy.find("script-src 'self'"), std::string_view("script-src 'self'").size(),
                        script_src);
  c.transport_script = std::string(kTransport);
  c.freeze_script = std::string(kFreezePrototype);
  c.updater = {{"pubkey", std::string(kUpdaterPubkey)}, {"requireSignedVersion", true}};
  c.permissions = acl::Table::built_in();
#ifndef NDEBUG
  c.developer_tools = true;
#endif
  return c;
}

}  // namespace kyv_desktop::config
