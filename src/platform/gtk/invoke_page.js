// The page's side of page calls, run in the page's own world at document
// start, in the top frame only: defines window.__TOVEK_INVOKE__(cmd, args),
// which gives a promise that the shell settles. Calls go to the relay in the
// isolated world as posted messages; answers come back as events.
(function () {
  if (Object.prototype.hasOwnProperty.call(window, '__TOVEK_INVOKE__')) return;
  var pending = new Map();
  var next = 1;
  var PromiseCtor = Promise;
  var CustomEventCtor = CustomEvent;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var post = window.postMessage;
  var parse = JSON.parse;
  var hasOwn = Object.prototype.hasOwnProperty;
  var isWellFormed = String.prototype.isWellFormed;
  var reply = [];
  window.addEventListener('__tovekReply', function (event) {
    event.stopImmediatePropagation();
    if (typeof event.detail === 'number') reply = [];
    reply.push(event.detail);
    if (reply.length < 3) return;
    var id = reply[0], ok = reply[1], text = reply[2];
    reply = [];
    var entry = pending.get(id);
    if (!entry || typeof text !== 'string') return;
    pending.delete(id);
    if (!ok) {
      entry.reject(text);
      return;
    }
    var value;
    try {
      value = parse(text);
    } catch (error) {
      entry.reject('invalid answer from the shell: ' + error);
      return;
    }
    entry.resolve(value);
  }, true);
  // Large string arguments go to the relay before their call as three
  // synchronous events (call id, key, value): a string passes between worlds
  // as the same value, where a posted message and JSON text would copy it.
  // A string that is not well formed (a lone surrogate) stays in the JSON
  // text, whose reader refuses it.
  var LARGE = 65536;
  function handOver(id, args) {
    if (!args || typeof args !== 'object' || Array.isArray(args)) return args;
    var rest = null;
    for (var key in args) {
      if (!hasOwn.call(args, key)) continue;
      var value = args[key];
      if (typeof value !== 'string' || value.length < LARGE) continue;
      if (isWellFormed && !isWellFormed.call(value)) continue;
      if (!rest) {
        rest = {};
        for (var other in args) if (hasOwn.call(args, other)) rest[other] = args[other];
      }
      delete rest[key];
      dispatch.call(window, new CustomEventCtor('__tovekLargeArgument', { detail: id }));
      dispatch.call(window, new CustomEventCtor('__tovekLargeArgument', { detail: key }));
      dispatch.call(window, new CustomEventCtor('__tovekLargeArgument', { detail: value }));
    }
    return rest || args;
  }
  function invoke(cmd, args) {
    return new PromiseCtor(function (resolve, reject) {
      var id = next++;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        var payload = handOver(id, args === undefined || args === null ? {} : args);
        post.call(window, { __tovekCall: id, cmd: String(cmd), payload: payload }, '*');
      } catch (error) {
        pending.delete(id);
        reject(String(error && error.message || error));
      }
    });
  }
  Object.defineProperty(window, '__TOVEK_INVOKE__', { value: invoke, enumerable: false, writable: false, configurable: false });
})();
