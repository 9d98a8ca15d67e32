// quorvane.js: weighing, camera snapshots and printing from a web page,
// through the Kestrane Quorvane extension and its native host. An ES module
// without dependencies; its types are in quorvane.d.ts.
//
//   import { Quorvane } from "@kestrane/quorvane";
//   const q = new Quorvane(EXTENSION_ID, { strict: true });
//   const w = await q.getWeight({ type: "IP", hostname: "10.0.0.5", portNo: 4001 });
//
// Every call returns a promise that resolves to the reply's responseData and
// rejects with a QuorvaneError whose kind says who failed: "reply" (the
// host's error text, with the whole reply), what the browser reported
// ("host-not-found", "host-forbidden", "host-blocked", "host-exited",
// "host-communication", "browser"), "host-outdated" (the host is older than
// the client's minHostVersion), "unreachable" (the extension cannot be
// reached from this page), "timeout", "aborted" (the caller's AbortSignal)
// or "bad-request" (refused before sending: by the strict check here, or by
// the extension).

export class QuorvaneError extends Error {
  constructor(message, kind, reply, options) {
    super(message, options);
    this.name = "QuorvaneError";
    this.kind = kind;
    this.reply = reply; // the whole reply, when the host sent one
  }
}

// The request keys the host reads, per record. The host ignores any other
// key (and matches keys without regard to letter case), so a misspelt
// setting silently keeps its default: the strict check refuses it instead.
const CAMERA = ["url", "name", "authType", "username", "password", "timeout"];
const SCALE = [
  "scaleId", "type", "portName", "baudRate", "parity", "dataBits", "stopBits", "clearBuffer",
  "bufferSize", "processTimeout", "individualReadTimeOut", "openPortString", "closePortString",
  "demandString", "packetStartChar", "packetEndChar", "weightPosition", "weightLength", "motionChar",
  "tolerance", "assumedDecimal", "hostname", "grossModeString", "portNo", "cameras",
  "protocol", "zeroString", "tareString", "clearTareString", "noStartChar", "fieldSeparator",
  "weightField", "unitField", "decimalPoint", "statusRules", "zeroReplies", "tareReplies",
  "clearTareReplies",
];
// One rule of statusRules, zeroReplies, tareReplies or clearTareReplies.
const RULE = ["field", "position", "code", "bit", "mask", "value", "means", "unit", "offset"];
const SCALE_LISTS = {
  cameras: CAMERA, statusRules: RULE, zeroReplies: RULE, tareReplies: RULE, clearTareReplies: RULE,
};
const PRINTER = ["type", "uri", "name", "port", "userName", "password", "useTLS"];
// Print options (IPP job template attributes).
const PRINT_OPTIONS = ["copies", "sides", "media", "mediaSource", "orientation", "colorMode", "pageRanges"];
const SCHEMAS = {
  GetPorts: { keys: ["type"] },
  GetWeight: { keys: SCALE, lists: SCALE_LISTS },
  GetDebugData: { keys: SCALE, lists: SCALE_LISTS },
  ZeroScale: { keys: SCALE, lists: SCALE_LISTS },
  TareScale: { keys: SCALE, lists: SCALE_LISTS },
  ClearTare: { keys: SCALE, lists: SCALE_LISTS },
  WatchWeight: { keys: SCALE, lists: SCALE_LISTS },
  CaptureImage: { keys: CAMERA },
  CaptureImages: { keys: SCALE, lists: SCALE_LISTS },
  PrintDocument: {
    keys: ["config", "content", "name", "mimeType", "options", "waitSeconds"],
    records: { config: PRINTER, options: PRINT_OPTIONS },
  },
  GetPrinters: { keys: ["type", "timeout"] },
  GetCameras: { keys: ["timeout", "username", "password", "addresses"] },
  GetPrinterInfo: { keys: ["config"], records: { config: PRINTER } },
  CancelJob: { keys: ["config", "jobId"], records: { config: PRINTER } },
};

// For the message: the known key closest to `key` among those that start
// with it, that it starts with, or within two edits of it; null when none is.
function nearest(key, known) {
  const k = key.toLowerCase();
  const distance = (a, b) => {
    let prev = Array.from({ length: b.length + 1 }, (_, j) => j);
    for (let i = 1; i <= a.length; i++) {
      const cur = [i];
      for (let j = 1; j <= b.length; j++) {
        cur[j] = Math.min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] === b[j - 1] ? 0 : 1));
      }
      prev = cur;
    }
    return prev[b.length];
  };
  let best = null;
  let bestDistance = Infinity;
  for (const c of known) {
    const lc = c.toLowerCase();
    const d = distance(k, lc);
    if ((lc.startsWith(k) || k.startsWith(lc) || d <= 2) && d < bestDistance) {
      best = c;
      bestDistance = d;
    }
  }
  return best;
}

// The first object in `value`, at any depth, with two keys that differ only
// in letter case, as a message; null when there is none. The host reads
// such keys as one (the later one wins), so what it would act on is not
// what the caller wrote.
function caseTwins(value, where) {
  if (value === null || typeof value !== "object") return null;
  if (Array.isArray(value)) {
    for (let i = 0; i < value.length; i++) {
      const problem = caseTwins(value[i], `${where}[${i}]`);
      if (problem) return problem;
    }
    return null;
  }
  const seen = new Map();
  for (const key of Object.keys(value)) {
    const lower = key.toLowerCase();
    if (seen.has(lower)) {
      return `${where} has the keys "${seen.get(lower)}" and "${key}", which the host reads as one key ` +
        "(it matches keys without regard to letter case): keep one";
    }
    seen.set(lower, key);
  }
  for (const key of Object.keys(value)) {
    const problem = caseTwins(value[key], `${where}.${key}`);
    if (problem) return problem;
  }
  return null;
}

// What the strict check refuses in a request for `command`, as a message;
// null when it passes.
function strictProblem(command, requestData) {
  const where = `the ${command} request`;
  const twins = caseTwins(requestData, where);
  if (twins) return twins;
  const schema = SCHEMAS[command];
  return schema ? unknownKey(requestData, schema.keys, where, schema) : null;
}

// The first key of `value` the host does not know, as a message; null when all are known.
function unknownKey(value, keys, where, nested = {}) {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return null;
  const known = new Set(keys.map((k) => k.toLowerCase()));
  for (const key of Object.keys(value)) {
    if (!known.has(key.toLowerCase())) {
      const near = nearest(key, keys);
      return `${where} has the key "${key}", which the host does not read` +
        (near ? ` (did you mean "${near}"?)` : ` (it reads ${keys.join(", ")})`);
    }
  }
  for (const [key, inner] of Object.entries(nested.records ?? {})) {
    const found = Object.keys(value).find((k) => k.toLowerCase() === key.toLowerCase());
    const problem = found && unknownKey(value[found], inner, `${where}.${found}`);
    if (problem) return problem;
  }
  for (const [key, inner] of Object.entries(nested.lists ?? {})) {
    const found = Object.keys(value).find((k) => k.toLowerCase() === key.toLowerCase());
    if (!found || !Array.isArray(value[found])) continue;
    for (let i = 0; i < value[found].length; i++) {
      const problem = unknownKey(value[found][i], inner, `${where}.${found}[${i}]`);
      if (problem) return problem;
    }
  }
  return null;
}

// A dotted version as numbers ("1.10.2" -> [1, 10, 2]); null when it is not one.
function versionParts(v) {
  return typeof v === "string" && /^\d+(\.\d+)*$/.test(v) ? v.split(".").map(Number) : null;
}

// Below zero when version a is older than b, zero when equal (missing parts are 0).
function compareVersions(a, b) {
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    const d = (a[i] ?? 0) - (b[i] ?? 0);
    if (d !== 0) return d;
  }
  return 0;
}

// The page's origin, for messages.
function pageOrigin() {
  const origin = globalThis.location?.origin;
  return origin && origin !== "null" ? origin : "this page's origin";
}

// The page has no chrome.runtime: Chrome gives it only to pages whose origin
// an installed, enabled extension lists under externally_connectable. From
// the page the two causes look the same; the message names both.
function notReachable() {
  const origin = pageOrigin();
  return new QuorvaneError(
    `the Quorvane extension is not reachable from this page: no extension in this browser accepts ${origin}. ` +
      `Either the extension is not installed and enabled in this profile (see chrome://extensions), ` +
      `or ${origin} is not among the web origins it allows (externally_connectable in its manifest.json, ` +
      `set when it is built by QUORVANE_WEB_ORIGINS)`,
    "unreachable");
}

// What the browser said when a message or a connection to `id` failed. Chrome
// answers "Receiving end does not exist" when no installed, enabled extension
// with that id accepts this page; some other extension does (the page has
// chrome.runtime), so the id is the first thing to check.
function sendFailed(id, text) {
  if (/Receiving end does not exist/i.test(text)) {
    const origin = pageOrigin();
    return new QuorvaneError(
      `no extension with the id ${id} answers ${origin} (${text}): the id is wrong, or that extension is ` +
        `disabled or does not list ${origin} under externally_connectable. chrome://extensions shows the id ` +
        `of the installed Quorvane extension (an unpacked build and the store's copy have different ids)`,
      "unreachable");
  }
  return new QuorvaneError(text, "unreachable");
}

export class Quorvane {
  #hostChecked = false;

  // `extensionId`: the extension's id; `timeoutMs`: the limit for each call
  // (a scale reading or a print may take a while: the default is 90 s);
  // `strict`: refuse request keys the host does not read, and two keys of
  // one object that differ only in letter case; `minHostVersion`:
  // the oldest host this page works with ("1.3.0"): before the first call
  // the host is asked for its version (HostVersion), and an older host, or
  // one too old to say, fails every call with kind "host-outdated" until it
  // is updated.
  constructor(extensionId, { timeoutMs = 90000, strict = false, minHostVersion } = {}) {
    if (minHostVersion !== undefined && minHostVersion !== null && !versionParts(minHostVersion)) {
      throw new TypeError(`minHostVersion must be a dotted version such as "1.3.0", not ${JSON.stringify(minHostVersion)}`);
    }
    this.extensionId = extensionId;
    this.timeoutMs = timeoutMs;
    this.strict = strict;
    this.minHostVersion = minHostVersion ?? null;
  }

  ping(options) { return this.#call("ping", undefined, options); }
  version(options) { return this.#call("Version", undefined, options); }
  // The host program's version ("1.3.0"); null from a host too old to tell
  // (it answers HostVersion with "Unknown Command").
  hostVersion(options) {
    return this.#call("HostVersion", undefined, options).then(
      (data) => (typeof data?.version === "string" ? data.version : null),
      (e) => {
        if (e.kind === "reply" && e.reply?.error === "Unknown Command") return null;
        throw e;
      });
  }
  getPrinterTypes(options) { return this.#call("GetPrinterTypes", undefined, options); }
  getPorts(type, options) { return this.#call("GetPorts", { type }, options); }
  getWeight(config, options) { return this.#call("GetWeight", config, options); }
  getDebugData(config, options) { return this.#call("GetDebugData", config, options); }
  zeroScale(config, options) { return this.#call("ZeroScale", config, options); }
  tareScale(config, options) { return this.#call("TareScale", config, options); }
  clearTare(config, options) { return this.#call("ClearTare", config, options); }
  captureImage(camera, options) { return this.#call("CaptureImage", camera, options); }
  captureImages(config, options) { return this.#call("CaptureImages", config, options); }
  getPrinterInfo(config, options) { return this.#call("GetPrinterInfo", { config }, options); }
  cancelJob(config, jobId, options) { return this.#call("CancelJob", { config, jobId }, options); }

  // With `waitSeconds` the host follows the job for up to that long after
  // the printer took it: that time is added to the call's limit.
  printDocument(doc, options = {}) {
    const key = doc && typeof doc === "object" ? Object.keys(doc).find((k) => k.toLowerCase() === "waitseconds") : undefined;
    const wait = key === undefined ? 0 : doc[key];
    if (!(typeof wait === "number" && Number.isFinite(wait) && wait > 0)) return this.#call("PrintDocument", doc, options);
    const limit = (options.timeoutMs ?? this.timeoutMs) + wait * 1000;
    return this.#call("PrintDocument", doc, { ...options, timeoutMs: limit });
  }

  // Calls `onPrinter(info)` for each printer as it is found; resolves (to
  // null) when the search time is over. The time limit is the search time
  // (`timeout` seconds, 60 when not given) plus the call's limit.
  getPrinters({ type = "IPP", timeout, ...rest } = {}, onPrinter = () => {}, options = {}) {
    const requestData = { type, ...(timeout === undefined ? {} : { timeout }), ...rest };
    const limit = (options.timeoutMs ?? this.timeoutMs) + (timeout ?? 60) * 1000;
    return this.#search("GetPrinters", requestData, { ...options, timeoutMs: limit }, onPrinter);
  }

  // Calls `onCamera(camera)` for each ONVIF camera as it has been asked
  // (its profiles and snapshot addresses, or why it could not be asked);
  // resolves (to null) when the search is over. The time limit is the
  // search time (`timeout` seconds, 10 when not given), the time to ask the
  // cameras found (at most 20 s), and the call's limit.
  getCameras({ timeout, ...rest } = {}, onCamera = () => {}, options = {}) {
    const requestData = { ...(timeout === undefined ? {} : { timeout }), ...rest };
    const limit = (options.timeoutMs ?? this.timeoutMs) + ((timeout ?? 10) + 20) * 1000;
    return this.#search("GetCameras", requestData, { ...options, timeoutMs: limit }, onCamera);
  }

  // A command that answers with one message per thing found, then null.
  #search(command, requestData, options, onFound) {
    return this.#start(command, requestData, options, (runtime, settle) => {
      const port = runtime.connect(this.extensionId);
      settle.onEnd(() => {
        try { port.disconnect(); } catch { /* already gone */ }
      });
      port.onMessage.addListener((m) => {
        if (m?.reply) {
          if (m.reply.error) settle.reject(new QuorvaneError(m.reply.error, "reply", m.reply));
          else if (m.reply.responseData != null && !settle.done) onFound(m.reply.responseData);
        } else if (m?.done) {
          settle.resolve(null);
        } else if (m?.error) {
          settle.reject(new QuorvaneError(m.error, m.kind || "browser"));
        }
      });
      port.onDisconnect.addListener(() =>
        settle.reject(sendFailed(this.extensionId, runtime.lastError?.message || "the extension closed the connection")));
      port.postMessage({ command, requestData });
    });
  }

  // Calls `onReading(reading)` for each reading the host sends (when the
  // reading changes, at most ten a second) until `stop()` is called, the
  // signal aborts, or the watch fails: then `onError(QuorvaneError)` runs
  // once, with kind "reply" when the host ended it with an error (the scale
  // was lost, the settings are wrong), "host-exited" when the host ended
  // without one, or what kept it from starting. No time limit applies;
  // stop() closes the connection, and the host lets the scale go.
  watchWeight(config, onReading, { onError = () => {}, signal } = {}) {
    let port = null;
    let ended = false;
    const end = (error) => {
      if (ended) return;
      ended = true;
      signal?.removeEventListener("abort", stop);
      if (port) {
        try { port.disconnect(); } catch { /* already gone */ }
      }
      if (error) onError(error);
    };
    const stop = () => end(null);
    // Failures before the connection are reported after watchWeight returns,
    // like every later one.
    const refuse = (error) => {
      queueMicrotask(() => end(error));
      return { stop };
    };
    if (signal?.aborted) return refuse(null);
    if (this.strict) {
      const problem = strictProblem("WatchWeight", config);
      if (problem) return refuse(new QuorvaneError(problem, "bad-request"));
    }
    const runtime = globalThis.chrome?.runtime;
    if (!runtime?.connect) return refuse(notReachable());
    const connect = () => {
      try {
        port = runtime.connect(this.extensionId);
      } catch (e) {
        queueMicrotask(() => end(new QuorvaneError(String(e?.message || e), "unreachable")));
        return;
      }
      port.onMessage.addListener((m) => {
        if (ended) return;
        if (m?.reply?.error) {
          end(new QuorvaneError(m.reply.error, "reply", m.reply));
        } else if (m?.reply) {
          if (m.reply.responseData != null) onReading(m.reply.responseData);
        } else if (m?.done) {
          end(new QuorvaneError("the host ended the watch without a reason", "host-exited"));
        } else if (m?.error) {
          end(new QuorvaneError(m.error, m.kind || "browser"));
        }
      });
      port.onDisconnect.addListener(() =>
        end(sendFailed(this.extensionId, runtime.lastError?.message || "the extension closed the connection")));
      port.postMessage({ command: "WatchWeight", requestData: config });
    };
    signal?.addEventListener("abort", stop, { once: true });
    if (this.#needsHostCheck("WatchWeight")) {
      // The version is asked first; the watch starts once it is known to do.
      this.#checkHost(runtime, (error) => {
        if (ended) return;
        if (error) end(error);
        else connect();
      });
    } else {
      connect();
    }
    return { stop };
  }

  #needsHostCheck(command) {
    return this.minHostVersion !== null && !this.#hostChecked && command !== "HostVersion";
  }

  // Asks the host for its version and calls done(null) when it is at least
  // minHostVersion (remembered: later calls go straight on), or
  // done(QuorvaneError) otherwise.
  #checkHost(runtime, done) {
    const required = this.minHostVersion;
    const outdated = (hostVersion) => {
      const e = new QuorvaneError(hostVersion === null
        ? `the host is older than ${required}, which this page needs (it does not report its version): update the quorvane package`
        : `the host is version ${hostVersion}; this page needs ${required} or later: update the quorvane package`,
      "host-outdated");
      e.hostVersion = hostVersion;
      e.requiredVersion = required;
      return e;
    };
    try {
      runtime.sendMessage(this.extensionId, { command: "HostVersion" }, (answer) => {
        if (runtime.lastError || !answer) {
          done(sendFailed(this.extensionId, runtime.lastError?.message || "no answer from the extension"));
        } else if (answer.error) {
          done(new QuorvaneError(answer.error, answer.kind || "browser"));
        } else if (answer.reply?.error === "Unknown Command") {
          done(outdated(null));
        } else if (answer.reply?.error) {
          done(new QuorvaneError(answer.reply.error, "reply", answer.reply));
        } else {
          const hostVersion = answer.reply?.responseData?.version;
          const parts = versionParts(hostVersion);
          if (!parts) {
            done(new QuorvaneError(`the host reports no version it can be compared by: ${JSON.stringify(hostVersion)}`,
              "host-outdated"));
          } else if (compareVersions(parts, versionParts(required)) < 0) {
            done(outdated(hostVersion));
          } else {
            this.#hostChecked = true;
            done(null);
          }
        }
      });
    } catch (e) {
      queueMicrotask(() => done(new QuorvaneError(String(e?.message || e), "unreachable")));
    }
  }

  #call(command, requestData, options = {}) {
    return this.#start(command, requestData, options, (runtime, settle) => {
      const message = requestData === undefined ? { command } : { command, requestData };
      runtime.sendMessage(this.extensionId, message, (answer) => {
        if (runtime.lastError || !answer) {
          settle.reject(sendFailed(this.extensionId, runtime.lastError?.message || "no answer from the extension"));
        } else if (answer.error) {
          settle.reject(new QuorvaneError(answer.error, answer.kind || "browser"));
        } else if (answer.reply?.error) {
          settle.reject(new QuorvaneError(answer.reply.error, "reply", answer.reply));
        } else {
          settle.resolve(answer.reply?.responseData ?? null);
        }
      });
    });
  }

  // Runs `send(runtime, settle)` under the call's time limit and signal; the
  // first outcome wins, later ones are dropped.
  #start(command, requestData, { signal, timeoutMs } = {}, send) {
    return new Promise((resolve, reject) => {
      const ends = [];
      const settle = {
        done: false,
        onEnd: (fn) => ends.push(fn),
        resolve: (v) => finish(() => resolve(v)),
        reject: (e) => finish(() => reject(e)),
      };
      const finish = (fn) => {
        if (settle.done) return;
        settle.done = true;
        for (const end of ends) end();
        fn();
      };
      const aborted = () => new QuorvaneError(`${command} was aborted`, "aborted", undefined, { cause: signal.reason });
      if (signal?.aborted) return reject(aborted());
      if (this.strict) {
        const problem = strictProblem(command, requestData);
        if (problem) return reject(new QuorvaneError(problem, "bad-request"));
      }
      const runtime = globalThis.chrome?.runtime;
      if (!runtime?.sendMessage) return reject(notReachable());
      const timer = setTimeout(() => settle.reject(new QuorvaneError(`no answer to ${command} in time`, "timeout")),
        timeoutMs ?? this.timeoutMs);
      ends.push(() => clearTimeout(timer));
      if (signal) {
        const onAbort = () => settle.reject(aborted());
        signal.addEventListener("abort", onAbort, { once: true });
        ends.push(() => signal.removeEventListener("abort", onAbort));
      }
      const go = () => {
        try {
          send(runtime, settle);
        } catch (e) {
          settle.reject(new QuorvaneError(String(e?.message || e), "unreachable"));
        }
      };
      if (!this.#needsHostCheck(command)) return go();
      this.#checkHost(runtime, (error) => {
        if (settle.done) return;
        if (error) settle.reject(error);
        else go();
      });
    });
  }
}
