#include "shell/shell.h"

namespace zshell {

// The shell's page scripts. They run at document start in every top-level
// document of a window, before the window's own initialization script.
// The page's world has no way to the native side of its own: `invoke` asks
// the command script (shell_command_script) through two document events,
// and that script exists only in our own top-level documents.
const std::string& shell_page_scripts() {
  static const std::string scripts = R"JS(
(function () {
  if (window.__zembraShell) return;
  var ours = window.top === window && location.protocol === 'zembra:' && location.host === 'localhost';
  var CustomEvt = window.CustomEvent, dispatch = EventTarget.prototype.dispatchEvent.bind(document);
  var waiting = new Map(), next = 1;
  document.addEventListener('zembra-shell-reply', function (e) {
    var d = e.detail;
    if (typeof d !== 'string') return;
    var colon = d.indexOf(':');
    var id = Number(d.slice(1, colon)), w = waiting.get(id);
    if (!w) return;
    waiting.delete(id);
    var text = d.slice(colon + 1);
    if (d[0] !== '1') { w.reject(text); return; }
    try { w.resolve(text === '' ? null : JSON.parse(text)); } catch (err) { w.reject(String(err)); }
  });
  // Sends a command with named arguments; the native side answers with JSON
  // text, or rejects with a plain message.
  function invoke(cmd, args) {
    if (!ours) return Promise.reject('nicht erlaubt');
    var text;
    try { text = JSON.stringify({ cmd: String(cmd), args: args || {} }); } catch (err) { return Promise.reject(String(err)); }
    return new Promise(function (resolve, reject) {
      var id = next++;
      waiting.set(id, { resolve: resolve, reject: reject });
      dispatch(new CustomEvt('zembra-shell-call', { detail: id + ':' + text }));
    });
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

// Runs in a script world of its own, only in top-level documents of the
// local origin: no page script can reach its message handler or its token.
// The native side hands each committed document a fresh token; calls made
// before it arrives wait for it. An empty token means the document may not
// command (a window a page opened).
const std::string& shell_command_script() {
  static const std::string script = R"JS(
(function () {
  var handler = window.webkit.messageHandlers.zembra;
  var token = null, early = [];
  function reply(id, ok, text) {
    document.dispatchEvent(new CustomEvent('zembra-shell-reply', { detail: (ok ? '1' : '0') + id + ':' + text }));
  }
  function send(id, message) {
    if (token === '') { reply(id, false, 'nicht erlaubt'); return; }
    handler.postMessage({ t: token, m: message }).then(function (r) {
      reply(id, true, r === undefined || r === null ? '' : String(r));
    }, function (e) {
      // WebKit wraps the native message in an Error; pages get the plain text.
      reply(id, false, e && typeof e.message === 'string' ? e.message : String(e));
    });
  }
  window.__zembraToken = function (t) {
    token = t;
    var queued = early;
    early = [];
    queued.forEach(function (c) { send(c[0], c[1]); });
  };
  document.addEventListener('zembra-shell-call', function (e) {
    var d = e.detail;
    if (typeof d !== 'string') return;
    var colon = d.indexOf(':');
    var id = d.slice(0, colon), message = d.slice(colon + 1);
    if (token === null) early.push([id, message]);
    else send(id, message);
  });
  if (typeof window.__zembraEarlyToken === 'string') window.__zembraToken(window.__zembraEarlyToken);
})();
)JS";
  return script;
}

}  // namespace zshell
