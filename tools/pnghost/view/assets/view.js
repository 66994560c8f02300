// The viewer at /view/ID: OpenSeadragon (built in, /static/openseadragon.js) on the file's
// IIIF service, its tiles PNG so that they hold the image's own pixels (the pyramid's levels
// when zoomed out); a checkerboard under the image's transparent parts; a small image
// enlarged by a whole factor and drawn without smoothing when enlarged. The side panel shows
// what the module reported, and the call trace. window.viewer exposes the state, the
// OpenSeadragon viewer (osd) and show() for scripts and tests.
"use strict";

const fileId = Number(location.pathname.split("/")[2]);
const api = "/api/files/" + fileId;
const iiif = "/iiif/3/" + fileId;

const state = { file: null, ready: false, error: null };
window.viewer = { state, osd: null, show, fit, idle, imageZoom };

// ---- the image view --------------------------------------------------------------------

// Screen pixels per image pixel, as drawn now.
function imageZoom() {
  const v = window.viewer.osd.viewport;
  return v.viewportToImageZoom(v.getZoom(true));
}

// The view at `scale` screen pixels per image pixel, centred on image point (x, y), at once.
function show(scale, x, y) {
  const v = window.viewer.osd.viewport;
  v.zoomTo(v.imageToViewportZoom(scale), null, true);
  v.panTo(v.imageToViewportCoordinates(x, y), true);
  v.applyConstraints(true);
}

// The whole image; a small one enlarged by a whole factor (at most 16), so that its pixels
// stay square and equal.
function fit() {
  const osd = window.viewer.osd, f = state.file;
  const box = osd.container.getBoundingClientRect();
  let scale = Math.min(box.width / f.width, box.height / f.height);
  if (scale >= 1) scale = Math.min(Math.floor(scale), 16);
  show(scale, f.width / 2, f.height / 2);
}

// Every tile of the view drawn, nothing moving.
function idle() {
  const osd = window.viewer.osd;
  const item = osd && osd.world.getItemAt(0);
  const v = osd && osd.viewport;
  return Boolean(item && item.getFullyLoaded() && !osd.world.needsDraw() &&
                 v.getZoom(true) === v.getZoom(false) && v.getCenter(true).equals(v.getCenter(false)));
}

function placeBackdrop() {
  const osd = window.viewer.osd, item = osd.world.getItemAt(0);
  const box = document.getElementById("backdrop");
  if (!item) return;
  const r = osd.viewport.viewportToViewerElementRectangle(item.getBounds(true));
  box.hidden = false;
  box.style.left = r.x + "px";
  box.style.top = r.y + "px";
  box.style.width = r.width + "px";
  box.style.height = r.height + "px";
}

function showZoom() {
  const s = imageZoom();
  document.getElementById("zoom-level").textContent = (s * 100).toFixed(s < 0.1 ? 1 : 0) + " %";
  // Enlarged pixels stay sharp; a reduced view is smoothed.
  const smooth = s < 1;
  if (smooth !== showZoom.smooth) {
    showZoom.smooth = smooth;
    window.viewer.osd.drawer.setImageSmoothingEnabled(smooth);
  }
}

function openViewer(info) {
  const osd = OpenSeadragon({
    element: document.getElementById("osd"),
    prefixUrl: "/static/",  // the button images, built in as well
    tileSources: Object.assign({}, info, { tileFormat: "png" }),
    drawer: "canvas",  // its canvas reads back as the image (tests), and draws unsmoothed
    showNavigator: true,
    navigatorPosition: "BOTTOM_RIGHT",
    showRotationControl: false,
    maxZoomPixelRatio: 64,
    minZoomImageRatio: 0.1,
    visibilityRatio: 0.2,
    imageSmoothingEnabled: false,
    crossOriginPolicy: false,
    gestureSettingsMouse: { clickToZoom: false },
  });
  window.viewer.osd = osd;
  // The canvas drawer makes each tile of a source without overlap a pixel larger than it is
  // against seams, which resamples every tile: at 1:1 no pixel would be the image's own.
  // Drawn at its size, a tile meets the next one exactly on whole screen pixels.
  osd.drawer.minimumOverlapRequired = () => false;
  showZoom.smooth = false;
  osd.addHandler("open", () => {
    fit();
    osd.viewport.goHome = immediately => {  // home is the whole-factor fit too
      const f = state.file;
      const box = osd.container.getBoundingClientRect();
      let scale = Math.min(box.width / f.width, box.height / f.height);
      if (scale >= 1) scale = Math.min(Math.floor(scale), 16);
      osd.viewport.zoomTo(osd.viewport.imageToViewportZoom(scale), null, immediately);
      osd.viewport.panTo(osd.viewport.imageToViewportCoordinates(f.width / 2, f.height / 2),
                         immediately);
    };
    state.ready = true;
  });
  osd.addHandler("open-failed", e => fail("the image view could not open: " + (e.message || "")));
  osd.addHandler("update-viewport", () => { placeBackdrop(); showZoom(); });
  osd.addHandler("canvas-press", () => document.getElementById("stage").classList.add("dragging"));
  osd.addHandler("canvas-release", () => document.getElementById("stage").classList.remove("dragging"));
}

document.getElementById("zoom-fit").onclick = () => window.viewer.osd && window.viewer.osd.viewport.goHome();
document.getElementById("zoom-one").onclick = () => {
  const v = window.viewer.osd && window.viewer.osd.viewport;
  if (v) v.zoomTo(v.imageToViewportZoom(1));
};

// ---- the side panel --------------------------------------------------------------------

function rows(pairs) {
  return el("table", {}, ...pairs.filter(p => p[1] !== undefined && p[1] !== null)
    .map(([k, v]) => el("tr", {}, el("th", {}, k), el("td", {}, v))));
}

function section(title, ...content) {
  return [el("h2", {}, title), ...content];
}

// Each field as the module's calls tell it apart; what they do not tell apart is one run,
// labelled for what it holds.
function textChunk(t) {
  const parts = [el("div", {}, el("b", {}, t.keyword), " ", el("span", { class: "muted" }, t.kind))];
  const field = (label, value) => {
    parts.push(el("div", { class: "value" }, el("span", { class: "muted" }, label + ": "), value));
  };
  if (t.latin1 !== undefined) {
    field("Latin-1", t.latin1);  // text, or the language tag of an otherwise empty iTXt
  } else {
    field("language", t.language || "(none)");
    if (t.translated_keyword_and_text !== undefined) {
      field("translated keyword and text, not told apart", t.translated_keyword_and_text);
    } else {
      field("translated keyword", t.translated_keyword || "(none)");
      field("text", t.text);
    }
  }
  if (t.keyword_unterminated) parts.push(el("div", { class: "warning" }, "keyword without its end"));
  return el("div", { class: "text-chunk" }, ...parts);
}

function swatches(entry) {
  const box = el("div", { class: "swatches" });
  (entry.palette || []).forEach((p, i) => {
    const a = p.alpha === undefined ? 255 : p.alpha;
    const [r, g, b] = [1, 3, 5].map(k => parseInt(p.rgb.substr(k, 2), 16));
    const swatch = el("div", { class: "swatch checker", title: "#" + i + " " + p.rgb + (a < 255 ? " alpha " + a : "") },
      el("span", { style: "background: rgba(" + r + "," + g + "," + b + "," + (a / 255) + ")" }));
    box.append(swatch);
  });
  return box;
}

function renderDetails(entry, info) {
  const tab = document.getElementById("tab-details");
  const parts = [];
  const h = info && info.host;
  if (h) {
    parts.push(...section("Header", rows([
      ["size", h.width + " \u00d7 " + h.height],
      ["colour type", h.colour_type + " (" + h.colour_type_name + ")"],
      ["bit depth", h.bit_depth],
      ["interlace", h.interlace + " (" + h.interlace_name + ")"],
      ["file", humanBytes(entry.bytes)],
    ])));
  }
  const s = info && info.section;
  if (s && s.bitmap_header) {
    const b = s.bitmap_header;
    parts.push(...section("Bitmap header", rows([
      ["kind", b.kind + " (" + b.kind_name + ")"], ["size", b.width + " \u00d7 " + b.height],
      ["bits per pixel", b.bits_per_pixel], ["resolution", b.resolution_x + " \u00d7 " + b.resolution_y],
      ["flags", b.flags + " (" + b.flags_name + ")"],
      ["transparent colour", "0x" + b.transparent_color.toString(16).padStart(6, "0")],
      ["transparent grey", b.transparent_gray],
    ])));
  }
  if (s && s.properties.length) {
    parts.push(...section("Properties", rows(s.properties.map(p => [p.name + " (" + p.id + ")", p.value]))));
  }
  if (entry.palette && entry.palette.length) {
    parts.push(...section("Palette (" + entry.palette.length + " entries, " +
      (s ? s.transparency_entries : 0) + " with transparency)", swatches(entry)));
  }
  if (s) {
    parts.push(...section("Text chunks (" + s.texts.length + ")",
      ...(s.texts.length ? s.texts.map(textChunk) : [el("div", { class: "muted" }, "none")])));
    const x = s.xmp || {};
    const props = x.properties || [];
    parts.push(...section("XMP properties (" + props.length + ")",
      props.length ? rows(props.map(p => [p.name, p.value])) : el("div", { class: "muted" },
        x.mode === "import" ? "none" : "not imported (--xmp " + x.mode + ")")));
  }
  const problems = [];
  if (info) {
    for (const e of (s ? s.errors : [])) problems.push(el("div", { class: "error" }, "OutError(" + e.code + ") during " + e.phase));
    for (const e of (info.rows ? info.rows.errors : [])) problems.push(el("div", { class: "error" }, "OutError(" + e.code + ") while reading, after " + e.after_rows + " rows"));
    for (const l of info.limits || []) problems.push(el("div", { class: "error" }, "limit: " + l));
    for (const f of info.host_failures || []) problems.push(el("div", { class: "error" }, "host: " + f));
    for (const n of info.notes || []) problems.push(el("div", { class: "warning" }, "note: " + n));
  }
  if (entry.error) problems.push(el("div", { class: "error" }, entry.error));
  for (const w of entry.warnings || []) problems.push(el("div", { class: "warning" }, w));
  parts.push(...section("Errors and warnings", ...(problems.length ? problems : [el("div", { class: "muted" }, "none")])));
  if (info && info.rows) {
    parts.push(...section("Rows", rows([
      ["delivered", info.rows.delivered + " of " + info.rows.height + " in " + info.rows.reads + " reads"],
      ["complete", info.rows.complete ? "yes" : "no"],
      ["rows per read (viewer)", entry.rows_per_read], ["saved positions", entry.positions],
    ])));
  }
  tab.replaceChildren(...parts);
}

for (const button of document.querySelectorAll(".tabs button")) {
  button.onclick = () => {
    for (const b of document.querySelectorAll(".tabs button")) b.classList.toggle("active", b === button);
    for (const t of document.querySelectorAll(".tab")) t.hidden = t.id !== "tab-" + button.dataset.tab;
    if (button.dataset.tab === "trace") loadTrace();
  };
}

let traceLoaded = false;
async function loadTrace() {
  if (traceLoaded) return;
  traceLoaded = true;
  const response = await fetch(api + "/trace");
  const text = await response.text();
  document.getElementById("trace").textContent = response.ok ? text : (JSON.parse(text).error || text);
}

// ---- start -----------------------------------------------------------------------------

function showProgress(entry) {
  const box = document.getElementById("progress");
  box.hidden = false;
  const p = entry.progress || 0;
  document.getElementById("progress-bar").style.width = (p * 100).toFixed(1) + "%";
  document.getElementById("progress-text").textContent = "reading " + (p * 100).toFixed(0) + " %";
}

function fail(message) {
  state.error = message;
  const box = document.getElementById("stage-error");
  box.hidden = false;
  box.textContent = message;
  document.getElementById("progress").hidden = true;
}

async function start() {
  let entry = await getJson(api);
  state.file = entry;
  document.getElementById("title").textContent = entry.name + " \u2014 " + entry.width + " \u00d7 " + entry.height;
  document.title = entry.name + " \u2014 pnghost view";
  document.getElementById("iiif-link").href = iiif + "/info.json";
  // The first IIIF request makes the server read the file; meanwhile its progress is polled.
  let loaded = false;
  const described = getJson(iiif + "/info.json").then(info => info, () => null);
  (async function poll() {
    while (!loaded) {
      const e = await getJson(api).catch(() => null);
      if (e && e.status === "reading" && !loaded) showProgress(e);
      await new Promise(r => setTimeout(r, 250));
    }
  })();
  const info = await described;
  loaded = true;
  document.getElementById("progress").hidden = true;
  entry = await getJson(api);
  state.file = entry;
  const report = await getJson(api + "/info").catch(() => null);
  renderDetails(entry, report);
  if (!info) return fail(entry.error || "the image cannot be shown");
  openViewer(info);
}

start().catch(e => fail(e.message));
