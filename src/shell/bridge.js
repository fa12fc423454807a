// The page's side of the bridge, injected before any page script runs.
//   zentrill.call(op, ...args) -> Promise: resolves with the operation's result, rejects with an Error
//                                 whose message is the error's text.
//   zentrill.on(event, fn)     -> a function that unsubscribes fn; fn(...args) runs for each event.
(() => {
  'use strict';
  const handler = window.webkit.messageHandlers.zentrill;
  const listeners = new Map();

  function call(op, ...args) {
    return handler.postMessage({ op: String(op), args }).then(
      (text) => (text === undefined || text === '' ? undefined : JSON.parse(text)),
      (e) => {
        throw new Error(typeof e === 'string' ? e : (e && e.message) || String(e));
      });
  }

  function on(event, fn) {
    if (typeof fn !== 'function') throw new TypeError('zentrill.on: listener is not a function');
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    const entry = (...args) => fn(...args);
    set.add(entry);
    return () => set.delete(entry);
  }

  // Called by the program with the event's name and its arguments (an array).
  function dispatch(event, args) {
    const set = listeners.get(event);
    if (!set) return;
    for (const fn of [...set]) {
      try {
        fn(...args);
      } catch (e) {
        console.error('zentrill: listener for ' + event + ' failed:', e);
      }
    }
  }

  Object.defineProperty(window, 'zentrill', { value: Object.freeze({ call, on }) });
  Object.defineProperty(window, '__zentrillDispatch', { value: dispatch });
})();
