// Compiled by scripts/check-client with tsc --noEmit: the declarations in
// use as an application would use them. Lines marked @ts-expect-error must
// fail to compile (a wrong key, a wrong kind, a missing argument).
import { Quorvane, QuorvaneError } from "@kestrane/quorvane";
import type {
  CameraFound, CaptureImagesElement, JobReply, PrintOptions, PrintReply, PrinterConfig, PrinterInfo, PrinterStatus, QuorvaneErrorKind,
  ScaleConfig, Watch, WeightReading, WeightReply,
} from "@kestrane/quorvane";

async function station(q: Quorvane, signal: AbortSignal): Promise<string> {
  const pong: "pong" = await q.ping({ signal });
  const v = await q.version();
  const origins: string[] = v.allowed_origins;
  const w: WeightReply = await q.getWeight(
    { type: "SERIAL", portName: "/dev/ttyUSB0", baudRate: 9600, demandString: "P\r\n", assumedDecimal: 2 },
    { signal, timeoutMs: 20000 });
  const shown = w.weight === null ? w.weightError ?? "no weight" : (w.weight / 10 ** w.assumedDecimal).toFixed(w.assumedDecimal);
  // @ts-expect-error: the host reads demandString, not demand
  await q.getWeight({ type: "SERIAL", demand: "P" });
  const d = await q.getDebugData({ type: "IP", hostname: "10.0.0.5", portNo: 4001 });
  const raw: string = d.fullBuffer;
  const img = await q.captureImage({ url: "http://10.0.0.9/snap.jpg", name: "gate", authType: 2, username: "v", password: "p" });
  const src = `data:image/jpeg;base64,${img.imageData}`;
  const all: CaptureImagesElement[] = await q.captureImages({ cameras: [{ url: "http://10.0.0.9/a.jpg" }] });
  const failed = all.filter((e) => e.hasError).map((e) => e.cameraName);
  const ports: string[] = (await q.getPorts("SERIAL")).ports;
  const types = (await q.getPrinterTypes()).types ?? [];
  const found: PrinterInfo[] = [];
  const end: null = await q.getPrinters({ type: "IPP", timeout: 5 }, (p) => found.push(p), { signal });
  const cameras: CameraFound[] = [];
  await q.getCameras({ timeout: 3, username: "admin", password: "p", addresses: ["10.0.0.9"] }, (c) => cameras.push(c));
  const snapshot: string = cameras[0]?.profiles[0]?.snapshotUrl ?? "";
  // @ts-expect-error: addresses are a list
  await q.getCameras({ addresses: "10.0.0.9" });
  await q.printDocument({ config: { type: "IPP", uri: "10.0.0.20" }, content: "JVBERi0=", name: "ticket", mimeType: "application/pdf" });
  // @ts-expect-error: a print needs the printer's config
  await q.printDocument({ content: "JVBERi0=" });
  return [pong, origins, shown, raw, src, failed, ports, types, end, snapshot].join();
}

// A print desk: is the printer ready, print two copies on both sides and
// see the job done, send a label to a raw printer.
async function desk(q: Quorvane, pdf: string, zpl: string): Promise<string> {
  const office: PrinterConfig = { type: "IPP", uri: "office.local.:631/ipp/print" };
  const s: PrinterStatus = await q.getPrinterInfo(office, { timeoutMs: 10000 });
  const problems = s.stateReasons.filter((r) => r.severity === "error").map((r) => r.reason);
  const toner = (s.markers ?? []).map((m) => `${m.name} ${m.level ?? "?"}%`);
  const twoSided = s.sides.includes("two-sided-long-edge");
  const options: PrintOptions = { copies: 2, sides: twoSided ? "two-sided-long-edge" : "one-sided", media: s.mediaReady[0] };
  const job: JobReply = await q.printDocument({ config: office, content: pdf, mimeType: "application/pdf", options, waitSeconds: 60 });
  const jobId: number = job.jobId;
  const plain: PrintReply = await q.printDocument({ config: office, content: pdf });
  const either = await q.printDocument({ config: office, content: pdf, waitSeconds: Math.random() > 0.5 ? 30 : null });
  const tracked = "jobId" in either ? either.state : "sent";
  await q.cancelJob(office, jobId);
  await q.printDocument({ config: { type: "RAW", uri: "10.0.0.30", port: 9100 }, content: btoa(zpl) });
  // The computer's own label printer, by the queue name the listing gave.
  const queues: PrinterInfo[] = [];
  await q.getPrinters({ type: "DIRECT" }, (p) => queues.push(p));
  const label: PrinterConfig = { type: "DIRECT", uri: queues[0]?.uri ?? "Label" };
  const done: JobReply = await q.printDocument({ config: label, content: btoa(zpl), mimeType: "application/vnd.cups-raw", waitSeconds: 30 });
  // @ts-expect-error: sides takes the IPP keywords
  await q.printDocument({ config: office, content: pdf, options: { sides: "duplex" } });
  // @ts-expect-error: no such option
  await q.printDocument({ config: office, content: pdf, options: { tray: "main" } });
  // @ts-expect-error: a state is one of four
  const state: PrinterStatus["state"] = "jammed";
  // @ts-expect-error: cancelJob needs the job's id
  await q.cancelJob(office);
  return [done.state, s.state, s.makeAndModel, problems, toner, jobId, JSON.stringify(plain), tracked, state].join();
}

// Zero, tare and a live display of a scale with its own protocol.
async function counter(q: Quorvane, show: (text: string) => void): Promise<Watch> {
  const scale: ScaleConfig = {
    type: "SERIAL", portName: "/dev/ttyUSB0", protocol: "mt-sics", zeroString: "Z\r\n", noStartChar: true,
    fieldSeparator: " ", weightField: 2, unitField: 3, decimalPoint: true,
    statusRules: [{ field: 1, code: "D", means: "motion" }, { position: 0, mask: 7, value: 3, offset: -1, means: "decimals" }],
    zeroReplies: [{ code: "Z A", means: "ok" }, { code: "Z I", means: "moving or out of range" }],
  };
  const done: Record<string, never> = await q.zeroScale(scale, { timeoutMs: 5000 });
  await q.tareScale(scale);
  await q.clearTare(scale);
  const w: WeightReply = await q.getWeight({ ...scale, protocol: "cas" });
  const unit: string = w.unit ?? "";
  // @ts-expect-error: every rule says what it means
  await q.zeroScale({ type: "SERIAL", zeroReplies: [{ code: "Z A" }] });
  // @ts-expect-error: a rule's test is `code`, not `text`
  await q.tareScale({ type: "SERIAL", tareReplies: [{ text: "T S", means: "ok" }] });
  const controller = new AbortController();
  const watch = q.watchWeight(scale, (r: WeightReading) => {
    if (r.weight === null) show(r.weightError ?? "no weight");
    else show(`${(r.weight / 10 ** r.assumedDecimal).toFixed(r.assumedDecimal)} ${r.unit ?? unit}${r.net ? " net" : ""}${r.stable ? "" : " ~"}`);
  }, { onError: (e) => show(explain(e)), signal: controller.signal });
  // @ts-expect-error: a watch needs a function for the readings
  q.watchWeight(scale);
  show(`zeroed: ${JSON.stringify(done)}`);
  return watch;
}

function explain(e: unknown): string {
  if (!(e instanceof QuorvaneError)) return String(e);
  const kind: QuorvaneErrorKind = e.kind;
  switch (kind) {
    case "reply": return `the host: ${e.message} (${e.reply?.command})`;
    case "bad-request": return `refused before sending: ${e.message}`;
    case "aborted": case "timeout": return kind;
    case "host-outdated": return `update the host: it is ${e.hostVersion ?? "too old to tell"}, ${e.requiredVersion} is needed`;
    case "host-not-found": case "host-forbidden": case "host-blocked": case "host-exited": case "host-communication":
    case "browser": case "unreachable": return `${kind}: ${e.message}`;
  }
  // @ts-expect-error: no such kind
  const other: QuorvaneErrorKind = "gone";
  return other;
}

const q = new Quorvane("ojfagbhjgohibcenglocbkeldiekkinl", { timeoutMs: 30000, strict: true, minHostVersion: "1.3.0" });
q.hostVersion().then((v: string | null) => console.log(v ?? "too old to tell"));
station(q, new AbortController().signal).then(console.log, (e) => console.log(explain(e)));
desk(q, "JVBERi0=", "^XA^FDHello^FS^XZ").then(console.log, (e) => console.log(explain(e)));
counter(q, console.log).then((watch) => setTimeout(() => watch.stop(), 60000), (e) => console.log(explain(e)));
