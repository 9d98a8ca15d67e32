// Types of quorvane.js: the calls, what each request holds and what each
// reply holds. Integers are JSON numbers; a setting left out (or null) takes
// the host's default. Keys are matched by the host without regard to letter
// case; keys it does not read are ignored (or refused, with `strict`, as
// are two keys of one object that differ only in letter case).

/** Who failed, on a rejected call. */
export type QuorvaneErrorKind =
  /** The host answered with an error text; `reply` holds the whole reply. */
  | "reply"
  /** No host manifest is registered for this browser (`quorvane -i`). */
  | "host-not-found"
  /** The host's manifest does not list this extension's origin. */
  | "host-forbidden"
  /** A browser policy blocks the host (NativeMessagingBlocklist without it in NativeMessagingAllowlist). */
  | "host-blocked"
  /** The host is older than the client's `minHostVersion`; `hostVersion` and `requiredVersion` say which. */
  | "host-outdated"
  /** The host ended before it answered. */
  | "host-exited"
  /** The browser could not exchange messages with the host (e.g. a message over its size limit). */
  | "host-communication"
  /** Anything else the browser reported. */
  | "browser"
  /** The extension is not installed, or does not list this page's origin. */
  | "unreachable"
  /** No answer within the call's time limit. */
  | "timeout"
  /** The caller's AbortSignal ended the call; `cause` is the signal's reason. */
  | "aborted"
  /** Refused before it reached the host: a key the host does not read, or two keys of one object that differ only in letter case (strict), or not a request at all (the extension). */
  | "bad-request";

/** A reply as the host sends it. */
export interface HostReply<T = unknown> {
  command: string;
  error?: string;
  responseData: T | null;
}

export class QuorvaneError extends Error {
  constructor(message: string, kind: QuorvaneErrorKind, reply?: HostReply, options?: { cause?: unknown });
  readonly name: "QuorvaneError";
  readonly kind: QuorvaneErrorKind;
  /** The whole reply, for kind "reply". */
  readonly reply?: HostReply;
  /** For kind "host-outdated": the host's version, or null when it is too old to report one. */
  readonly hostVersion?: string | null;
  /** For kind "host-outdated": the client's `minHostVersion`. */
  readonly requiredVersion?: string;
}

export interface QuorvaneOptions {
  /** The limit for each call, in milliseconds (default 90000). */
  timeoutMs?: number;
  /** Refuse request keys the host does not read, and two keys of one object that differ only in letter case (kind "bad-request"), instead of sending them. */
  strict?: boolean;
  /**
   * The oldest host this page works with, a dotted version ("1.3.0"). The
   * host is asked for its version before the first call; an older one, or
   * one too old to report it, fails every call with kind "host-outdated"
   * (checked again on the next call, so an update is noticed without a reload).
   */
  minHostVersion?: string | null;
}

export interface CallOptions {
  /** Ends the call at once with kind "aborted" (the host's work is not undone). */
  signal?: AbortSignal;
  /** This call's limit, in milliseconds, instead of the client's. */
  timeoutMs?: number;
}

/** 0 none, 1 Basic, 2 Digest. */
export type AuthType = 0 | 1 | 2 | number;

/** One IP camera. */
export interface Camera {
  /** The snapshot address, http:// or https://. */
  url: string;
  /** Copied into the reply as cameraName. */
  name?: string;
  authType?: AuthType;
  /** Required whenever authType is not 0. */
  username?: string;
  password?: string;
  /** Seconds for the whole exchange; 0 or less: no limit. */
  timeout?: number;
}

export type ScaleType = "SERIAL" | "IP";

/** A preset of reading rules for a scale's own protocol; settings given alongside win over it. */
export type ScaleProtocol = "mt-sics" | "toledo-8217" | "toledo-continuous" | "nci" | "cas";

/**
 * One rule that looks at a place in a packet: `field` (with a field
 * separator; negative counts from the end) or the whole packet, and in it
 * `position` (negative counts from the end). It tests `code` (the text
 * there), `bit` (that bit of the byte there is set), or `mask` and `value`
 * (the byte there, masked, equals the value); without a test it matches
 * whenever the place exists.
 */
export interface StatusRule {
  field?: number | null;
  position?: number | null;
  code?: string | null;
  bit?: number | null;
  mask?: number | null;
  value?: number | null;
  /**
   * In statusRules: "motion", "net", "negative", "unit" (with `unit`),
   * "decimals" (the masked byte plus `offset`), or any other text, which
   * names a state without a weight ("busy", "overload", ...). In the replies
   * of zero, tare and clear tare: "ok", or what a refusal means.
   */
  means: string;
  unit?: string | null;
  offset?: number | null;
}

/** The complete settings of one scale (GetWeight, GetDebugData, ZeroScale, TareScale, ClearTare, WatchWeight; CaptureImages reads only `cameras`). */
export interface ScaleConfig {
  scaleId?: string;
  type: ScaleType | (string & {});
  /** SERIAL: the device path, e.g. /dev/ttyUSB0 or /dev/cu.usbserial-1. */
  portName?: string;
  baudRate?: number | null;
  parity?: number | null;
  dataBits?: number | null;
  stopBits?: number | null;
  clearBuffer?: number | null;
  bufferSize?: number | null;
  /** Milliseconds for the whole reading. */
  processTimeout?: number | null;
  individualReadTimeOut?: number | null;
  openPortString?: string | null;
  closePortString?: string | null;
  demandString?: string | null;
  packetStartChar?: number | null;
  packetEndChar?: number | null;
  weightPosition?: number | null;
  weightLength?: number | null;
  motionChar?: string | null;
  tolerance?: number | null;
  assumedDecimal?: number | null;
  /** IP: the scale's address. */
  hostname?: string | null;
  grossModeString?: string;
  /** IP: the scale's TCP port. */
  portNo?: number | null;
  cameras?: Camera[];
  /** Reading rules of a known protocol, as defaults for the settings below and above. */
  protocol?: ScaleProtocol | (string & {}) | null;
  /** What ZeroScale sends to the scale. */
  zeroString?: string | null;
  /** What TareScale sends to the scale. */
  tareString?: string | null;
  /** What ClearTare sends to the scale. */
  clearTareString?: string | null;
  /** Packets have no start character: each begins after the end of the one before. */
  noStartChar?: boolean | null;
  /** Splits a packet into fields (weightField, unitField, and a rule's `field`). */
  fieldSeparator?: string | null;
  /** The field that holds the weight. */
  weightField?: number | null;
  /** The field that holds the unit. */
  unitField?: number | null;
  /** The weight text carries its decimal point, which gives the decimals. */
  decimalPoint?: boolean | null;
  /** How a packet tells motion, net, sign, unit, decimals or a state without a weight. */
  statusRules?: StatusRule[];
  /** How the scale's answer to zeroString tells success ("ok") or why it refused. */
  zeroReplies?: StatusRule[];
  tareReplies?: StatusRule[];
  clearTareReplies?: StatusRule[];
}

/** CaptureImages: a scale configuration of which only the cameras are used. */
export type CaptureImagesRequest = Partial<ScaleConfig> & { cameras: Camera[] };

/** GetWeight: a weight, or none and why. */
export interface WeightReply {
  /** The weight in units of 10^-assumedDecimal; null when there is none (see weightError). */
  weight: number | null;
  assumedDecimal: number;
  motionDetected: boolean;
  toleranceFailed: boolean;
  grossModeViolation: boolean;
  weightError: string | null;
  /** The unit the scale reported (with a protocol), e.g. "kg". */
  unit?: string;
  /** Present, and true, when the weight is net. */
  net?: true;
}

/** One reading of a watch, sent when the reading changes (at most ten a second). */
export interface WeightReading {
  /** The weight in units of 10^-assumedDecimal; null when this reading failed (see weightError). */
  weight: number | null;
  assumedDecimal: number;
  motionDetected: boolean;
  stable: boolean;
  /** The unit, when the scale reports it, e.g. "kg". */
  unit?: string;
  /** Present, and true, when the weight is net. */
  net?: true;
  /** Why this reading has no weight; the watch goes on. */
  weightError?: string;
}

export interface WatchOptions {
  /**
   * Runs once when the watch ends without stop(): kind "reply" when the host
   * ended it (the scale was lost, the settings are wrong), "host-exited"
   * when the host ended without a reason, or what kept it from starting.
   */
  onError?: (error: QuorvaneError) => void;
  /** Aborting it stops the watch, as stop() does. */
  signal?: AbortSignal;
}

/** A running watch. */
export interface Watch {
  /** Ends the watch: the connection is closed and the host lets the scale go. No callback runs after it. */
  stop(): void;
}

/** The reply of a successful zero, tare or clear tare: an empty object. */
export type ScaleActionReply = Record<string, never>;

/** GetDebugData: what the scale sent and how it was read. */
export interface DebugReply {
  fullBuffer: string;
  packet: string | null;
  weightString: string | null;
  weightError: string | null;
}

export interface PortsReply {
  ports: string[];
}

export interface PrinterTypesReply {
  types?: string[];
}

/** The host's identity, as in its manifest. */
export interface VersionReply {
  name: string;
  description: string;
  path: string;
  type: string;
  allowed_origins: string[];
}

/** CaptureImage: one JPEG snapshot, base64. */
export interface ImageReply {
  cameraName: string;
  imageData: string;
}

/** One element of the CaptureImages reply; no imageData when the camera failed. */
export interface CaptureImagesElement {
  cameraName: string;
  imageData?: string;
  hasError: boolean;
}

/**
 * "IPP": network printers by IPP; "RAW": label and receipt printers taking bytes on TCP port 9100;
 * "DIRECT": the computer's own printers (the queues of its print service, CUPS), by queue name.
 */
export type PrinterType = "IPP" | "RAW" | "DIRECT";

export interface PrinterSearch {
  type?: PrinterType | (string & {});
  /** Seconds to search (default 60). DIRECT lists the queues at once and ends; 0 or less leaves out the network printers the service finds. */
  timeout?: number | null;
}

/** One printer found. */
export interface PrinterInfo {
  type: string;
  /** IPP, RAW: the host name, ending in a dot. DIRECT: the queue's name ("Label", an instance "Label/wide"), what to print to. */
  uri: string;
  /** IPP, RAW: the instance name. DIRECT: the queue's description (printer-info), else its name. */
  name: string;
  port?: number;
  /**
   * IPP, RAW: the TXT strings. DIRECT: "printer-make-and-model=…", "printer-location=…",
   * "device-uri=…" (any password as ***) when known, and "printer-is-default=true" or "=false".
   */
  additionalInfo?: string[];
}

/** GetCameras: which ONVIF cameras to look for. */
export interface CameraSearch {
  /** Seconds to listen for answers (default 10). */
  timeout?: number | null;
  /** Used for every camera found; never logged or sent back. */
  username?: string;
  password?: string;
  /** Cameras asked directly, without discovery: device service addresses or hosts. */
  addresses?: string[];
}

/** One media profile of a camera. */
export interface CameraProfile {
  token: string;
  name: string;
  /** Of its video: "H264", "JPEG", ... */
  encoding: string;
  width: number;
  height: number;
  /** Works as `url` of captureImage unchanged; "" when the camera gave none. */
  snapshotUrl: string;
}

/** One ONVIF camera found. */
export interface CameraFound {
  /** Its device service. */
  address: string;
  manufacturer: string;
  model: string;
  firmwareVersion: string;
  serialNumber: string;
  profiles: CameraProfile[];
  /** Why it could not be asked ("camera requires a username and password", ...); then no profiles. */
  error?: string;
}

/** How to reach a printer. */
export interface PrinterConfig {
  type: PrinterType | (string & {});
  /**
   * IPP: host, host:port (with a path), or a whole http(s):// address. RAW: host, host:port, [v6]:port, or
   * socket://host:port. DIRECT: the queue's name as GetPrinters gives it.
   */
  uri: string;
  name?: string | null;
  port?: number | null;
  userName?: string | null;
  password?: string | null;
  /** Above 0: https for an address without a scheme. */
  useTLS?: number | null;
}

/** How an IPP printer (or a queue of the computer's) is to print one job; each is checked for form before anything is sent. */
export interface PrintOptions {
  /** 1 to 9999. */
  copies?: number | null;
  sides?: "one-sided" | "two-sided-long-edge" | "two-sided-short-edge" | null;
  /** A PWG self-describing paper name, e.g. "iso_a4_210x297mm", "na_letter_8.5x11in". */
  media?: string | null;
  /** A tray keyword, e.g. "main", "tray-1", "manual", "by-pass-tray". */
  mediaSource?: string | null;
  orientation?: "portrait" | "landscape" | "reverse-landscape" | "reverse-portrait" | null;
  colorMode?:
    | "auto" | "auto-monochrome" | "bi-level" | "color" | "highlight" | "monochrome" | "process-bi-level"
    | "process-monochrome" | null;
  /** Pages and ranges, ascending and not overlapping: "1-3,5". */
  pageRanges?: string | null;
}

export interface PrintRequest {
  config: PrinterConfig;
  /** The document, base64 (for RAW: the bytes the printer takes, e.g. ZPL or ESC/POS). */
  content: string;
  name?: string;
  /** DIRECT: "application/vnd.cups-raw" sends ZPL or ESC/POS unchanged; absent or "application/octet-stream" lets the service tell. */
  mimeType?: string;
  /** IPP and DIRECT. */
  options?: PrintOptions | null;
  /**
   * IPP and DIRECT, 1 to 3600: follow the job until it is completed (the reply
   * says so) or aborted or canceled (rejected with kind "reply"), for at
   * most this many seconds after the printer took it. Added to the call's
   * time limit.
   */
  waitSeconds?: number | null;
}

/** The reply of a successful print without waitSeconds: an empty object. */
export type PrintReply = Record<string, never>;

/** The reply of a print followed to its end (waitSeconds). */
export interface JobReply {
  jobId: number;
  /** Always "completed": an aborted or canceled job, or one not done in time, rejects. */
  state: "completed" | (string & {});
  /** The printer's job-state-reasons without "none", e.g. ["job-completed-successfully"]. */
  stateReasons: string[];
}

/** One printer-state-reason, its suffix as the severity. */
export interface PrinterStateReason {
  /** e.g. "media-empty", "media-jam", "toner-low". */
  reason: string;
  severity: "report" | "warning" | "error";
}

/** One supply (toner, ink, waste tank, ...). */
export interface PrinterMarker {
  name: string;
  /** e.g. "toner", "ink", "wasteToner". */
  type: string;
  color: string;
  /** Percent; null when the printer cannot tell. */
  level: number | null;
}

/** GetPrinterInfo: how an IPP printer (or a queue of the computer's) is. What it does not report is "", [] or null. */
export interface PrinterStatus {
  /** "unknown" when not reported. */
  state: "idle" | "processing" | "stopped" | "unknown";
  stateReasons: PrinterStateReason[];
  /** Left out when the printer gives none. */
  stateMessage?: string;
  acceptingJobs: boolean | null;
  makeAndModel: string;
  info: string;
  location: string;
  documentFormats: string[];
  /** The paper loaded (PWG names). */
  mediaReady: string[];
  mediaSupported: string[];
  sides: string[];
  colorModes: string[];
  copies: { min: number; max: number } | null;
  queuedJobs: number | null;
  /** Left out when the printer reports no supplies. */
  markers?: PrinterMarker[];
}

export class Quorvane {
  constructor(extensionId: string, options?: QuorvaneOptions);
  readonly extensionId: string;
  timeoutMs: number;
  strict: boolean;
  readonly minHostVersion: string | null;

  ping(options?: CallOptions): Promise<"pong">;
  version(options?: CallOptions): Promise<VersionReply>;
  /** The host program's version ("1.3.0"); null from a host too old to report it. */
  hostVersion(options?: CallOptions): Promise<string | null>;
  getPrinterTypes(options?: CallOptions): Promise<PrinterTypesReply>;
  getPorts(type: "SERIAL" | (string & {}), options?: CallOptions): Promise<PortsReply>;
  getWeight(config: ScaleConfig, options?: CallOptions): Promise<WeightReply>;
  getDebugData(config: ScaleConfig, options?: CallOptions): Promise<DebugReply>;
  /** Sets the scale to zero (zeroString, or the protocol's); rejects with kind "reply" when the scale refuses. */
  zeroScale(config: ScaleConfig, options?: CallOptions): Promise<ScaleActionReply>;
  /** Takes the load on the scale as tare (tareString, or the protocol's). */
  tareScale(config: ScaleConfig, options?: CallOptions): Promise<ScaleActionReply>;
  /** Clears the tare (clearTareString, or the protocol's). */
  clearTare(config: ScaleConfig, options?: CallOptions): Promise<ScaleActionReply>;
  /** Live readings: `onReading` runs for each one until stop(), the signal, or a failure (`onError`). No time limit applies. */
  watchWeight(config: ScaleConfig, onReading: (reading: WeightReading) => void, options?: WatchOptions): Watch;
  captureImage(camera: Camera, options?: CallOptions): Promise<ImageReply>;
  captureImages(config: CaptureImagesRequest, options?: CallOptions): Promise<CaptureImagesElement[]>;
  /** With waitSeconds, resolves once the job is completed; the wait is added to the call's limit. */
  printDocument(doc: PrintRequest & { waitSeconds: number }, options?: CallOptions): Promise<JobReply>;
  printDocument(doc: PrintRequest & { waitSeconds?: null }, options?: CallOptions): Promise<PrintReply>;
  printDocument(doc: PrintRequest, options?: CallOptions): Promise<PrintReply | JobReply>;
  /** An IPP printer's (or a DIRECT queue's) state, reasons, model, paper and abilities (one Get-Printer-Attributes). */
  getPrinterInfo(config: PrinterConfig, options?: CallOptions): Promise<PrinterStatus>;
  /** Cancels a job the printer holds (the jobId of a tracked print); resolves to {}. */
  cancelJob(config: PrinterConfig, jobId: number, options?: CallOptions): Promise<PrintReply>;
  /** Streams: `onPrinter` runs for each printer as it is found; resolves to null when the search time is over. */
  getPrinters(search?: PrinterSearch, onPrinter?: (printer: PrinterInfo) => void, options?: CallOptions): Promise<null>;
  /** Streams: `onCamera` runs for each ONVIF camera as it has been asked; resolves to null when the search is over. */
  getCameras(search?: CameraSearch, onCamera?: (camera: CameraFound) => void, options?: CallOptions): Promise<null>;
}
