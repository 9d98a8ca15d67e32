// Promise helpers around the native messaging calls, for the browser tests
// and for trying the host by hand from this page's developer tools.
const HOST = "com.kestrane.quorvane";

// One message, one host launch: resolves to {reply} or {error: lastError text}.
window.sendNative = (message) =>
  new Promise((resolve) => {
    chrome.runtime.sendNativeMessage(HOST, message, (reply) => {
      const err = chrome.runtime.lastError;
      resolve(err ? { error: err.message } : { reply });
    });
  });

// A port: posts one message and collects every reply until the host exits;
// resolves to {replies, error: the lastError text of the disconnect or null}.
window.connectNative = (message) =>
  new Promise((resolve) => {
    const replies = [];
    const port = chrome.runtime.connectNative(HOST);
    port.onMessage.addListener((m) => replies.push(m));
    port.onDisconnect.addListener(() => {
      const err = chrome.runtime.lastError;
      resolve({ replies, error: err ? err.message : null });
    });
    port.postMessage(message);
  });

// A port left open: posts one message and keeps every reply in
// watches[name].replies until stopWatch(name) closes it (or the host ends,
// then watches[name].error is the lastError text of the disconnect or null).
window.watches = {};
window.startWatch = (name, message) => {
  const watch = { replies: [], error: undefined, port: chrome.runtime.connectNative(HOST) };
  watch.port.onMessage.addListener((m) => watch.replies.push(m));
  watch.port.onDisconnect.addListener(() => {
    const err = chrome.runtime.lastError;
    watch.error = err ? err.message : null;
  });
  watch.port.postMessage(message);
  window.watches[name] = watch;
  return true;
};
window.stopWatch = (name) => {
  window.watches[name].port.disconnect();
  return true;
};
