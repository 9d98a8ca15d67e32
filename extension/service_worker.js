// Relays requests from the web pages listed under externally_connectable to
// the native host, and the replies back. Chrome itself refuses pages from
// any other origin. Nothing a page sends is logged: requests may carry
// camera and printer passwords.
const HOST = "com.kestrane.quorvane";

// What Chrome reports, as a value the page can tell apart. Chrome's text
// comes first; for the two refusals that a set-up causes, what to do follows.
function browserError(message) {
  const text = message || "unknown error";
  let kind = "browser";
  let fix = "";
  if (/not found/i.test(text)) {
    kind = "host-not-found";
    fix = ` The native host ${HOST} is not registered for this browser, or its manifest names a program that is not there (this extension, id ${chrome.runtime.id}, ` +
      "is installed): run `quorvane -i` as the user, or `quorvane -i all` as administrator, " +
      "to write its manifest into the browser's NativeMessagingHosts folder.";
  } else if (/forbidden/i.test(text)) {
    kind = "host-forbidden";
    fix = ` The native host ${HOST} does not allow this extension, id ${chrome.runtime.id} ` +
      `(chrome-extension://${chrome.runtime.id}/). The ids it allows are the allowed_origins of its manifest ` +
      `${HOST}.json; \`quorvane-send '{"command":"Version"}'\` shows them. Load the extension built together ` +
      "with the host (same key), or build the host for this extension's key.";
  } else if (/disabled by the system administrator/i.test(text)) {
    kind = "host-blocked";
    fix = ` A browser policy blocks native hosts (NativeMessagingBlocklist); the administrator allows ${HOST} ` +
      "with NativeMessagingAllowlist (chrome://policy shows the policies in force).";
  } else if (/has exited/i.test(text)) {
    kind = "host-exited";
  } else if (/communicating with the native messaging host/i.test(text)) {
    kind = "host-communication";
  }
  return { error: text + fix, kind };
}

// Requests in progress: an update waits until there are none.
let busy = 0;
let updatePending = false;
function begin() {
  busy++;
}
function end() {
  busy--;
  if (busy === 0 && updatePending) chrome.runtime.reload();
}

// Installed from a company's own server (the CRX's manifest names its
// update_url), the extension asks for its update each time the browser
// starts instead of waiting for the browser's next round of checks (hours),
// and applies it at once when nothing is in progress. From a store, the
// store's schedule applies as before.
const STORES = ["https://clients2.google.com/", "https://edge.microsoft.com/"];
function selfHosted() {
  const url = chrome.runtime.getManifest().update_url;
  return typeof url === "string" && !STORES.some((store) => url.startsWith(store));
}
chrome.runtime.onStartup.addListener(() => {
  if (selfHosted()) chrome.runtime.requestUpdateCheck().catch(() => {});
});
chrome.runtime.onUpdateAvailable.addListener(() => {
  if (!selfHosted()) return; // the browser applies it once the worker is idle
  updatePending = true;
  if (busy === 0) chrome.runtime.reload();
});

function isRequest(m) {
  return m !== null && typeof m === "object" && typeof m.command === "string";
}

// One reply per command: { reply } or { error, kind }.
chrome.runtime.onMessageExternal.addListener((message, sender, sendResponse) => {
  if (!isRequest(message)) {
    sendResponse({ error: "a request is an object with a command", kind: "bad-request" });
    return false;
  }
  begin();
  chrome.runtime.sendNativeMessage(HOST, message, (reply) => {
    const err = chrome.runtime.lastError;
    sendResponse(err ? browserError(err.message) : { reply });
    end();
  });
  return true; // the answer comes later
});

// A stream of replies (GetPrinters, WatchWeight): each message of the host
// goes to the page as { reply }; at the end { done: true } or { error, kind }.
// The page closing its end lets the host go (a watch ends only that way).
// An open native connection keeps this worker running.
chrome.runtime.onConnectExternal.addListener((page) => {
  let host = null;
  let finished = false;
  let counted = false;
  const release = () => {
    if (counted) {
      counted = false;
      end();
    }
  };
  // The last message to the page; the host, if still running, is let go.
  const finish = (last) => {
    if (finished) return;
    finished = true;
    if (host) host.disconnect();
    try {
      page.postMessage(last);
      page.disconnect();
    } catch (e) {
      // the page has gone
    }
    release();
  };
  page.onMessage.addListener((message) => {
    if (host || !isRequest(message)) {
      finish({ error: "one request per connection, an object with a command", kind: "bad-request" });
      return;
    }
    host = chrome.runtime.connectNative(HOST);
    counted = true;
    begin();
    let replies = 0;
    host.onMessage.addListener((reply) => {
      if (finished) return;
      replies++;
      page.postMessage({ reply });
    });
    host.onDisconnect.addListener(() => {
      const err = chrome.runtime.lastError;
      // The host ends after its final reply: that is the normal end.
      if (err && !(replies > 0 && /has exited/i.test(err.message))) finish(browserError(err.message));
      else finish({ done: true });
    });
    host.postMessage(message);
  });
  page.onDisconnect.addListener(() => {
    finished = true;
    if (host) host.disconnect();
    release();
  });
});
