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
// ("host-not-found", "host-forbidden", "host-exited", "host-communication",
// "browser"), "unreachable" (the extension cannot be reached from this
// page), "timeout", "aborted" (the caller's AbortSignal) or "bad-request"
// (refused before sending: by the strict check here, or by the extension).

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

export class Quorvane {
  // `extensionId`: the extension's id; `timeoutMs`: the limit for each call
  // (a scale reading or a print may take a while: the default is 90 s);
  // `strict`: refuse request keys the host does not read.
  constructor(extensionId, { timeoutMs = 90000, strict = false } = {}) {
    this.extensionId = extensionId;
    this.timeoutMs = timeoutMs;
    this.strict = strict;
  }

  ping(options) { return this.#call("ping", undefined, options); }
  version(options) { return this.#call("Version", undefined, options); }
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
        settle.reject(new QuorvaneError("the extension closed the connection", "unreachable")));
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
      const problem = unknownKey(config, SCALE, "the WatchWeight request", SCHEMAS.WatchWeight);
      if (problem) return refuse(new QuorvaneError(problem, "bad-request"));
    }
    const runtime = globalThis.chrome?.runtime;
    if (!runtime?.connect) {
      return refuse(new QuorvaneError("the Quorvane extension is not reachable from this page", "unreachable"));
    }
    try {
      port = runtime.connect(this.extensionId);
    } catch (e) {
      return refuse(new QuorvaneError(String(e?.message || e), "unreachable"));
    }
    signal?.addEventListener("abort", stop, { once: true });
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
      end(new QuorvaneError("the extension closed the connection", "unreachable")));
    port.postMessage({ command: "WatchWeight", requestData: config });
    return { stop };
  }

  #call(command, requestData, options = {}) {
    return this.#start(command, requestData, options, (runtime, settle) => {
      const message = requestData === undefined ? { command } : { command, requestData };
      runtime.sendMessage(this.extensionId, message, (answer) => {
        if (runtime.lastError || !answer) {
          settle.reject(new QuorvaneError(runtime.lastError?.message || "no answer from the extension", "unreachable"));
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
      if (this.strict && SCHEMAS[command]) {
        const problem = unknownKey(requestData, SCHEMAS[command].keys, `the ${command} request`, SCHEMAS[command]);
        if (problem) return reject(new QuorvaneError(problem, "bad-request"));
      }
      const runtime = globalThis.chrome?.runtime;
      if (!runtime?.sendMessage) {
        return reject(new QuorvaneError("the Quorvane extension is not reachable from this page", "unreachable"));
      }
      const timer = setTimeout(() => settle.reject(new QuorvaneError(`no answer to ${command} in time`, "timeout")),
        timeoutMs ?? this.timeoutMs);
      ends.push(() => clearTimeout(timer));
      if (signal) {
        const onAbort = () => settle.reject(aborted());
        signal.addEventListener("abort", onAbort, { once: true });
        ends.push(() => signal.removeEventListener("abort", onAbort));
      }
      try {
        send(runtime, settle);
      } catch (e) {
        settle.reject(new QuorvaneError(String(e?.message || e), "unreachable"));
      }
    });
  }
}
