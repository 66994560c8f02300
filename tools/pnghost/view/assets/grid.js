// The grid at /: one card per file, its thumbnail (which makes the server read the file),
// name, size and dimensions; a file that cannot be read shows its error instead.
"use strict";

const cards = new Map();

function describe(file) {
  return humanBytes(file.bytes) + (file.width ? " \u00b7 " + file.width + " \u00d7 " + file.height : "");
}

function showError(card, file) {
  const thumb = card.querySelector(".thumb");
  thumb.classList.remove("checker");
  thumb.replaceChildren(el("div", { class: "error" }, file.error || "cannot be read"));
  card.classList.add("broken");
}

function makeCard(file) {
  const img = el("img", { alt: file.name, loading: "lazy" });
  const card = el("a", { class: "card", href: "/view/" + file.id, "data-id": file.id },
    el("div", { class: "thumb checker" }, img),
    el("div", { class: "name" }, file.name),
    el("div", { class: "meta" }, describe(file)),
    el("div", { class: "status muted" }, ""));
  if (file.status === "error") {
    showError(card, file);
  } else {
    img.addEventListener("error", async () => {
      const latest = await getJson("/api/files/" + file.id).catch(() => file);
      showError(card, latest);
    });
    img.src = "/api/files/" + file.id + "/thumbnail";
  }
  return card;
}

function update(file) {
  const card = cards.get(file.id);
  const status = card.querySelector(".status");
  status.textContent = file.status === "reading"
    ? "reading " + Math.round((file.progress || 0) * 100) + " %"
    : (file.warnings || []).join("; ");
  status.className = "status " + (file.status === "reading" ? "muted" : "warning");
  card.querySelector(".meta").textContent = describe(file);
}

async function refresh() {
  const files = await getJson("/api/files");
  const grid = document.getElementById("grid");
  for (const file of files) {
    if (!cards.has(file.id)) {
      const card = makeCard(file);
      cards.set(file.id, card);
      grid.append(card);
    }
    update(file);
  }
  document.getElementById("summary").textContent =
    files.length + (files.length === 1 ? " file" : " files");
  // Thumbnails still to come (lazy ones load as they scroll into view).
  const reading = files.some(f => f.status === "reading");
  const unread = files.some(f => f.status === "unread");
  if (reading || unread) setTimeout(refresh, reading ? 500 : 2000);
}

refresh().catch(e => {
  document.getElementById("grid").replaceChildren(el("div", { class: "error" }, e.message));
});
