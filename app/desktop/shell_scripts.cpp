/*
 * Holds the two scripts that link the page with the native side. The page's script numbers a call,
 * stores its promise under that number and dispatches a DOM event; the shell world's script posts
 * the text to the native handler and dispatches the reply as another event, which settles the
 * promise. Native events enter through window.__qxShellEvent and reach the listeners registered
 * under their name. The scripts share the document but not their variables, so event names and
 * text format must match in both.
 */
#include "shell_scripts.hpp"

namespace qx::desktop {

// Calls: {"id", "kind": "invoke"|"window", "cmd", "args"} as a JSON text in
// the detail of "__qx_shell_call". Answers: {"id", "ok"|"err"|"bytes"} in
// "__qx_shell_answer"; events {"event", "payload"} in "__qx_shell_event".
// Only text crosses between the worlds.
std::string_view page_interface_script() {
  // A promise is stored before its call is dispatched, so an answer finds it waiting; an answer
  // whose id is unknown or already settled is ignored. The id must stay the first key given to
  // JSON.stringify, since the shell world reads it from the start of the text. Listeners are
  // called from a copy of their list, so one that removes itself does not make the next be
  // skipped, and one that throws does not stop the rest.
  return R"JS((function () {
  'use strict';
  if (window !== window.top || location.protocol !== 'quillarc:' || location.host !== 'app') return;
  var pending = new Map();
  var listeners = new Map();
  var nextId = 1;
  function send(kind, cmd, args) {
    var id = nextId++;
    var promise = new Promise(function (resolve, reject) { pending.set(id, { resolve: resolve, reject: reject }); });
    document.dispatchEvent(new CustomEvent('__qx_shell_call',
      { detail: JSON.stringify({ id: id, kind: kind, cmd: cmd, args: args === undefined ? {} : args }) }));
    return promise;
  }
  function toBuffer(b64) {
    var text = atob(b64);
    var bytes = new Uint8Array(text.length);
    for (var i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    return bytes.buffer;
  }
  document.addEventListener('__qx_shell_answer', function (e) {
    var answer = JSON.parse(e.detail);
    var call = pending.get(answer.id);
    if (!call) return;
    pending.delete(answer.id);
    if ('err' in answer) call.reject(answer.err);
    else if ('bytes' in answer) call.resolve(toBuffer(answer.bytes));
    else call.resolve(answer.ok);
  });
  document.addEventListener('__qx_shell_event', function (e) {
    var message = JSON.parse(e.detail);
    (listeners.get(message.event) || []).slice().forEach(function (handler) {
      try { handler({ event: message.event, payload: message.payload }); } catch (err) { console.error(err); }
    });
  });
  var shell = {
    invoke: function (cmd, args) { return send('invoke', String(cmd), args); },
    listen: function (event, handler) {
      var name = String(event);
      if (!listeners.has(name)) listeners.set(name, []);
      listeners.get(name).push(handler);
      return Promise.resolve(function () {
        var list = listeners.get(name) || [];
        var at = list.indexOf(handler);
        if (at >= 0) list.splice(at, 1);
      });
    },
    currentWindow: function () {
      return {
        minimize: function () { return send('window', 'minimize'); },
        close: function () { return send('window', 'close'); },
        startDragging: function () { return send('window', 'startDragging'); }
      };
    }
  };
  Object.freeze(shell);
  Object.defineProperty(window, '__QX_SHELL__', { value: shell, writable: false, configurable: false });
})();
)JS";
}

std::string_view shell_world_script() {
  // A text starting {"id":12, yields 12, so the refusal {"err":"bad call","id":null} goes back
  // with id 12 and rejects that promise instead of leaving it pending. At most 15 digits are
  // taken, which a JavaScript number holds exactly. The prefix test spares other answers, such as
  // large Base64 ones, a needless parse. A failed postMessage is answered as an error too.
  return R"JS((function () {
  'use strict';
  if (window !== window.top || location.protocol !== 'quillarc:' || location.host !== 'app') return;
  var handler = window.webkit.messageHandlers.qxShell;
  function answer(text) {
    document.dispatchEvent(new CustomEvent('__qx_shell_answer', { detail: text }));
  }
  // The page's interface writes the id first; the message itself is read
  // only by the native side, which checks where it came from first.
  function idOf(text) {
    var m = /^\{"id":(\d{1,15}),/.exec(text);
    return m ? Number(m[1]) : null;
  }
  // A message refused unread names no call: the answer gets this one's id.
  function withId(reply, id) {
    if (id === null || reply.lastIndexOf('{"err":', 0) !== 0) return reply;
    var parsed = JSON.parse(reply);
    if (parsed.id !== null) return reply;
    parsed.id = id;
    return JSON.stringify(parsed);
  }
  document.addEventListener('__qx_shell_call', function (e) {
    if (typeof e.detail !== 'string') return;
    var id = idOf(e.detail);
    Promise.resolve(handler.postMessage(e.detail)).then(function (reply) {
      answer(typeof reply === 'string' ? withId(reply, id) : JSON.stringify({ id: id, err: 'no answer' }));
    }, function (err) {
      answer(JSON.stringify({ id: id, err: String(err && err.message ? err.message : err) }));
    });
  });
  window.__qxShellEvent = function (text) {
    document.dispatchEvent(new CustomEvent('__qx_shell_event', { detail: text }));
  };
})();
)JS";
}

}  // namespace qx::desktop
