// Compiled by scripts/check-client with tsc --noEmit: the declarations in
// use as an application would use them. Lines marked @ts-expect-error must
// fail to compile (a wrong key, a wrong kind, a missing argument).
import { Quorvane, QuorvaneError } from "@kestrane/quorvane";
import type { CaptureImagesElement, PrinterInfo, QuorvaneErrorKind, WeightReply } from "@kestrane/quorvane";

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
  await q.printDocument({ config: { type: "IPP", uri: "10.0.0.20" }, content: "JVBERi0=", name: "ticket", mimeType: "application/pdf" });
  // @ts-expect-error: a print needs the printer's config
  await q.printDocument({ content: "JVBERi0=" });
  return [pong, origins, shown, raw, src, failed, ports, types, end].join();
}

function explain(e: unknown): string {
  if (!(e instanceof QuorvaneError)) return String(e);
  const kind: QuorvaneErrorKind = e.kind;
  switch (kind) {
    case "reply": return `the host: ${e.message} (${e.reply?.command})`;
    case "bad-request": return `refused before sending: ${e.message}`;
    case "aborted": case "timeout": return kind;
    case "host-not-found": case "host-forbidden": case "host-exited": case "host-communication":
    case "browser": case "unreachable": return `${kind}: ${e.message}`;
  }
  // @ts-expect-error: no such kind
  const other: QuorvaneErrorKind = "gone";
  return other;
}

const q = new Quorvane("ojfagbhjgohibcenglocbkeldiekkinl", { timeoutMs: 30000, strict: true });
station(q, new AbortController().signal).then(console.log, (e) => console.log(explain(e)));
