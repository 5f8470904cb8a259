// The script the page runs before its own code: it is the only way the page
// reaches the application, and events arrive as arguments of one function,
// never as source text, so no payload can run as script.

#include "window/bridge.hpp"

#include <fmt/format.h>

namespace kestrun_broadcaster_app::window {

std::string bridge_script(std::string_view ipc_object) {
  // The handler is taken once, before any page script runs, so a page that
  // replaces window.webkit later cannot intercept calls. Every rejection is a
  // string, as the page expects.
  return fmt::format(R"JS((function () {{
  "use strict";
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
  var post = handler ? handler.postMessage.bind(handler) : null;
  var listeners = new Map();
  var nextId = 1;
  function invoke(command, args) {{
    if (typeof command !== "string") return Promise.reject("the command must be a string");
    if (!post) return Promise.reject("window shell IPC missing");
    var text;
    try {{ text = JSON.stringify({{ cmd: command, args: args === undefined ? {{}} : args }}); }}
    catch (e) {{ return Promise.reject(String(e)); }}
    return Promise.resolve().then(function () {{ return post(text); }}).then(function (answer) {{
      var a = JSON.parse(answer);
      if (a.ok) return a.value;
      throw a.error;
    }}, function (e) {{ throw typeof e === "string" ? e : String(e && e.message || e); }});
  }}
  function listen(event, handlerFn) {{
    if (typeof event !== "string" || typeof handlerFn !== "function") return Promise.reject("invalid listener");
    var id = nextId++;
    var set = listeners.get(event);
    if (!set) {{ set = new Map(); listeners.set(event, set); }}
    set.set(id, handlerFn);
    return Promise.resolve(id);
  }}
  function unlisten(event, id) {{
    var set = listeners.get(event);
    if (set) set.delete(id);
    return Promise.resolve();
  }}
  function deliver(event, payloadText) {{
    var set = listeners.get(event);
    if (!set) return 0;
    var payload = JSON.parse(payloadText);
    var n = 0;
    set.forEach(function (fn, id) {{
      n++;
      try {{ fn({{ event: event, id: id, payload: payload }}); }} catch (e) {{ console.error(e); }}
    }});
    return n;
  }}
  var api = Object.freeze({{ invoke: invoke, listen: listen, unlisten: unlisten }});
  Object.defineProperty(window, "{0}", {{ value: api, writable: false, configurable: false, enumerable: false }});
  Object.defineProperty(window, "{0}_deliver", {{ value: deliver, writable: false, configurable: false, enumerable: false }});
}})();
)JS",
                     ipc_object);
}

std::string deliver_function(std::string_view ipc_object) {
  return fmt::format("var d = window[\"{}_deliver\"]; return d ? d(event, payload) : 0;", ipc_object);
}

bool is_app_uri(std::string_view uri) {
  const std::string prefix = std::string(kAppOrigin) + "/";
  return uri.substr(0, prefix.size()) == prefix || uri == kAppOrigin;
}

bool navigation_allowed(std::string_view uri) { return is_app_uri(uri) || uri == "about:blank"; }

}  // namespace kestrun_broadcaster_app::window
