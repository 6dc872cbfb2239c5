// The page's side of the program's bridge: window.tolvane.invoke(name, args) and
// window.tolvane.listen(event, handler). Injected by the program in the main frame only, before
// the page's own scripts; "@BRIDGE_KEY@" is replaced by the key of this run of the program.
(function () {
  "use strict";
  if (window.tolvane) return;
  var KEY = "@BRIDGE_KEY@";
  var Channel = window.QWebChannel;
  var pending = new Map();
  var listeners = new Map();
  var queue = [];
  var bridge = null;
  var next = 1;

  function argsText(args) {
    // Raw bytes are no arguments object: the program answers the bytes-payload error.
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) return "\u0000bytes";
    return JSON.stringify(args === undefined || args === null ? {} : args);
  }

  function invoke(name, args) {
    return new Promise(function (resolve, reject) {
      var id = String(next++);
      var text;
      try {
        text = argsText(args);
      } catch (e) {
        reject(String(e));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      if (bridge) bridge.invoke(String(name), text, id, KEY);
      else queue.push([String(name), text, id]);
    });
  }

  function listen(event, handler) {
    return invoke("plugin:event|listen", { event: event }).then(function () {
      var set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      var entry = { handler: handler };
      set.add(entry);
      return function unlisten() {
        set.delete(entry);
      };
    });
  }

  function onReply(id, ok, payload) {
    var call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (!ok) {
      call.reject(payload);
      return;
    }
    try {
      call.resolve(JSON.parse(payload));
    } catch (e) {
      call.reject(String(e));
    }
  }

  function onEvent(name, payload) {
    var set = listeners.get(name);
    if (!set) return;
    var value;
    try {
      value = JSON.parse(payload);
    } catch (e) {
      return;
    }
    set.forEach(function (entry) {
      try {
        entry.handler({ event: name, payload: value });
      } catch (e) {
        setTimeout(function () {
          throw e;
        });
      }
    });
  }

  function connect(tries) {
    var transport = window.qt && window.qt.webChannelTransport;
    if (!transport || !Channel) {
      if (tries < 500) setTimeout(connect, 10, tries + 1);
      return;
    }
    new Channel(transport, function (channel) {
      var object = channel.objects.tolvane;
      if (!object) return;
      object.reply.connect(onReply);
      object.event.connect(onEvent);
      bridge = object;
      var waiting = queue;
      queue = [];
      waiting.forEach(function (call) {
        bridge.invoke(call[0], call[1], call[2], KEY);
      });
    });
  }

  Object.defineProperty(window, "tolvane", {
    value: Object.freeze({ invoke: invoke, listen: listen }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
  connect(0);
})();
