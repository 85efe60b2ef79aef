#include "shell/shell.h"

namespace zshell {

// The shell's page scripts. They run at document start in every top-level
// document of a window, before the window's own initialization script.
const std::string& shell_page_scripts() {
  static const std::string scripts = R"JS(
(function () {
  if (window.__zembraShell) return;
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zembra;
  // Sends a command with named arguments; the native side answers with JSON
  // text, or rejects with a plain message.
  function invoke(cmd, args) {
    if (!handler) return Promise.reject('nicht erlaubt');
    return handler.postMessage(JSON.stringify({ cmd: String(cmd), args: args || {} }))
      .then(function (reply) { return reply === undefined || reply === '' ? null : JSON.parse(reply); },
            // WebKit wraps the native message in an Error; pages get the plain text.
            function (e) { throw (e && typeof e.message === 'string') ? e.message : e; });
  }
  Object.defineProperty(window, '__zembraShell', { value: Object.freeze({ invoke: invoke }) });

  // Links that would open a new window go to the system's handler instead;
  // the window itself has no second webview.
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var path = e.composedPath ? e.composedPath() : [];
    var a = null;
    for (var i = 0; i < path.length; i++) {
      var el = path[i];
      if (el && (el.tagName === 'A' || el.tagName === 'AREA') && el.href) { a = el; break; }
    }
    if (!a) return;
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    var protocol;
    try { protocol = new URL(a.href).protocol; } catch (err) { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(protocol) < 0) return;
    e.preventDefault();
    invoke('plugin:opener|open_url', { url: a.href }).catch(function () {});
  });
})();
)JS";
  return scripts;
}

}  // namespace zshell
