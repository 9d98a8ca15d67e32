// A stand-in for the browser around the client: the page's chrome.runtime,
// the companion extension's own service worker (extension/service_worker.js,
// run as it is in a context of its own) and a scripted native host in place
// of the program. Messages cross each boundary asynchronously and as copies,
// and the browser's own error texts are the ones Chrome uses.
import { readFileSync } from "node:fs";
import vm from "node:vm";

export const EXTENSION_ID = "ojfagbhjgohibcenglocbkeldiekkinl";
const HOST_NAME = "com.kestrane.quorvane";
export const CHROME = {
  notFound: "Specified native messaging host not found.",
  forbidden: "Access to the specified native messaging host is forbidden.",
  exited: "Native host has exited.",
  communication: "Error when communicating with the native messaging host.",
  blocked: "Access to the native messaging host was disabled by the system administrator.",
  noReceiver: "Could not establish connection. Receiving end does not exist.",
};

const later = (fn, ms = 0) => setTimeout(fn, ms);
const copy = (m) => (m === undefined ? undefined : structuredClone(m));

class Event {
  #listeners = [];
  addListener(fn) { this.#listeners.push(fn); }
  removeListener(fn) { this.#listeners = this.#listeners.filter((l) => l !== fn); }
  fire(...args) { return this.#listeners.map((l) => l(...args)); }
}

// Two connected ends: what one posts arrives at the other; closing one end
// fires onDisconnect at the other only, with `lastError` set while it runs.
function portPair(setLastError) {
  const make = () => ({
    onMessage: new Event(),
    onDisconnect: new Event(),
    open: true,
    postMessage(m) {
      if (!this.open) throw new Error("Attempting to use a disconnected port object");
      const to = this.other;
      later(() => to.open && to.onMessage.fire(copy(m), to));
    },
    disconnect() { this.close(); },
    close(error) {
      if (!this.open) return;
      this.open = false;
      const to = this.other;
      later(() => {
        if (!to.open) return;
        to.open = false;
        setLastError(error);
        try { to.onDisconnect.fire(to); } finally { setLastError(undefined); }
      });
    },
  });
  const a = make();
  const b = make();
  a.other = b;
  b.other = a;
  return [a, b];
}

// `host(message, native)` plays the program for each launch: native.reply(m)
// answers (one frame), native.exit() ends it, native.fail(text) makes the
// browser report `text`; native.closed tells whether the browser let go.
// Options: `registered: false` (no manifest), `forbidden: true` (the
// manifest does not list the extension), `blocked: true` (a policy blocks
// the host), `updateUrl` (the extension's manifest names one: installed
// from a company's server).
export function makeBrowser(host, { registered = true, forbidden = false, blocked = false, updateUrl } = {}) {
  const launches = [];
  const worker = { id: EXTENSION_ID, lastError: undefined };
  const setWorkerError = (e) => { worker.lastError = e === undefined ? undefined : { message: e }; };

  // A launch of the program: its end of the channel, and start(message),
  // which hands it the first message.
  function launch(name) {
    const refusal = blocked ? CHROME.blocked
      : name !== HOST_NAME || !registered ? CHROME.notFound : forbidden ? CHROME.forbidden : null;
    const [browserEnd, hostEnd] = portPair(setWorkerError);
    const native = {
      message: undefined,
      get closed() { return !hostEnd.open; },
      reply: (m) => hostEnd.open && hostEnd.postMessage(m),
      exit: () => hostEnd.close(CHROME.exited),
      fail: (text) => hostEnd.close(text),
    };
    if (refusal) hostEnd.close(refusal);
    const start = (message) => {
      if (refusal) return;
      native.message = copy(message);
      launches.push(native);
      later(() => host(copy(message), native));
    };
    return { port: browserEnd, start };
  }

  // The extension's side: its service worker with the runtime it uses.
  worker.onMessageExternal = new Event();
  // The browser's side of updates: update checks asked for, and reloads
  // (an update applied).
  const updates = { checks: 0, reloads: 0 };
  worker.onStartup = new Event();
  worker.onUpdateAvailable = new Event();
  worker.getManifest = () => ({ manifest_version: 3, version: "1.0.0", ...(updateUrl ? { update_url: updateUrl } : {}) });
  worker.requestUpdateCheck = async () => {
    updates.checks++;
    return { status: "no_update", version: "" };
  };
  worker.reload = () => { updates.reloads++; };
  worker.onConnectExternal = new Event();
  worker.sendNativeMessage = (name, message, callback) => {
    const { port, start } = launch(name);
    let answered = false;
    port.onMessage.addListener((reply) => {
      if (answered) return;
      answered = true;
      port.disconnect();
      callback(reply);
    });
    port.onDisconnect.addListener(() => {
      if (answered) return;
      answered = true;
      callback(undefined);
    });
    start(message);
  };
  worker.connectNative = (name) => {
    const { port, start } = launch(name);
    // The first message posted starts the program's exchange.
    const post = port.postMessage.bind(port);
    let started = false;
    port.postMessage = (m) => {
      if (started) return post(m);
      if (!port.open) throw new Error("Attempting to use a disconnected port object");
      started = true;
      start(m);
    };
    return port;
  };
  const source = readFileSync(new URL("../../service_worker.js", import.meta.url), "utf8");
  vm.runInNewContext(source, { chrome: { runtime: worker } }, { filename: "service_worker.js" });

  // The page's side.
  const page = { lastError: undefined };
  const sender = { origin: PAGE_ORIGIN, url: `${PAGE_ORIGIN}/station` };
  page.sendMessage = (id, message, callback) => {
    if (typeof id !== "string" || !/^[a-p]{32}$/.test(id)) throw new TypeError(`Invalid extension id: '${id}'`);
    const answer = (reply, error) => later(() => {
      page.lastError = error === undefined ? undefined : { message: error };
      try { callback(copy(reply)); } finally { page.lastError = undefined; }
    });
    if (id !== EXTENSION_ID) return answer(undefined, CHROME.noReceiver);
    let responded = false;
    const sendResponse = (r) => {
      if (responded) return;
      responded = true;
      answer(r);
    };
    later(() => {
      const kept = worker.onMessageExternal.fire(copy(message), sender, sendResponse);
      if (!responded && !kept.includes(true)) {
        responded = true;
        answer(undefined, "The message port closed before a response was received.");
      }
    });
  };
  page.connect = (id) => {
    const [pageEnd, workerEnd] = portPair((e) => { page.lastError = e === undefined ? undefined : { message: e }; });
    workerEnd.sender = sender;
    if (id === EXTENSION_ID) later(() => worker.onConnectExternal.fire(workerEnd));
    else workerEnd.close(CHROME.noReceiver);
    return pageEnd;
  };

  return { runtime: page, launches, updates, worker };
}

export const PAGE_ORIGIN = "https://weigh.example.com";

// Runs `fn` with `runtime` as the page's chrome.runtime, on a page of PAGE_ORIGIN.
export async function withRuntime(runtime, fn) {
  const saved = globalThis.chrome;
  const savedLocation = Object.getOwnPropertyDescriptor(globalThis, "location");
  globalThis.chrome = runtime === undefined ? undefined : { runtime };
  Object.defineProperty(globalThis, "location", { value: { origin: PAGE_ORIGIN }, configurable: true, writable: true });
  try {
    return await fn();
  } finally {
    globalThis.chrome = saved;
    if (savedLocation) Object.defineProperty(globalThis, "location", savedLocation);
    else delete globalThis.location;
  }
}
