// The demo page: each control calls the client and shows the result, and
// every exchange is listed as raw JSON for diagnosis. Settings come from the
// address's query (extension, scale, camera, printer, as scripts/demo fills it;
// label, a label printer's address).
import { Quorvane } from "./client/quorvane.js";

const $ = (id) => document.getElementById(id);
const query = new URLSearchParams(location.search);
$("extension").value = query.get("extension") || "";
$("scale-port").value = query.get("scale") || "4001";
$("scale-protocol").value = query.get("protocol") || "";
$("camera-url").value = query.get("camera") || "";
$("camera-user").value = query.get("user") || "";
$("camera-password").value = query.get("password") || "";
$("printer-uri").value = query.get("printer") || "";
$("label-uri").value = query.get("label") || "";

// Strict: a misspelt setting fails at once instead of being ignored by the host.
const client = () => new Quorvane($("extension").value.trim(), { timeoutMs: 30000, strict: true });

// The log leaves out image data and document content (and passwords).
function shown(value) {
  return JSON.stringify(value, (key, v) => {
    if ((key === "imageData" || key === "content") && typeof v === "string") return `<${v.length} characters>`;
    if (key === "password" && v) return "***";
    return v;
  }, 1);
}
// Newest first; a long watch does not grow the page without end.
const entries = [];
function log(command, request, outcome) {
  entries.unshift(`${new Date().toLocaleTimeString()} ${command}\n  sent: ${shown(request)}\n  got:  ${shown(outcome)}\n`);
  entries.length = Math.min(entries.length, 200);
  $("log").textContent = entries.join("");
}
function fail(el, e) {
  el.textContent = `${e.kind ? e.kind + ": " : ""}${e.message}`;
  el.className = "state error";
}

async function exchange(command, request, call) {
  try {
    const data = await call();
    log(command, request, data);
    return data;
  } catch (e) {
    log(command, request, { error: e.message, kind: e.kind, reply: e.reply });
    throw e;
  }
}

async function checkHost() {
  try {
    const v = await exchange("Version", null, () => client().version());
    $("host").textContent = `host: ${v.name} at ${v.path}`;
    $("host").className = "state stable";
  } catch (e) {
    fail($("host"), e);
  }
}

// The scale as set on the page: the simulator's CSV lines by default (no
// command to zero or tare them), or a protocol, which brings its own rules.
// A CSV line runs from LF to CR: the watch, which reads packet by packet,
// needs that said (GetWeight over TCP cuts from the stream's start).
function scaleConfig() {
  const at = { type: "IP", hostname: $("scale-host").value, portNo: Number($("scale-port").value), processTimeout: 5000 };
  const protocol = $("scale-protocol").value;
  return protocol ? { ...at, protocol }
                  : { ...at, packetStartChar: 10, packetEndChar: 13, weightPosition: 6, weightLength: 7, motionChar: "US" };
}

// A reading (of GetWeight or of the watch) on the big display.
function show(w) {
  if (w.weight === null) {
    $("weight").textContent = "–";
    fail($("weight-state"), { message: w.weightError || "no weight" });
    return;
  }
  $("weight").textContent = (w.weight / 10 ** w.assumedDecimal).toFixed(w.assumedDecimal) + " " + (w.unit || "kg");
  // A watch's reading is stable once the next one agrees with it.
  const settled = !w.motionDetected && w.stable !== false;
  $("weight-state").textContent = (w.motionDetected ? "in motion" : settled ? "stable" : "settling") + (w.net ? ", net" : "");
  $("weight-state").className = "state " + (settled ? "stable" : "motion");
}

async function weigh() {
  const config = scaleConfig();
  try {
    show(await exchange("GetWeight", config, () => client().getWeight(config)));
  } catch (e) {
    fail($("weight-state"), e);
  }
}

// Live: one host keeps the scale open and sends each change; a second press
// (or leaving the page) stops it and the host lets the scale go.
let live = null;
function stopLive() {
  if (!live) return;
  live.stop();
  live = null;
  $("live").textContent = "Live";
  log("WatchWeight (stopped)", null, null);
}
function toggleLive() {
  if (live) return stopLive();
  const config = scaleConfig();
  $("live").textContent = "Stop";
  log("WatchWeight (started)", config, null);
  live = client().watchWeight(config, (r) => {
    log("WatchWeight (reading)", null, r);
    show(r);
  }, {
    onError: (e) => {
      log("WatchWeight (ended)", null, { error: e.message, kind: e.kind, reply: e.reply });
      fail($("weight-state"), e);
      live = null;
      $("live").textContent = "Live";
    },
  });
}

// Zero and tare with the same settings; the scale's refusal is shown as it came.
async function scaleAction(command, call, done) {
  const config = scaleConfig();
  $("action-state").textContent = `${command}…`;
  $("action-state").className = "state";
  try {
    await exchange(command, config, () => call(client(), config));
    $("action-state").textContent = done;
    $("action-state").className = "state stable";
  } catch (e) {
    fail($("action-state"), e);
  }
}

async function snapshot() {
  const camera = { url: $("camera-url").value, name: "demo", authType: $("camera-user").value ? 2 : 0,
                   username: $("camera-user").value, password: $("camera-password").value };
  try {
    const img = await exchange("CaptureImage", camera, () => client().captureImage(camera));
    $("image").src = `data:image/jpeg;base64,${img.imageData}`;  // snapshots are always JPEG
    $("image-size").textContent = `${Math.round(img.imageData.length * 3 / 4 / 1024)} KB`;
    $("image-size").className = "state";
  } catch (e) {
    fail($("image-size"), e);
  }
}

// A found printer's address: host and port, and the resource path its
// announcement gives ("rp=ipp/print"), or the host's default path.
function printerAddress(p) {
  const rp = (p.additionalInfo || []).find((t) => t.startsWith("rp="))?.slice(3);
  return `${p.uri.replace(/\.$/, "")}:${p.port}${rp ? "/" + rp : ""}`;
}

// "iso_a4_210x297mm" as "a4 210x297mm"; other names as they are.
function paper(name) {
  const m = /^[a-z0-9]+_(.+)_([0-9.]+x[0-9.]+(?:mm|in))$/.exec(name);
  return m ? `${m[1]} ${m[2]}` : name;
}

// Asks each printer found how it is: at most two at a time, each within
// 10 s, and only the first 16 found (a crowded network is not asked forever).
const STATUS_AT_ONCE = 2;
const STATUS_MOST = 16;
function statusQueue() {
  const waiting = [];
  let running = 0;
  let taken = 0;
  const next = () => {
    while (running < STATUS_AT_ONCE && waiting.length) {
      running++;
      waiting.shift()().finally(() => {
        running--;
        next();
      });
    }
  };
  return (ask) => {
    if (taken++ >= STATUS_MOST) return false;
    waiting.push(ask);
    next();
    return true;
  };
}

// The printer's state (with its warnings and errors), model and loaded paper.
function showStatus(line, s) {
  const reasons = s.stateReasons.filter((r) => r.severity !== "report").map((r) => r.reason);
  const loaded = s.mediaReady.length ? s.mediaReady.map(paper).join(", ") : "not reported";
  line.textContent = [s.state + (reasons.length ? ` (${reasons.join(", ")})` : ""), s.makeAndModel || "model not reported",
                      `paper: ${loaded}`].join(" · ");
  const problem = s.state === "stopped" || s.acceptingJobs === false || s.stateReasons.some((r) => r.severity === "error");
  line.className = "printer-status state " + (problem ? "error" : s.state === "processing" ? "motion" : "stable");
}

// Picking a printer takes its address (for one of this computer's, its
// queue name), and offers two-sided and copies as it can.
function pick(address, status, type = "IPP") {
  $("printer-type").value = type;
  $("printer-uri").value = address;
  const duplex = !status || status.sides.some((s) => s.startsWith("two-sided"));
  $("two-sided").disabled = !duplex;
  if (!duplex) $("two-sided").checked = false;
  $("two-sided").parentElement.title = duplex ? "" : "this printer prints one-sided only";
  $("copies").max = status?.copies?.max ?? 999;
}

// Asks the network for ONVIF cameras (with the user and password given, if
// any); each profile's snapshot address fills the camera address on a click,
// and the first one found fills it at once when it is empty.
async function findCameras() {
  const list = $("cameras");
  list.innerHTML = "";
  const request = { timeout: Number(query.get("search") || 3) };
  if ($("camera-user").value) {
    request.username = $("camera-user").value;
    request.password = $("camera-password").value;
  }
  $("find-cameras").disabled = true;
  try {
    await exchange("GetCameras", request, () => client().getCameras(request, (c) => {
      log("GetCameras (camera found)", request, c);
      const item = document.createElement("li");
      const name = document.createElement("div");
      name.textContent = `${[c.manufacturer, c.model].filter(Boolean).join(" ") || "camera"} — ${c.address}`;
      item.append(name);
      if (c.error) {
        const why = document.createElement("div");
        why.className = "state";
        why.textContent = c.error;
        item.append(why);
      }
      for (const p of c.profiles.filter((p) => p.snapshotUrl)) {
        const line = document.createElement("div");
        line.className = "camera-profile";
        line.textContent = `${p.name || p.token}: ${p.width}×${p.height} ${p.encoding}`;
        line.onclick = () => { $("camera-url").value = p.snapshotUrl; };
        item.append(line);
        if (!$("camera-url").value) $("camera-url").value = p.snapshotUrl;
      }
      list.append(item);
    }));
    if (!list.children.length) list.innerHTML = "<li class=state>no cameras found</li>";
  } catch (e) {
    const item = document.createElement("li");
    fail(item, e);
    list.append(item);
  } finally {
    $("find-cameras").disabled = false;
  }
}

async function findPrinters() {
  const list = $("printers");
  list.innerHTML = "";
  const request = { type: "IPP", timeout: Number(query.get("search") || 5) };
  const ask = statusQueue();
  $("find").disabled = true;
  try {
    await exchange("GetPrinters", request, () => client().getPrinters(request, (p) => {
      const address = printerAddress(p);
      const item = document.createElement("li");
      const name = document.createElement("div");
      name.textContent = `${p.name} — ${address}`;
      const line = document.createElement("div");
      line.className = "printer-status state";
      line.textContent = "asking…";
      item.append(name, line);
      let status = null;
      item.onclick = () => pick(address, status);
      list.append(item);
      log("GetPrinters (printer found)", request, p);
      const config = { type: "IPP", uri: address };
      const asked = ask(async () => {
        try {
          status = await exchange("GetPrinterInfo", { config }, () => client().getPrinterInfo(config, { timeoutMs: 10000 }));
          showStatus(line, status);
        } catch (e) {
          fail(line, e);
        }
      });
      if (!asked) line.textContent = "not asked (too many printers)";
    }));
    if (!list.children.length) list.innerHTML = "<li class=state>no printers found</li>";
  } catch (e) {
    const item = document.createElement("li");
    fail(item, e);
    list.append(item);
  } finally {
    $("find").disabled = false;
  }
}

// The computer's own printers: the queues of its print service, all at once.
async function findComputerPrinters() {
  const list = $("computer-printers");
  list.innerHTML = "";
  const request = { type: "DIRECT" };
  const ask = statusQueue();
  $("find-direct").disabled = true;
  try {
    await exchange("GetPrinters", request, () => client().getPrinters(request, (p) => {
      const item = document.createElement("li");
      const name = document.createElement("div");
      const isDefault = (p.additionalInfo || []).includes("printer-is-default=true");
      name.textContent = `${p.name} — ${p.uri}${isDefault ? " (default)" : ""}`;
      const line = document.createElement("div");
      line.className = "printer-status state";
      line.textContent = "asking…";
      item.append(name, line);
      let status = null;
      item.onclick = () => pick(p.uri, status, "DIRECT");
      list.append(item);
      log("GetPrinters (printer found)", request, p);
      const config = { type: "DIRECT", uri: p.uri };
      const asked = ask(async () => {
        try {
          status = await exchange("GetPrinterInfo", { config }, () => client().getPrinterInfo(config, { timeoutMs: 10000 }));
          showStatus(line, status);
        } catch (e) {
          fail(line, e);
        }
      });
      if (!asked) line.textContent = "not asked (too many printers)";
    }));
    if (!list.children.length) list.innerHTML = "<li class=state>this computer has no printers</li>";
  } catch (e) {
    const item = document.createElement("li");
    fail(item, e);
    list.append(item);
  } finally {
    $("find-direct").disabled = false;
  }
}

function base64(bytes) {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

async function print() {
  const file = $("pdf").files[0];
  if (!file) {
    fail($("print-state"), { message: "pick a PDF first" });
    return;
  }
  const bytes = new Uint8Array(await file.arrayBuffer());
  // Only what differs from the printer's own defaults is asked for.
  const options = {};
  const copies = Number($("copies").value);
  if (copies > 1) options.copies = copies;
  if ($("two-sided").checked) options.sides = "two-sided-long-edge";
  // The host follows the job until the printer says it is done (at most a minute).
  const doc = { config: { type: $("printer-type").value, uri: $("printer-uri").value }, content: base64(bytes), name: file.name,
                mimeType: "application/pdf", ...(Object.keys(options).length ? { options } : {}), waitSeconds: 60 };
  $("print-state").textContent = "printing…";
  $("print-state").className = "state";
  try {
    const job = await exchange("PrintDocument", doc, () => client().printDocument(doc));
    $("print-state").textContent = `printed ${file.name} (${bytes.length} bytes): job ${job.jobId} ${job.state}` +
      (job.stateReasons.length ? ` (${job.stateReasons.join(", ")})` : "");
    $("print-state").className = "state stable";
  } catch (e) {
    fail($("print-state"), e);
  }
}

// A label printer takes the page's text as it is, on its raw port.
async function printLabel() {
  const bytes = new TextEncoder().encode($("zpl").value);
  const port = Number($("label-port").value);
  const doc = { config: { type: "RAW", uri: $("label-uri").value.trim(), ...(port > 0 ? { port } : {}) },
                content: base64(bytes) };
  $("label-state").textContent = "sending…";
  $("label-state").className = "state";
  try {
    await exchange("PrintDocument", doc, () => client().printDocument(doc));
    $("label-state").textContent = `label sent (${bytes.length} bytes)`;
    $("label-state").className = "state stable";
  } catch (e) {
    fail($("label-state"), e);
  }
}

$("weigh").onclick = weigh;
$("live").onclick = toggleLive;
$("zero").onclick = () => scaleAction("ZeroScale", (q, c) => q.zeroScale(c), "set to zero");
$("tare").onclick = () => scaleAction("TareScale", (q, c) => q.tareScale(c), "tared");
addEventListener("pagehide", stopLive);
$("snapshot").onclick = snapshot;
$("find-cameras").onclick = findCameras;
$("find").onclick = findPrinters;
$("find-direct").onclick = findComputerPrinters;
$("print").onclick = print;
$("label").onclick = printLabel;
$("extension").onchange = checkHost;
checkHost();
