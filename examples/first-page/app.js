// A first page: live weight with zero and tare, a camera snapshot, the
// printers on the network with their state, a tracked two-copy print and a
// label. The devices' settings come from peers.json beside this page
// (scripts/peers --json writes it); a real application keeps its own.
import { Quorvane } from "@kestrane/quorvane";

const $ = (id) => document.getElementById(id);
// The extension's id: ?extension=… or the development key's (a build's
// extension folder loaded unpacked has it, unless the build names a key of its own).
$("extension").value = new URLSearchParams(location.search).get("extension") || "ojfagbhjgohibcenglocbkeldiekkinl";
const q = () => new Quorvane($("extension").value.trim(), { timeoutMs: 30000, strict: true });

// Shows a text, or a QuorvaneError as "kind: message".
function show(el, text, ok = true) {
  el.textContent = text;
  el.className = ok ? "ok" : "error";
}
const failed = (el, e) => show(el, `${e.kind}: ${e.message}`, false);

let settings = null;
let printer = null; // the printer picked from the list: { type, uri }

async function start() {
  try {
    const v = await q().version();
    show($("host"), `host ${v.name} is there`);
  } catch (e) {
    return failed($("host"), e);
  }
  try {
    const r = await fetch("peers.json", { cache: "no-store" });
    if (!r.ok) throw new Error(`peers.json: HTTP ${r.status} (run scripts/peers --json examples/first-page/peers.json)`);
    settings = await r.json();
    show($("settings-state"), "devices from peers.json");
  } catch (e) {
    return show($("settings-state"), e.message, false);
  }
  watch();
}

// Live weight: the host keeps the scale open and sends each change, until
// the page stops the watch (here: when it is left).
let watching = null;
function watch() {
  watching = q().watchWeight(settings.scale, (r) => {
    if (r.weight === null) return show($("weight-state"), r.weightError, false);
    $("weight").textContent = `${(r.weight / 10 ** r.assumedDecimal).toFixed(r.assumedDecimal)} ${r.unit ?? ""}`;
    show($("weight-state"), (r.motionDetected ? "moving" : r.stable ? "stable" : "settling") + (r.net ? ", net" : ""));
  }, { onError: (e) => failed($("weight-state"), e) });
}
addEventListener("pagehide", () => watching?.stop());

// Zero and tare go to the same scale while the watch goes on.
async function scaleAction(call, done) {
  show($("action"), "…");
  try {
    await call(q(), settings.scale);
    show($("action"), done);
  } catch (e) {
    failed($("action"), e);
  }
}

async function snapshot() {
  show($("camera-state"), "…");
  try {
    const img = await q().captureImage(settings.camera);
    $("image").src = `data:image/jpeg;base64,${img.imageData}`;
    show($("camera-state"), `${img.cameraName}: ${Math.round((img.imageData.length * 3) / 4 / 1024)} KB`);
  } catch (e) {
    failed($("camera-state"), e);
  }
}

// A found printer's address: its host name (without the final dot), its
// port, and the path its announcement gives as "rp=…".
function printerAddress(p) {
  const rp = (p.additionalInfo || []).find((t) => t.startsWith("rp="))?.slice(3);
  return `${p.uri.replace(/\.$/, "")}:${p.port}${rp ? "/" + rp : ""}`;
}

async function findPrinters() {
  $("printers").innerHTML = "";
  show($("find-state"), "searching for 5 s…");
  try {
    await q().getPrinters({ type: "IPP", timeout: 5 }, async (p) => {
      const config = { type: "IPP", uri: printerAddress(p) };
      const item = document.createElement("li");
      item.textContent = `${p.name} (${config.uri}): asking…`;
      item.onclick = () => {
        printer = config;
        for (const li of $("printers").children) li.classList.toggle("picked", li === item);
      };
      $("printers").append(item);
      try {
        const s = await q().getPrinterInfo(config, { timeoutMs: 10000 });
        const reasons = s.stateReasons.filter((r) => r.reason !== "none").map((r) => r.reason);
        item.textContent = `${p.name} (${config.uri}): ${s.state}${reasons.length ? " (" + reasons.join(", ") + ")" : ""}`;
      } catch (e) {
        item.textContent = `${p.name} (${config.uri}): ${e.kind}: ${e.message}`;
      }
    });
    show($("find-state"), `${$("printers").children.length} found; pick one`);
  } catch (e) {
    failed($("find-state"), e);
  }
}

// A one-page PDF made here, so that the page needs no file.
function ticketPdf() {
  const text = `Ticket ${new Date().toISOString()}`;
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
    null,
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  ];
  const stream = `BT /F1 24 Tf 72 760 Td (${text}) Tj ET`;
  objects[3] = `<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`;
  let pdf = "%PDF-1.4\n";
  const offsets = objects.map((o, i) => {
    const at = pdf.length;
    pdf += `${i + 1} 0 obj\n${o}\nendobj\n`;
    return at;
  });
  const xref = pdf.length;
  pdf += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const at of offsets) pdf += `${String(at).padStart(10, "0")} 00000 n \n`;
  pdf += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return btoa(pdf);
}

// Two copies; with waitSeconds the host follows the job until the printer
// has printed it (or the time is over) and answers with its end state.
async function print() {
  const config = printer ?? settings.printer;
  show($("print-state"), `printing on ${config.uri}…`);
  try {
    const job = await q().printDocument({
      config, content: ticketPdf(), name: "ticket", mimeType: "application/pdf",
      options: { copies: 2 }, waitSeconds: 30,
    });
    show($("print-state"), `job ${job.jobId} ${job.state}`);
  } catch (e) {
    failed($("print-state"), e);
  }
}

// A label printer takes ZPL as it is, on its raw port.
async function label() {
  const zpl = "^XA^FO40,40^A0N,40,40^FDQuorvane label^FS^XZ";
  try {
    await q().printDocument({ config: settings.label, content: btoa(zpl) });
    show($("label-state"), `label sent (${zpl.length} bytes)`);
  } catch (e) {
    failed($("label-state"), e);
  }
}

$("zero").onclick = () => scaleAction((c, s) => c.zeroScale(s), "zeroed");
$("tare").onclick = () => scaleAction((c, s) => c.tareScale(s), "tared");
$("snapshot").onclick = snapshot;
$("find").onclick = findPrinters;
$("print").onclick = print;
$("label").onclick = label;
start();
