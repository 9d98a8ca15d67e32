// The client against the stand-in browser (test/stand_in.js): the page's
// runtime, the extension's real service worker and a scripted host.
// Run: node --test test/quorvane.test.js
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";

import { Quorvane, QuorvaneError } from "../quorvane.js";
import { CHROME, EXTENSION_ID, PAGE_ORIGIN, makeBrowser, withRuntime } from "./stand_in.js";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A host that answers every command from `answers` (by command name) and exits.
const answering = (answers) => (message, native) => {
  native.reply({ command: message.command, responseData: answers[message.command] ?? null });
  native.exit();
};

// Expects `promise` to reject with a QuorvaneError of `kind`; returns it.
async function rejectsWith(promise, kind, message) {
  const e = await promise.then(() => assert.fail(`resolved, expected ${kind}`), (e) => e);
  assert.ok(e instanceof QuorvaneError, `not a QuorvaneError: ${e}`);
  assert.equal(e.kind, kind, `kind ${e.kind}: ${e.message}`);
  if (message !== undefined) assert.match(e.message, message);
  return e;
}

test("each call sends its command and request, and resolves to the reply's responseData", async () => {
  const camera = { url: "http://10.0.0.9/snap.jpg", name: "gate", authType: 2, username: "u", password: "p" };
  const scale = { type: "IP", hostname: "10.0.0.5", portNo: 4001, weightPosition: 1, weightLength: 7 };
  const doc = { config: { type: "IPP", uri: "10.0.0.20" }, content: "JVBERi0=", name: "ticket", mimeType: "application/pdf" };
  const printer = { type: "IPP", uri: "office.local.", port: 631, userName: "clerk" };
  const tracked = { config: printer, content: "JVBERi0=", name: "invoice", mimeType: "application/pdf", waitSeconds: 60,
                    options: { copies: 2, sides: "two-sided-long-edge", media: "iso_a4_210x297mm", mediaSource: "tray-2",
                               orientation: "landscape", colorMode: "monochrome", pageRanges: "1-3,5" } };
  const label = { config: { type: "RAW", uri: "10.0.0.30", port: 9100 }, content: "XlhBXlha" };
  const status = { state: "stopped", stateReasons: [{ reason: "media-jam", severity: "error" }], acceptingJobs: true,
                   makeAndModel: "Acme Laser 9", info: "", location: "", documentFormats: ["application/pdf"],
                   mediaReady: ["iso_a4_210x297mm"], mediaSupported: ["iso_a4_210x297mm"], sides: ["one-sided"],
                   colorModes: ["monochrome"], copies: { min: 1, max: 99 }, queuedJobs: 0,
                   markers: [{ name: "Black Toner", type: "toner", color: "black", level: null }] };
  const rows = [
    [(q) => q.ping(), "ping", undefined, "pong"],
    [(q) => q.version(), "Version", undefined, { name: "com.kestrane.quorvane", allowed_origins: [] }],
    [(q) => q.getPrinterTypes(), "GetPrinterTypes", undefined, { types: ["IPP", "RAW", "DIRECT"] }],
    [(q) => q.getPorts("SERIAL"), "GetPorts", { type: "SERIAL" }, { ports: ["/dev/ttyUSB0"] }],
    [(q) => q.getWeight(scale), "GetWeight", scale, { weight: 1234, assumedDecimal: 2 }],
    [(q) => q.getDebugData(scale), "GetDebugData", scale, { fullBuffer: "ST,GS,  12.34kg" }],
    [(q) => q.captureImage(camera), "CaptureImage", camera, { cameraName: "gate", imageData: "/9j/" }],
    [(q) => q.captureImages({ cameras: [camera] }), "CaptureImages", { cameras: [camera] }, [{ cameraName: "gate", hasError: true }]],
    [(q) => q.printDocument(doc), "PrintDocument", doc, {}],
    [(q) => q.printDocument(tracked), "PrintDocument", tracked,
      { jobId: 12, state: "completed", stateReasons: ["job-completed-successfully"] }],
    [(q) => q.printDocument(label), "PrintDocument", label, {}],
    [(q) => q.getPrinterInfo(printer), "GetPrinterInfo", { config: printer }, status],
    [(q) => q.cancelJob(printer, 12), "CancelJob", { config: printer, jobId: 12 }, {}],
    [(q) => q.zeroScale(scale), "ZeroScale", scale, {}],
    [(q) => q.tareScale(scale), "TareScale", scale, {}],
    [(q) => q.clearTare(scale), "ClearTare", scale, {}],
  ];
  for (const strict of [false, true]) {
    for (const [call, command, requestData, responseData] of rows) {
      const browser = makeBrowser(answering({ [command]: responseData }));
      const got = await withRuntime(browser.runtime, () => call(new Quorvane(EXTENSION_ID, { strict })));
      assert.deepEqual(got, responseData, command);
      const sent = requestData === undefined ? { command } : { command, requestData };
      assert.deepEqual(browser.launches.map((l) => l.message), [sent], command);
    }
  }
});

test("each way of failing reaches the caller as its kind", async () => {
  const silent = () => {};
  const errorReply = (message, native) => {
    native.reply({ command: message.command, error: "no scale answered", responseData: null });
    native.exit();
  };
  const cases = [
    ["the host's error reply", errorReply, {}, "reply", /^no scale answered$/],
    ["no manifest", silent, { registered: false }, "host-not-found",
      new RegExp(`^${CHROME.notFound} The native host com\\.kestrane\\.quorvane is not registered .*quorvane -i`)],
    // The extension's own id, and where the allowed ids are seen.
    ["the manifest does not list the extension", silent, { forbidden: true }, "host-forbidden",
      new RegExp(`^${CHROME.forbidden} The native host com\\.kestrane\\.quorvane does not allow this extension, ` +
        `id ${EXTENSION_ID} \\(chrome-extension://${EXTENSION_ID}/\\)\\. The ids it allows are the allowed_origins ` +
        `of its manifest com\\.kestrane\\.quorvane\\.json; \`quorvane-send '\\{"command":"Version"\\}'\` shows them`)],
    ["a policy blocks the host", silent, { blocked: true }, "host-blocked",
      /^Access to the native messaging host was disabled by the system administrator\. .*NativeMessagingAllowlist/],
    ["the host ends without a reply", (m, native) => native.exit(), {}, "host-exited", /has exited/],
    ["a message the browser cannot pass", (m, native) => native.fail(CHROME.communication), {},
      "host-communication", /communicating/],
    ["anything else the browser says", (m, native) => native.fail("Native host crashed"), {}, "browser",
      /^Native host crashed$/],
  ];
  for (const [name, host, options, kind, message] of cases) {
    const browser = makeBrowser(host, options);
    const e = await withRuntime(browser.runtime, () =>
      rejectsWith(new Quorvane(EXTENSION_ID).getWeight({ type: "IP", hostname: "h" }), kind, message));
    if (kind === "reply") {
      assert.deepEqual(e.reply, { command: "GetWeight", error: "no scale answered", responseData: null }, name);
    }
  }
  // The page cannot reach the extension. With a wrong id (some extension
  // accepts the page, none with that id): the id, the origin and Chrome's text.
  const browser = makeBrowser(answering({ ping: "pong" }));
  const other = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  const wrongId = new RegExp(`^no extension with the id ${other} answers ${PAGE_ORIGIN} ` +
    `\\(${CHROME.noReceiver}\\): the id is wrong, .*chrome://extensions shows the id`);
  const calls = [
    (q) => q.ping(),
    (q) => q.getPrinters({ timeout: 0 }),
    (q) => new Promise((resolve, reject) => q.watchWeight({ type: "IP" }, () => {}, { onError: reject })),
  ];
  for (const call of calls) {
    await withRuntime(browser.runtime, () => rejectsWith(call(new Quorvane(other)), "unreachable", wrongId));
  }
  await withRuntime(browser.runtime, () => rejectsWith(new Quorvane("not an id").ping(), "unreachable", /Invalid extension id/));
  // No chrome.runtime at all: no extension accepts this origin (it is not
  // installed, or does not list the origin); the message names both and the origin.
  const missing = new RegExp(`^the Quorvane extension is not reachable from this page: no extension in this ` +
    `browser accepts ${PAGE_ORIGIN}\\. Either the extension is not installed and enabled .* or ${PAGE_ORIGIN} ` +
    `is not among the web origins it allows \\(externally_connectable`);
  for (const call of calls) {
    await withRuntime(undefined, () => rejectsWith(call(new Quorvane(EXTENSION_ID)), "unreachable", missing));
  }
  assert.equal(browser.launches.length, 0);
});

test("the extension refuses what is not a request, one request per connection", async () => {
  const browser = makeBrowser(() => {}); // a search that goes on
  const answer = await new Promise((resolve) => browser.runtime.sendMessage(EXTENSION_ID, "ping", resolve));
  assert.deepEqual(answer, { error: "a request is an object with a command", kind: "bad-request" });
  const port = browser.runtime.connect(EXTENSION_ID);
  const got = [];
  port.onMessage.addListener((m) => got.push(m));
  port.postMessage({ command: "GetPrinters", requestData: { type: "IPP", timeout: 0 } });
  port.postMessage({ command: "GetPrinters" });
  await new Promise((resolve) => port.onDisconnect.addListener(resolve));
  assert.deepEqual(got, [{ error: "one request per connection, an object with a command", kind: "bad-request" }]);
  await sleep(10);
  assert.equal(browser.launches.length, 1);
  assert.equal(browser.launches[0].closed, true, "the search the page gave up is let go");
});

test("time limits: the client's, a call's own, and the search time added for getPrinters", async () => {
  let lateReply;
  const browser = makeBrowser((message, native) => { lateReply = () => native.reply({ command: message.command, responseData: "pong" }); });
  await withRuntime(browser.runtime, async () => {
    const q = new Quorvane(EXTENSION_ID, { timeoutMs: 60 });
    let t0 = Date.now();
    await rejectsWith(q.ping(), "timeout", /no answer to ping in time/);
    assert.ok(Date.now() - t0 >= 55 && Date.now() - t0 < 1000, `${Date.now() - t0} ms`);
    for (let i = 0; i < 100 && !lateReply; i++) await sleep(10); // the host may start late on a busy machine
    lateReply(); // an answer after the limit changes nothing
    await sleep(20);
    t0 = Date.now();
    await rejectsWith(q.ping({ timeoutMs: 150 }), "timeout");
    assert.ok(Date.now() - t0 >= 145 && Date.now() - t0 < 1000, `${Date.now() - t0} ms`);
  });
  // A search of 1 s under a 50 ms limit: the printer found at 300 ms
  // arrives, the limit ends the call at about 1050 ms.
  const found = [];
  const searching = makeBrowser((message, native) => {
    setTimeout(() => native.reply({ command: "GetPrinters", responseData: { name: "Office", uri: "office.local.", type: "IPP" } }), 300);
  });
  await withRuntime(searching.runtime, async () => {
    const t0 = Date.now();
    await rejectsWith(new Quorvane(EXTENSION_ID, { timeoutMs: 50 }).getPrinters({ timeout: 1 }, (p) => found.push(p.name)), "timeout");
    assert.ok(Date.now() - t0 >= 1045 && Date.now() - t0 < 3000, `${Date.now() - t0} ms`);
  });
  assert.deepEqual(found, ["Office"]);
  await sleep(20);
  assert.equal(searching.launches[0].closed, true, "the host is let go after the time-out");
});

test("a followed print has its wait added to the call's limit", async () => {
  // The host answers after 300 ms, under a 50 ms limit: a print without a
  // wait times out; with one (the key in any letter case, as the host reads
  // it) the limit is 50 ms plus the wait. A wait of 1 s on a host that
  // never answers ends at about 1050 ms.
  const job = { jobId: 3, state: "completed", stateReasons: [] };
  const config = { type: "IPP", uri: "h" };
  const cases = [
    ["no wait", {}, 300, "timeout", 45],
    ["waitSeconds 1", { waitSeconds: 1 }, 300, job, 295],
    ["WAITSECONDS 1", { WAITSECONDS: 1 }, 300, job, 295],
    ["waitSeconds 1, no answer", { waitSeconds: 1 }, null, "timeout", 1045],
    ["waitSeconds 0 adds nothing", { waitSeconds: 0 }, 300, "timeout", 45],
  ];
  for (const [name, extra, answerAt, outcome, min] of cases) {
    const browser = makeBrowser((message, native) => {
      if (answerAt !== null) setTimeout(() => native.reply({ command: "PrintDocument", responseData: job }), answerAt);
    });
    await withRuntime(browser.runtime, async () => {
      const t0 = Date.now();
      const call = new Quorvane(EXTENSION_ID, { timeoutMs: 50 }).printDocument({ config, content: "", ...extra });
      if (outcome === "timeout") await rejectsWith(call, "timeout", /no answer to PrintDocument in time/);
      else assert.deepEqual(await call, outcome, name);
      const took = Date.now() - t0;
      assert.ok(took >= min && took < 3000, `${name}: ${took} ms`);
    });
  }
});

test("an AbortSignal ends a call at once, before or while it runs", async () => {
  const browser = makeBrowser(() => {}); // never answers
  await withRuntime(browser.runtime, async () => {
    const q = new Quorvane(EXTENSION_ID);
    const before = new AbortController();
    before.abort(new Error("page left"));
    const e = await rejectsWith(q.getWeight({ type: "IP", hostname: "h" }, { signal: before.signal }), "aborted");
    assert.equal(e.cause.message, "page left");
    await sleep(10);
    assert.equal(browser.launches.length, 0, "nothing sent for an aborted signal");

    const during = new AbortController();
    const call = q.captureImage({ url: "http://10.0.0.9/snap.jpg" }, { signal: during.signal });
    setTimeout(() => during.abort(), 30);
    const t0 = Date.now();
    await rejectsWith(call, "aborted", /CaptureImage was aborted/);
    assert.ok(Date.now() - t0 < 1000);

    // A search: the connection is closed, and the extension lets the host go.
    const search = new AbortController();
    const found = [];
    const searching = q.getPrinters({ timeout: 30 }, (p) => found.push(p), { signal: search.signal });
    await sleep(30);
    search.abort();
    await rejectsWith(searching, "aborted");
    await sleep(20);
    assert.equal(browser.launches.at(-1).message.command, "GetPrinters");
    assert.equal(browser.launches.at(-1).closed, true, "the host's channel is closed");
  });
});

test("the printer stream: each printer as found, then the end or an error", async () => {
  const printers = [
    { type: "IPP", uri: "office.local.", name: "Office", port: 631, additionalInfo: ["rp=ipp/print"] },
    { type: "IPP", uri: "lab.local.", name: "Lab", port: 8631 },
  ];
  const cases = [
    ["the search ends", "end", null],
    ["the search fails after the printers", "error", "reply"],
    ["the host ends before any reply", "exit-first", "host-exited"],
  ];
  for (const [name, how, kind] of cases) {
    const browser = makeBrowser(async (message, native) => {
      if (how === "exit-first") return native.exit();
      for (const p of printers) {
        native.reply({ command: "GetPrinters", responseData: p });
        await sleep(5);
      }
      native.reply({ command: "GetPrinters", responseData: null, ...(how === "error" ? { error: "no network" } : {}) });
      native.exit();
    });
    const found = [];
    const call = withRuntime(browser.runtime, () =>
      new Quorvane(EXTENSION_ID).getPrinters({ type: "IPP", timeout: 2 }, (p) => found.push(p)));
    if (kind === null) {
      assert.equal(await call, null, name);
      assert.deepEqual(found, printers, name);
    } else {
      await rejectsWith(call, kind);
      assert.deepEqual(found, how === "error" ? printers : [], name);
    }
    assert.deepEqual(browser.launches[0]?.message, how === "exit-first" ? browser.launches[0]?.message
      : { command: "GetPrinters", requestData: { type: "IPP", timeout: 2 } }, name);
  }
});

test("a zero the scale refuses rejects with the host's reason", async () => {
  const refusal = { command: "ZeroScale", error: "scale refused to zero: moving or out of range (Z I)", responseData: null };
  const browser = makeBrowser((message, native) => {
    native.reply(refusal);
    native.exit();
  });
  const config = { type: "SERIAL", portName: "/dev/ttyUSB0", protocol: "mt-sics" };
  const e = await withRuntime(browser.runtime, () =>
    rejectsWith(new Quorvane(EXTENSION_ID, { strict: true }).zeroScale(config), "reply", /^scale refused to zero/));
  assert.deepEqual(e.reply, refusal);
  assert.deepEqual(browser.launches.map((l) => l.message), [{ command: "ZeroScale", requestData: config }]);
});

// A host that watches: sends `readings` 10 ms apart, then does `then`
// ("wait": nothing more; "error": an error reply and exit; "exit": exit).
const watching = (readings, then = "wait") => async (message, native) => {
  for (const r of readings) {
    await sleep(10);
    native.reply({ command: "WatchWeight", responseData: r });
  }
  await sleep(10);
  if (then === "error") {
    native.reply({ command: "WatchWeight", error: "the scale stopped answering", responseData: null });
    native.exit();
  } else if (then === "exit") {
    native.exit();
  }
};

test("a watch delivers each reading until stop(), which lets the host go", async () => {
  const readings = [
    { weight: 1000, assumedDecimal: 0, motionDetected: false, stable: true, unit: "kg" },
    { weight: null, assumedDecimal: 0, motionDetected: false, stable: false, weightError: "overload" },
    { weight: 2000, assumedDecimal: 0, motionDetected: true, stable: false, unit: "kg", net: true },
  ];
  const browser = makeBrowser(watching(readings));
  const config = { type: "SERIAL", portName: "/dev/ttyUSB0", protocol: "cas" };
  const got = [];
  const errors = [];
  await withRuntime(browser.runtime, async () => {
    const watch = new Quorvane(EXTENSION_ID, { strict: true }).watchWeight(config, (r) => got.push(r),
      { onError: (e) => errors.push(e) });
    for (let i = 0; i < 100 && got.length < readings.length; i++) await sleep(10);
    assert.deepEqual(got, readings);
    assert.deepEqual(browser.launches.map((l) => l.message), [{ command: "WatchWeight", requestData: config }]);
    assert.equal(browser.launches[0].closed, false, "the host runs while the page watches");
    watch.stop();
    watch.stop(); // twice is harmless
    await sleep(20);
    assert.equal(browser.launches[0].closed, true, "stop() lets the host go");
  });
  browser.launches[0].reply({ command: "WatchWeight", responseData: readings[0] }); // too late: dropped
  await sleep(20);
  assert.equal(got.length, readings.length);
  assert.deepEqual(errors, [], "stop() is not an error");

  // An AbortSignal stops it the same way.
  const aborting = makeBrowser(watching(readings.slice(0, 1)));
  await withRuntime(aborting.runtime, async () => {
    const controller = new AbortController();
    const seen = [];
    new Quorvane(EXTENSION_ID).watchWeight(config, (r) => seen.push(r), { signal: controller.signal });
    for (let i = 0; i < 100 && !seen.length; i++) await sleep(10);
    controller.abort();
    await sleep(20);
    assert.equal(aborting.launches[0].closed, true);
  });
});

test("a watch ends at the host's error, its exit, or what kept it from starting, with onError once", async () => {
  const reading = { weight: 1000, assumedDecimal: 0, motionDetected: false, stable: true };
  const config = { type: "SERIAL", portName: "/dev/ttyUSB0", protocol: "cas" };
  const cases = [
    ["the host ends it with an error", watching([reading], "error"), {}, config, "reply", /^the scale stopped answering$/, 1],
    ["the host exits after readings", watching([reading, reading], "exit"), {}, config, "host-exited", /without a reason/, 2],
    ["the host exits at once", (m, native) => native.exit(), {}, config, "host-exited", /has exited/, 0],
    ["no host registered", () => {}, { registered: false }, config, "host-not-found", /not found/, 0],
    ["a key the host does not read", watching([reading]), {}, { ...config, protocl: "cas" }, "bad-request",
      /"protocl".*did you mean "protocol"/, 0],
  ];
  for (const [name, host, options, request, kind, message, count] of cases) {
    const browser = makeBrowser(host, options);
    const got = [];
    const errors = [];
    await withRuntime(browser.runtime, async () => {
      new Quorvane(EXTENSION_ID, { strict: true }).watchWeight(request, (r) => got.push(r), { onError: (e) => errors.push(e) });
      for (let i = 0; i < 100 && !errors.length; i++) await sleep(10);
    });
    await sleep(30);
    assert.equal(errors.length, 1, name);
    assert.ok(errors[0] instanceof QuorvaneError, name);
    assert.equal(errors[0].kind, kind, `${name}: ${errors[0].message}`);
    assert.match(errors[0].message, message, name);
    assert.equal(got.length, count, name);
    if (kind === "reply") assert.equal(errors[0].reply.command, "WatchWeight", name);
    if (kind === "bad-request") assert.equal(browser.launches.length, 0, name);
    for (const l of browser.launches) assert.equal(l.closed, true, `${name}: the host is let go`);
  }
  // A page the extension cannot be reached from.
  const errors = [];
  await withRuntime(undefined, async () => {
    new Quorvane(EXTENSION_ID).watchWeight(config, () => {}, { onError: (e) => errors.push(e.kind) });
    await sleep(10);
  });
  assert.deepEqual(errors, ["unreachable"]);
});

test("strict: keys the host does not read are refused before sending; letter case is free", async () => {
  const browser = makeBrowser(answering({}));
  const strict = new Quorvane(EXTENSION_ID, { strict: true });
  const camera = { url: "http://10.0.0.9/snap.jpg", name: "gate" };
  const refused = [
    [(q) => q.getWeight({ type: "SERIAL", portName: "/dev/ttyUSB0", demand: "P\r\n" }), /"demand".*did you mean "demandString"/],
    [(q) => q.getDebugData({ type: "IP", hostname: "h", port: 4001 }), /"port".*did you mean "portNo"/],
    [(q) => q.captureImage({ ...camera, user: "admin" }), /"user".*did you mean "username"/],
    [(q) => q.captureImages({ cameras: [camera, { ...camera, pasword: "x" }] }), /cameras\[1\].*"pasword".*"password"/],
    [(q) => q.printDocument({ config: { type: "IPP", uri: "h", tls: 1 }, content: "" }), /\.config has the key "tls"/],
    [(q) => q.getPrinters({ type: "IPP", seconds: 5 }), /"seconds"/],
    [(q) => q.getWeight({ type: "IP", colour: "red" }), /it reads scaleId, type/],
    [(q) => q.zeroScale({ type: "SERIAL", protocol: "cas", zeroReplies: [{ means: "ok" }, { code: "ZI", mean: "x" }] }),
      /zeroReplies\[1\] has the key "mean".*did you mean "means"/],
    [(q) => q.tareScale({ type: "SERIAL", tareStr: "T" }), /"tareStr".*did you mean "tareString"/],
    [(q) => q.printDocument({ config: { type: "IPP", uri: "h" }, content: "", options: { copys: 2 } }),
      /request\.options has the key "copys".*did you mean "copies"/],
    [(q) => q.printDocument({ config: { type: "IPP", uri: "h" }, content: "", options: { duplex: true } }),
      /\.options has the key "duplex".*it reads copies, sides, media/],
    [(q) => q.printDocument({ config: { type: "IPP", uri: "h" }, content: "", wait: 30 }), /"wait".*did you mean "waitSeconds"/],
    [(q) => q.getPrinterInfo({ type: "IPP", uri: "h", tls: 1 }), /GetPrinterInfo request\.config has the key "tls"/],
    [(q) => q.cancelJob({ type: "IPP", url: "h" }, 3), /CancelJob request\.config has the key "url".*did you mean "uri"/],
  ];
  await withRuntime(browser.runtime, async () => {
    for (const [call, message] of refused) await rejectsWith(call(strict), "bad-request", message);
    await sleep(10);
    assert.equal(browser.launches.length, 0, "nothing refused was sent");
    // The host's own matching ignores letter case, and so does the check.
    await strict.getWeight({ Type: "IP", HOSTNAME: "h", DemandString: "P", cameras: [{ URL: "http://c/" }] });
    await strict.printDocument({ config: { type: "IPP", uri: "h", usetls: 1 }, content: "" });
    await strict.printDocument({ config: { type: "IPP", uri: "h" }, content: "", Options: { PageRanges: "2" } });
    // Every setting of the scale's protocol rules is known.
    await strict.clearTare({
      type: "SERIAL", protocol: "nci", zeroString: "Z\r", tareString: "T\r", clearTareString: "C\r",
      noStartChar: true, fieldSeparator: ",", weightField: 2, unitField: -1, decimalPoint: true,
      statusRules: [{ field: 0, code: "US", means: "motion" }, { position: 1, mask: 7, value: 2, offset: -1, means: "decimals" },
                    { position: 0, bit: 3, means: "unit", unit: "lb" }],
      tareReplies: [{ means: "ok" }], clearTareReplies: [{ means: "ok" }],
    });
    // Without strict the key goes to the host, which ignores it.
    await new Quorvane(EXTENSION_ID).getWeight({ type: "SERIAL", demand: "P" });
    assert.deepEqual(browser.launches.at(-1).message.requestData, { type: "SERIAL", demand: "P" });
    assert.equal(browser.launches.length, 5);
  });
});

test("minHostVersion: an older host, or one too old to tell, fails every call as host-outdated until updated", async () => {
  const scale = { type: "IP", hostname: "10.0.0.5", portNo: 4001 };
  // A host of `version` (null: one that predates HostVersion).
  const hostOf = (version) => (message, native) => {
    if (message.command === "HostVersion" && version === null) {
      native.reply({ command: message.command, error: "Unknown Command", responseData: null });
    } else if (message.command === "HostVersion") {
      native.reply({ command: message.command, responseData: { version } });
    } else {
      native.reply({ command: message.command, responseData: message.command === "ping" ? "pong" : { weight: 5 } });
    }
    native.exit();
  };
  const cases = [
    ["newer", "1.4.0", "1.3.0", null],
    ["the same", "1.3.0", "1.3.0", null],
    ["compared as numbers", "1.10.0", "1.9.2", null],
    ["fewer parts", "2", "1.9.9", null],
    ["older", "1.2.9", "1.3.0", /the host is version 1\.2\.9; this page needs 1\.3\.0 or later/],
    ["older by a part", "1.3", "1.3.1", /version 1\.3;/],
    ["too old to tell", null, "1.3.0", /older than 1\.3\.0,.*does not report its version/],
  ];
  for (const [name, version, required, outdated] of cases) {
    const browser = makeBrowser(hostOf(version));
    await withRuntime(browser.runtime, async () => {
      const q = new Quorvane(EXTENSION_ID, { minHostVersion: required });
      if (outdated) {
        const e = await rejectsWith(q.ping(), "host-outdated", outdated);
        assert.equal(e.hostVersion, version, name);
        assert.equal(e.requiredVersion, required, name);
        await rejectsWith(q.getWeight(scale), "host-outdated"); // asked again, still refused
        assert.deepEqual(browser.launches.map((l) => l.message.command), ["HostVersion", "HostVersion"], name);
      } else {
        assert.equal(await q.ping(), "pong", name);
        assert.deepEqual(await q.getWeight(scale), { weight: 5 }, name);
        // Asked once: later calls go straight to the host.
        assert.deepEqual(browser.launches.map((l) => l.message.command), ["HostVersion", "ping", "GetWeight"], name);
      }
      assert.equal(await q.hostVersion(), version, name);
    });
  }

  // The host is updated while the page is open: the next call goes through.
  let version = "1.2.0";
  const browser = makeBrowser((message, native) => hostOf(version)(message, native));
  await withRuntime(browser.runtime, async () => {
    const q = new Quorvane(EXTENSION_ID, { minHostVersion: "1.3.0" });
    await rejectsWith(q.ping(), "host-outdated");
    version = "1.3.0";
    assert.equal(await q.ping(), "pong");
  });

  // A watch on an outdated host never starts; what keeps the check from an
  // answer is reported as itself.
  const old = makeBrowser(hostOf("1.0.0"));
  const errors = await withRuntime(old.runtime, () => new Promise((resolve) => {
    new Quorvane(EXTENSION_ID, { minHostVersion: "1.3.0" }).watchWeight(scale, () => assert.fail("a reading"),
      { onError: (e) => resolve(e) });
  }));
  assert.equal(errors.kind, "host-outdated");
  assert.deepEqual(old.launches.map((l) => l.message.command), ["HostVersion"]);
  const blocked = makeBrowser(hostOf("9.0.0"), { blocked: true });
  await withRuntime(blocked.runtime, () =>
    rejectsWith(new Quorvane(EXTENSION_ID, { minHostVersion: "1.3.0" }).ping(), "host-blocked"));
  // Without minHostVersion nothing is asked first.
  const plain = makeBrowser(hostOf("1.0.0"));
  assert.equal(await withRuntime(plain.runtime, () => new Quorvane(EXTENSION_ID).ping()), "pong");
  assert.deepEqual(plain.launches.map((l) => l.message.command), ["ping"]);
  assert.throws(() => new Quorvane(EXTENSION_ID, { minHostVersion: "1.x" }), TypeError);
});

test("the extension from a company's server asks for its update at browser start and applies it when idle", async () => {
  // Unpacked (no update_url), or from a store: the browser's schedule, nothing asked or reloaded.
  for (const updateUrl of [undefined, "https://clients2.google.com/service/update2/crx",
    "https://edge.microsoft.com/extensionwebstorebase/v1/crx"]) {
    const store = makeBrowser(answering({}), { updateUrl });
    store.worker.onStartup.fire();
    store.worker.onUpdateAvailable.fire({ version: "1.0.1" });
    assert.deepEqual(store.updates, { checks: 0, reloads: 0 }, updateUrl);
  }

  // Idle: the update applies at once.
  const idle = makeBrowser(answering({}), { updateUrl: "https://it.example.com/quorvane/update.xml" });
  idle.worker.onStartup.fire();
  assert.equal(idle.updates.checks, 1);
  idle.worker.onUpdateAvailable.fire({ version: "1.0.1" });
  assert.equal(idle.updates.reloads, 1);

  // A watch in progress: the update waits for it to end; so does a single call.
  const reading = { weight: 1, assumedDecimal: 0, motionDetected: false, stable: true };
  const busy = makeBrowser((message, native) => {
    if (message.command === "WatchWeight") native.reply({ command: "WatchWeight", responseData: reading });
    else setTimeout(() => { native.reply({ command: message.command, responseData: "pong" }); native.exit(); }, 50);
  }, { updateUrl: "https://it.example.com/quorvane/update.xml" });
  await withRuntime(busy.runtime, async () => {
    const q = new Quorvane(EXTENSION_ID);
    let readings = 0;
    const watch = q.watchWeight({ type: "SERIAL", portName: "/dev/ttyUSB0" }, () => readings++);
    while (readings === 0) await sleep(5);
    const ping = q.ping();
    await sleep(5);
    busy.worker.onUpdateAvailable.fire({ version: "1.0.1" });
    assert.equal(busy.updates.reloads, 0);
    assert.equal(await ping, "pong");
    assert.equal(busy.updates.reloads, 0); // the watch still runs
    watch.stop();
    for (let i = 0; i < 100 && busy.updates.reloads === 0; i++) await sleep(5);
    assert.equal(busy.updates.reloads, 1);
  });
});

test("strict: two keys of one object that differ only in letter case are refused at any depth, naming both", async () => {
  const browser = makeBrowser(answering({}));
  const strict = new Quorvane(EXTENSION_ID, { strict: true });
  const camera = { url: "http://10.0.0.9/snap.jpg", name: "gate" };
  const raw = { type: "RAW", uri: "10.0.0.30" };
  const refused = [
    // The host would read both as one config, the later winning: a DIRECT
    // print, with the typo inside it never looked at.
    [(q) => q.printDocument({ config: raw, CONFIG: { type: "DIRECT", prot: 9101 }, content: "" }),
      /^the PrintDocument request has the keys "config" and "CONFIG", which the host reads as one key/],
    [(q) => q.getWeight({ type: "IP", hostname: "h", portNo: 4001, PortNo: 4002 }),
      /^the GetWeight request has the keys "portNo" and "PortNo"/],
    [(q) => q.printDocument({ config: { ...raw, URI: "10.0.0.31" }, content: "" }),
      /^the PrintDocument request\.config has the keys "uri" and "URI"/],
    [(q) => q.printDocument({ config: { type: "IPP", uri: "h" }, content: "", options: { copies: 1, COPIES: 3 } }),
      /^the PrintDocument request\.options has the keys "copies" and "COPIES"/],
    [(q) => q.captureImages({ cameras: [camera, { ...camera, Url: "http://10.0.0.8/" }] }),
      /^the CaptureImages request\.cameras\[1\] has the keys "url" and "Url"/],
    [(q) => q.zeroScale({ type: "SERIAL", protocol: "nci", statusRules: [{ position: 0, means: "ok", Means: "motion" }] }),
      /^the ZeroScale request\.statusRules\[0\] has the keys "means" and "Means"/],
    [(q) => q.cancelJob({ type: "IPP", uri: "h", useTLS: 0, usetls: 1 }, 3),
      /^the CancelJob request\.config has the keys "useTLS" and "usetls"/],
    [(q) => q.getPrinters({ type: "RAW", TYPE: "IPP" }), /^the GetPrinters request has the keys "type" and "TYPE"/],
  ];
  await withRuntime(browser.runtime, async () => {
    for (const [call, message] of refused) await rejectsWith(call(strict), "bad-request", message);
    const errors = [];
    strict.watchWeight({ type: "IP", hostname: "h", HostName: "g" }, () => {}, { onError: (e) => errors.push(e) });
    await sleep(10);
    assert.equal(errors.length, 1);
    assert.equal(errors[0].kind, "bad-request");
    assert.match(errors[0].message, /^the WatchWeight request has the keys "hostname" and "HostName"/);
    assert.equal(browser.launches.length, 0, "nothing refused was sent");
    // The same key in different objects is no conflict.
    await strict.captureImages({ cameras: [{ URL: "http://10.0.0.8/" }, { url: "http://10.0.0.9/" }] });
    // Without strict the request goes as it is.
    await new Quorvane(EXTENSION_ID).printDocument({ config: raw, CONFIG: { type: "DIRECT" }, content: "" });
    assert.deepEqual(browser.launches.at(-1).message.requestData, { config: raw, CONFIG: { type: "DIRECT" }, content: "" });
    assert.equal(browser.launches.length, 2);
  });
});

test("the package: ES module with declarations, the project's version, the files it ships", () => {
  const pkg = JSON.parse(readFileSync(new URL("../package.json", import.meta.url), "utf8"));
  assert.equal(pkg.type, "module");
  assert.equal(pkg.exports["."].types, "./quorvane.d.ts");
  assert.deepEqual(pkg.files.sort(), ["quorvane.d.ts", "quorvane.js"]);
  const cmake = readFileSync(new URL("../../../CMakeLists.txt", import.meta.url), "utf8");
  assert.equal(pkg.version, /project\(quorvane VERSION ([0-9.]+)/.exec(cmake)[1]);
  // Every kind the client can produce is in the declared union.
  const dts = readFileSync(new URL("../quorvane.d.ts", import.meta.url), "utf8");
  const declared = new Set([...dts.slice(dts.indexOf("QuorvaneErrorKind ="), dts.indexOf("/** A reply as"))
    .matchAll(/\| "([a-z-]+)"/g)].map((m) => m[1]));
  const sources = readFileSync(new URL("../quorvane.js", import.meta.url), "utf8") +
    readFileSync(new URL("../../service_worker.js", import.meta.url), "utf8");
  const used = new Set([...sources.matchAll(/(?:kind = |kind: |QuorvaneError\([^,]+, )"([a-z-]+)"/g)].map((m) => m[1]));
  for (const k of used) assert.ok(declared.has(k), `kind "${k}" is not declared`);
  assert.ok(declared.has("bad-request"));
});

test("getCameras streams each camera, then resolves to null", async () => {
  const camera = { address: "http://10.0.0.5/onvif/device_service", manufacturer: "Acme", model: "Cam 1",
    firmwareVersion: "1.0", serialNumber: "1", profiles: [{ token: "main", name: "Main", encoding: "H264",
      width: 1920, height: 1080, snapshotUrl: "http://10.0.0.5/snap.jpg" }] };
  let asked;
  const browser = makeBrowser((message, native) => {
    asked = message;
    native.reply({ command: "GetCameras", responseData: camera });
    native.reply({ command: "GetCameras", responseData: { ...camera, address: "http://10.0.0.6/onvif/device_service",
      profiles: [], error: "camera requires a username and password" } });
    native.reply({ command: "GetCameras", responseData: null });
    native.exit();
  });
  const found = [];
  await withRuntime(browser.runtime, async () => {
    const end = await new Quorvane(EXTENSION_ID, { timeoutMs: 2000 }).getCameras({ timeout: 1, username: "admin", password: "p" }, (c) => found.push(c));
    assert.equal(end, null);
  });
  assert.deepEqual(asked, { command: "GetCameras", requestData: { timeout: 1, username: "admin", password: "p" } });
  assert.deepEqual(found.map((c) => c.error ?? c.profiles[0].snapshotUrl),
    ["http://10.0.0.5/snap.jpg", "camera requires a username and password"]);
});
