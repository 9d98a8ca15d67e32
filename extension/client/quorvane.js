// quorvane.js: weighing, camera snapshots and printing from a web page,
// through the Kestrane Quorvane extension and its native host. An ES module
// without dependencies.
//
//   import { Quorvane } from "./quorvane.js";
//   const q = new Quorvane(EXTENSION_ID);
//   const w = await q.getWeight({ type: "IP", hostname: "10.0.0.5", portNo: 4001 });
//
// Every call returns a promise that resolves to the reply's responseData and
// rejects with a QuorvaneError: the reply's error text (kind "reply"), what
// the browser reported (kinds "host-not-found", "host-forbidden",
// "host-exited", "host-communication", "browser"), "unreachable" when the
// extension cannot be reached from this page, or "timeout".

export class QuorvaneError extends Error {
  constructor(message, kind, reply) {
    super(message);
    this.name = "QuorvaneError";
    this.kind = kind;
    this.reply = reply; // the whole reply, when the host sent one
  }
}

export class Quorvane {
  // `extensionId`: the extension's id; `timeoutMs`: the limit for each call
  // (a scale reading or a print may take a while: the default is 90 s).
  constructor(extensionId, { timeoutMs = 90000 } = {}) {
    this.extensionId = extensionId;
    this.timeoutMs = timeoutMs;
  }

  ping() { return this.#call("ping"); }
  version() { return this.#call("Version"); }
  getPrinterTypes() { return this.#call("GetPrinterTypes"); }
  getPorts(type) { return this.#call("GetPorts", { type }); }
  getWeight(config) { return this.#call("GetWeight", config); }
  getDebugData(config) { return this.#call("GetDebugData", config); }
  captureImage(camera) { return this.#call("CaptureImage", camera); }
  captureImages(config) { return this.#call("CaptureImages", config); }
  printDocument(doc) { return this.#call("PrintDocument", doc); }

  // Calls `onPrinter(info)` for each printer as it is found; resolves (to
  // null) when the search time is over.
  getPrinters({ type = "IPP", timeout } = {}, onPrinter = () => {}) {
    const requestData = timeout === undefined ? { type } : { type, timeout };
    const limit = this.timeoutMs + (timeout ?? 60) * 1000;
    return new Promise((resolve, reject) => {
      const port = this.#runtime(reject)?.connect(this.extensionId);
      if (!port) return;
      const timer = setTimeout(() => {
        port.disconnect();
        reject(new QuorvaneError("no answer in time", "timeout"));
      }, limit);
      const end = (fn) => { clearTimeout(timer); fn(); };
      port.onMessage.addListener((m) => {
        if (m.reply) {
          if (m.reply.error) end(() => reject(new QuorvaneError(m.reply.error, "reply", m.reply)));
          else if (m.reply.responseData !== null) onPrinter(m.reply.responseData);
        } else if (m.done) {
          end(() => resolve(null));
        } else if (m.error) {
          end(() => reject(new QuorvaneError(m.error, m.kind || "browser")));
        }
      });
      port.onDisconnect.addListener(() =>
        end(() => reject(new QuorvaneError("the extension closed the connection", "unreachable"))));
      port.postMessage({ command: "GetPrinters", requestData });
    });
  }

  #runtime(reject) {
    const runtime = globalThis.chrome?.runtime;
    if (!runtime?.sendMessage) {
      reject(new QuorvaneError("the Quorvane extension is not reachable from this page", "unreachable"));
      return null;
    }
    return runtime;
  }

  #call(command, requestData) {
    return new Promise((resolve, reject) => {
      const runtime = this.#runtime(reject);
      if (!runtime) return;
      const timer = setTimeout(() => reject(new QuorvaneError("no answer in time", "timeout")), this.timeoutMs);
      const message = requestData === undefined ? { command } : { command, requestData };
      try {
        runtime.sendMessage(this.extensionId, message, (answer) => {
          clearTimeout(timer);
          if (runtime.lastError || !answer) {
            reject(new QuorvaneError(runtime.lastError?.message || "no answer from the extension", "unreachable"));
          } else if (answer.error) {
            reject(new QuorvaneError(answer.error, answer.kind || "browser"));
          } else if (answer.reply.error) {
            reject(new QuorvaneError(answer.reply.error, "reply", answer.reply));
          } else {
            resolve(answer.reply.responseData);
          }
        });
      } catch (e) {
        clearTimeout(timer);
        reject(new QuorvaneError(String(e.message || e), "unreachable"));
      }
    });
  }
}
