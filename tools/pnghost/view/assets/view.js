// The viewer at /view/ID: the overview on a canvas at once, full-resolution tiles fetched for
// what is on screen once the overview is coarser than the screen, zoom (wheel, buttons) and
// pan (drag); the side panel shows what the module reported, and the call trace.
// window.viewer exposes the view's state and setView() for scripts and tests.
"use strict";

const fileId = Number(location.pathname.split("/")[2]);
const api = "/api/files/" + fileId;
const TILE = 512;          // tiles on a fixed grid, so each is fetched once
const MAX_TILES = 96;      // kept decoded (about 100 MiB of RGBA at most)
const MAX_FETCHES = 4;     // tile requests under way at once

// The image alone on one canvas (so that its pixels read back as the image's), the
// checkerboard under its transparent parts on another.
const canvas = document.getElementById("canvas");
const ctx = canvas.getContext("2d");
const backdrop = document.getElementById("backdrop");
const bctx = backdrop.getContext("2d");
const state = {
  file: null, overview: null, ready: false, error: null,
  scale: 1, x: 0, y: 0,            // screen px per image px; image point at the canvas's top left
  tiles: new Map(),                 // "tx,ty" -> {image, used} | {pending: true}
  fetching: 0, queue: [], tilesPending: 0, tilesLoaded: 0,
};
window.viewer = { state, setView, fit };

// ---- drawing ---------------------------------------------------------------------------

function resize() {
  const r = canvas.getBoundingClientRect();
  canvas.width = backdrop.width = Math.max(1, Math.round(r.width));
  canvas.height = backdrop.height = Math.max(1, Math.round(r.height));
  draw();
}

function clampView() {
  const f = state.file;
  if (!f) return;
  const vw = canvas.width / state.scale, vh = canvas.height / state.scale;
  // Keep some of the image on screen; centre it when it is smaller than the window.
  state.x = vw >= f.width ? (f.width - vw) / 2 : Math.min(Math.max(state.x, 0), f.width - vw);
  state.y = vh >= f.height ? (f.height - vh) / 2 : Math.min(Math.max(state.y, 0), f.height - vh);
}

function draw() {
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  bctx.clearRect(0, 0, backdrop.width, backdrop.height);
  const f = state.file;
  if (!f || !state.overview) return;
  clampView();
  const s = state.scale;
  // Whole screen pixels, so that at 1:1 each image pixel lands on one screen pixel.
  const left = Math.round(-state.x * s), top = Math.round(-state.y * s);
  state.left = left;
  state.top = top;
  bctx.fillStyle = bctx.createPattern(checker(), "repeat");
  bctx.fillRect(left, top, f.width * s, f.height * s);

  ctx.save();
  ctx.setTransform(s, 0, 0, s, left, top);
  ctx.imageSmoothingEnabled = s < 1;
  ctx.drawImage(state.overview, 0, 0, f.width, f.height);
  if (wantTiles()) {
    for (const t of visibleTiles()) {
      const entry = state.tiles.get(t.key);
      if (entry && entry.image) {
        entry.used = performance.now();
        ctx.drawImage(entry.image, t.x, t.y, t.w, t.h);
      } else if (!entry) {
        requestTile(t);
      }
    }
  }
  ctx.restore();
  document.getElementById("zoom-level").textContent = (s * 100).toFixed(s < 0.1 ? 1 : 0) + " %";
  state.tilesPending = state.queue.length + state.fetching;
}

let checkerCanvas = null;
function checker() {
  if (!checkerCanvas) {
    checkerCanvas = document.createElement("canvas");
    checkerCanvas.width = checkerCanvas.height = 16;
    const c = checkerCanvas.getContext("2d");
    c.fillStyle = "#bbb"; c.fillRect(0, 0, 16, 16);
    c.fillStyle = "#888"; c.fillRect(0, 0, 8, 8); c.fillRect(8, 8, 8, 8);
  }
  return checkerCanvas;
}

// Full resolution is needed once the overview has fewer pixels than the screen shows.
function wantTiles() {
  const f = state.file, o = state.overview;
  return f && o && (o.naturalWidth < f.width) && state.scale > o.naturalWidth / f.width;
}

function visibleTiles() {
  const f = state.file, s = state.scale;
  const x0 = Math.max(0, Math.floor(state.x / TILE)), y0 = Math.max(0, Math.floor(state.y / TILE));
  const x1 = Math.min(Math.ceil(f.width / TILE), Math.ceil((state.x + canvas.width / s) / TILE));
  const y1 = Math.min(Math.ceil(f.height / TILE), Math.ceil((state.y + canvas.height / s) / TILE));
  const out = [];
  for (let ty = y0; ty < y1; ty++) {
    for (let tx = x0; tx < x1; tx++) {
      const x = tx * TILE, y = ty * TILE;
      out.push({ key: tx + "," + ty, x, y, w: Math.min(TILE, f.width - x), h: Math.min(TILE, f.height - y) });
    }
  }
  return out;
}

// ---- tiles -----------------------------------------------------------------------------

function requestTile(t) {
  state.tiles.set(t.key, { pending: true });
  state.queue.push(t);
  pump();
}

function pump() {
  while (state.fetching < MAX_FETCHES && state.queue.length) {
    const t = state.queue.shift();
    // Tiles that scrolled out of view while queued are not fetched.
    if (!visibleTiles().some(v => v.key === t.key)) { state.tiles.delete(t.key); continue; }
    state.fetching++;
    const img = new Image();
    img.onload = () => { state.tiles.set(t.key, { image: img, used: performance.now() }); done(); };
    img.onerror = () => { state.tiles.set(t.key, { failed: true }); done(); };
    img.src = api + "/tile?x=" + t.x + "&y=" + t.y + "&w=" + t.w + "&h=" + t.h;
  }
  state.tilesPending = state.queue.length + state.fetching;
}

function done() {
  state.fetching--;
  state.tilesLoaded++;
  evict();
  draw();
  pump();
}

function evict() {
  const held = [...state.tiles.entries()].filter(([, e]) => e.image);
  if (held.length <= MAX_TILES) return;
  held.sort((a, b) => a[1].used - b[1].used);
  for (const [key] of held.slice(0, held.length - MAX_TILES)) state.tiles.delete(key);
}

// ---- zoom and pan ----------------------------------------------------------------------

function setView(scale, x, y) {
  state.scale = Math.min(Math.max(scale, 1 / 1024), 64);
  if (x !== undefined) { state.x = x; state.y = y; }
  draw();
}

function fit() {
  const f = state.file;
  if (!f) return;
  // A small image is enlarged by a whole factor, so its pixels stay square and sharp.
  const scale = Math.min(canvas.width / f.width, canvas.height / f.height);
  setView(scale >= 1 ? Math.min(Math.floor(scale), 16) : scale, 0, 0);
}

function zoomAt(factor, sx, sy) {
  const ix = state.x + sx / state.scale, iy = state.y + sy / state.scale;
  const scale = Math.min(Math.max(state.scale * factor, 1 / 1024), 64);
  setView(scale, ix - sx / scale, iy - sy / scale);
}

canvas.addEventListener("wheel", e => {
  e.preventDefault();
  const r = canvas.getBoundingClientRect();
  zoomAt(e.deltaY < 0 ? 1.25 : 0.8, e.clientX - r.left, e.clientY - r.top);
}, { passive: false });

let drag = null;
canvas.addEventListener("pointerdown", e => {
  drag = { px: e.clientX, py: e.clientY, x: state.x, y: state.y };
  canvas.setPointerCapture(e.pointerId);
  document.getElementById("stage").classList.add("dragging");
});
canvas.addEventListener("pointermove", e => {
  if (!drag) return;
  state.x = drag.x - (e.clientX - drag.px) / state.scale;
  state.y = drag.y - (e.clientY - drag.py) / state.scale;
  draw();
});
canvas.addEventListener("pointerup", () => {
  drag = null;
  document.getElementById("stage").classList.remove("dragging");
});

document.getElementById("zoom-in").onclick = () => zoomAt(1.5, canvas.width / 2, canvas.height / 2);
document.getElementById("zoom-out").onclick = () => zoomAt(1 / 1.5, canvas.width / 2, canvas.height / 2);
document.getElementById("zoom-fit").onclick = fit;
document.getElementById("zoom-one").onclick = () => zoomAt(1 / state.scale, canvas.width / 2, canvas.height / 2);
window.addEventListener("resize", resize);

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
  resize();
  // The overview request makes the server read the file; meanwhile its progress is polled.
  let loaded = false;
  const overview = new Image();
  const overviewDone = new Promise(resolve => {
    overview.onload = () => resolve(true);
    overview.onerror = () => resolve(false);
  });
  overview.src = api + "/overview";
  (async function poll() {
    while (!loaded) {
      const e = await getJson(api).catch(() => null);
      if (e && e.status === "reading") showProgress(e);
      await new Promise(r => setTimeout(r, 250));
    }
  })();
  const ok = await overviewDone;
  loaded = true;
  document.getElementById("progress").hidden = true;
  entry = await getJson(api);
  state.file = entry;
  const info = await getJson(api + "/info").catch(() => null);
  renderDetails(entry, info);
  if (!ok) return fail(entry.error || "the image cannot be shown");
  state.overview = overview;
  fit();
  state.ready = true;
}

start().catch(e => fail(e.message));
