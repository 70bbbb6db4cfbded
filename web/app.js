// The labeller's page: paints strokes on the session's pictures, sends each to the server when
// it ends, and shows the picture, the scribbles and the model's overlay as tiles of the zoom in
// use, so that a picture of any size stays fluid.
"use strict";

const TILE = 256;
// Tiles kept decoded at most, the picture's, scribbles' and overlays' together: about 200 MB.
const MOST_TILES = 800;
const canvas = document.getElementById("canvas");
const context = canvas.getContext("2d");
const $ = (id) => document.getElementById(id);

const page = {
  state: null,            // the session as /api/state gives it
  image: 0,               // the picture in view
  label: 1,               // the label the brush paints
  tool: "brush",
  radius: 6,              // of the brush, in pixels of the picture
  overlay: "classes",
  opacity: 0.5,
  scale: 1,               // screen pixels per picture pixel
  x: 0, y: 0,             // the screen position of the picture's origin
  stroke: null,           // the stroke being painted: its points in picture pixels
  pan: null,              // the drag that pans: where it started
  spaceHeld: false,
  regions: [],            // the regions to label next, in picture pixels
  hover: null,            // where the pointer is over the canvas, for the brush's outline
  shownVersion: 0,        // the version whose overlay is drawn, once all its tiles came
  timing: null,           // the latest stroke: when it ended, for the status line
  measured: [],           // end of stroke to overlay in view, in milliseconds
};

// Tiles, by layer, picture, level, column and row: the image of the latest version that
// arrived, and the version asked for.
const tiles = new Map();

function picture() { return page.state.images[page.image]; }

// The token came in the address; the server has made it a cookie, and the address need not
// show it any more.
if (location.search.includes("token=")) {
  history.replaceState(null, "", "/");
}

async function api(path, body) {
  const options = body === undefined ? {} : {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
  };
  const response = await fetch(path, options);
  const text = await response.text();
  if (!response.ok) {
    throw new Error(text.trim() || response.statusText);
  }
  return JSON.parse(text);
}

function say(text) { $("message").textContent = text; }

function status(text) { $("status").textContent = text; }

// --- The view ------------------------------------------------------------------------------

function resize() {
  const ratio = window.devicePixelRatio || 1;
  const box = canvas.getBoundingClientRect();
  canvas.width = Math.round(box.width * ratio);
  canvas.height = Math.round(box.height * ratio);
  context.setTransform(ratio, 0, 0, ratio, 0, 0);
  draw();
}

function viewSize() {
  const box = canvas.getBoundingClientRect();
  return { width: box.width, height: box.height };
}

function fit() {
  const { width, height } = viewSize();
  const image = picture();
  page.scale = Math.min(width / image.width, height / image.height) * 0.96;
  page.x = (width - image.width * page.scale) / 2;
  page.y = (height - image.height * page.scale) / 2;
  draw();
}

function zoomAt(factor, sx, sy) {
  const scale = Math.min(Math.max(page.scale * factor, 1 / 512), 64);
  page.x = sx - (sx - page.x) * (scale / page.scale);
  page.y = sy - (sy - page.y) * (scale / page.scale);
  page.scale = scale;
  draw();
}

function toPicture(sx, sy) {
  return [Math.floor((sx - page.x) / page.scale), Math.floor((sy - page.y) / page.scale)];
}

// The level whose pixels are about the size of the screen's: the picture at full size when
// zoomed in, and halved for every halving of the zoom. Overlays take the nearest level, the
// picture the finer one.
function levelFor(rounding) {
  const wanted = rounding(Math.log2(1 / page.scale));
  return Math.min(Math.max(wanted, 0), picture().levels - 1);
}

// How many pixels of the picture a pixel of a level is, across and down: each level is the one
// above halved and rounded up, as the server makes them, so a little less than 2^level.
function levelRatio(level) {
  const image = picture();
  let width = image.width;
  let height = image.height;
  for (let i = 0; i < level; i++) {
    width = Math.ceil(width / 2);
    height = Math.ceil(height / 2);
  }
  return { x: image.width / width, y: image.height / height, width, height };
}

// The tiles of a level that are in view.
function visibleTiles(level) {
  const { width, height } = viewSize();
  const ratio = levelRatio(level);
  const [left, top] = toPicture(0, 0);
  const [right, bottom] = toPicture(width, height);
  const columns = Math.ceil(ratio.width / TILE);
  const rows = Math.ceil(ratio.height / TILE);
  const across = TILE * ratio.x;
  const down = TILE * ratio.y;
  const list = [];
  for (let row = Math.max(0, Math.floor(top / down)); row <= Math.min(rows - 1, Math.floor(bottom / down)); row++) {
    for (let column = Math.max(0, Math.floor(left / across)); column <= Math.min(columns - 1, Math.floor(right / across)); column++) {
      list.push({ column, row, ratio });
    }
  }
  return list;
}

function tileUrl(layer, level, column, row, version) {
  let url = `/api/images/${page.image}/tiles/${layer}/${level}/${column}/${row}.png?v=${version}&r=${page.state.run}`;
  if (layer === "probability") {
    url += `&label=${page.label}`;
  }
  return url;
}

// The tile of `layer`, asked for at `version` unless that is asked already; what is drawn
// meanwhile is the latest version that came.
function tile(layer, level, column, row, version) {
  const key = `${layer}:${page.image}:${level}:${column}:${row}` + (layer === "probability" ? `:${page.label}` : "");
  let entry = tiles.get(key);
  if (entry) {
    // The most recently drawn tiles last, so that the first are those to forget.
    tiles.delete(key);
  } else {
    entry = { image: null, version: -1, asked: -1 };
  }
  tiles.set(key, entry);
  for (const [old] of tiles) {
    if (tiles.size <= MOST_TILES) {
      break;
    }
    tiles.delete(old);
  }
  if (entry.asked !== version) {
    entry.asked = version;
    const image = new Image();
    image.onload = () => {
      if (version >= entry.version) {
        entry.image = image;
        entry.version = version;
      }
      draw();
    };
    image.src = tileUrl(layer, level, column, row, version);
  }
  return entry;
}

function drawLayer(layer, level, version, alpha) {
  const list = visibleTiles(level);
  let complete = true;
  context.globalAlpha = alpha;
  for (const { column, row, ratio } of list) {
    const entry = tile(layer, level, column, row, version);
    if (entry.version !== version) {
      complete = false;
    }
    if (entry.image) {
      const x = page.x + column * TILE * ratio.x * page.scale;
      const y = page.y + row * TILE * ratio.y * page.scale;
      context.drawImage(entry.image, x, y, entry.image.width * ratio.x * page.scale,
        entry.image.height * ratio.y * page.scale);
    }
  }
  context.globalAlpha = 1;
  return complete;
}

let drawing = false;
function draw() {
  if (drawing || !page.state) {
    return;
  }
  drawing = true;
  requestAnimationFrame(() => {
    drawing = false;
    render();
  });
}

function render() {
  const { width, height } = viewSize();
  context.clearRect(0, 0, width, height);
  const image = picture();
  context.imageSmoothingEnabled = page.scale < 1;
  // The coarsest level first, so that nothing is blank while the finer tiles come.
  drawLayer("picture", image.levels - 1, 0, 1);
  const level = levelFor(Math.floor);
  if (level !== image.levels - 1) {
    drawLayer("picture", level, 0, 1);
  }
  context.imageSmoothingEnabled = false;
  const version = page.state.version;
  if (page.overlay !== "none" && page.state.trained) {
    const complete = drawLayer(page.overlay, levelFor(Math.round), version, page.opacity);
    if (complete && page.shownVersion !== version) {
      page.shownVersion = version;
      overlayShown(version);
    }
  }
  drawLayer("scribbles", level, version, 1);
  if (page.stroke) {
    drawStroke(page.stroke);
  }
  if (page.hover && !page.pan) {
    // The brush's reach around the pointer.
    context.save();
    context.strokeStyle = page.tool === "eraser" ? "#ffffff" : labelColour(page.label);
    context.lineWidth = 1.5;
    context.beginPath();
    context.arc(page.hover[0], page.hover[1], Math.max((page.radius + 0.5) * page.scale, 2), 0, 2 * Math.PI);
    context.stroke();
    context.restore();
  }
  canvas.dataset.version = String(page.shownVersion);
  placeRegions();
}

function labelColour(number) {
  const found = page.state.labels.find((label) => label.label === number);
  return found ? found.colour : "#ffffff";
}

function drawStroke(stroke) {
  context.save();
  context.lineCap = "round";
  context.lineJoin = "round";
  context.strokeStyle = stroke.erase ? "rgba(255,255,255,0.7)" : labelColour(stroke.label);
  context.fillStyle = context.strokeStyle;
  context.lineWidth = (2 * stroke.radius + 1) * page.scale;
  context.beginPath();
  stroke.points.forEach(([x, y], i) => {
    const sx = page.x + (x + 0.5) * page.scale;
    const sy = page.y + (y + 0.5) * page.scale;
    if (i === 0) {
      context.moveTo(sx, sy);
      context.lineTo(sx + 0.01, sy);
    } else {
      context.lineTo(sx, sy);
    }
  });
  context.stroke();
  context.restore();
}

// --- Strokes -------------------------------------------------------------------------------

function startStroke(event) {
  const [x, y] = toPicture(event.offsetX, event.offsetY);
  const image = picture();
  if (x < 0 || y < 0 || x >= image.width || y >= image.height) {
    return;
  }
  page.stroke = { image: page.image, radius: page.radius, points: [[x, y]] };
  if (page.tool === "eraser") {
    page.stroke.erase = true;
  } else {
    page.stroke.label = page.label;
  }
  draw();
}

function extendStroke(event) {
  const image = picture();
  let [x, y] = toPicture(event.offsetX, event.offsetY);
  x = Math.min(Math.max(x, 0), image.width - 1);
  y = Math.min(Math.max(y, 0), image.height - 1);
  const points = page.stroke.points;
  const [lx, ly] = points[points.length - 1];
  if ((x !== lx || y !== ly) && points.length < page.state.limits.points) {
    points.push([x, y]);
    draw();
  }
}

async function endStroke() {
  const stroke = page.stroke;
  page.stroke = null;
  if (!stroke) {
    return;
  }
  const ended = performance.now();
  try {
    const answer = await api("/api/strokes", stroke);
    page.timing = { ended, trained: performance.now() - ended, version: answer.version };
    await refresh();
  } catch (error) {
    say(error.message);
  }
  draw();
}

function overlayShown(version) {
  if (page.timing && page.timing.version <= version) {
    const total = performance.now() - page.timing.ended;
    page.measured.push(total);
    status(`stroke trained in ${Math.round(page.timing.trained)} ms, overlay in view after ${Math.round(total)} ms`);
    page.timing = null;
  }
}

// --- Pointer, wheel and keys ---------------------------------------------------------------

canvas.addEventListener("pointerdown", (event) => {
  canvas.focus();
  canvas.setPointerCapture(event.pointerId);
  if (event.button === 1 || event.button === 2 || page.spaceHeld) {
    page.pan = { sx: event.clientX, sy: event.clientY, x: page.x, y: page.y };
    canvas.style.cursor = "grabbing";
  } else if (event.button === 0) {
    startStroke(event);
  }
});
canvas.addEventListener("pointerleave", () => { page.hover = null; draw(); });
canvas.addEventListener("pointermove", (event) => {
  page.hover = [event.offsetX, event.offsetY];
  if (!page.pan && !page.stroke) {
    draw();
  }
  if (page.pan) {
    page.x = page.pan.x + event.clientX - page.pan.sx;
    page.y = page.pan.y + event.clientY - page.pan.sy;
    draw();
  } else if (page.stroke) {
    const events = event.getCoalescedEvents ? event.getCoalescedEvents() : [event];
    for (const each of events.length ? events : [event]) {
      extendStroke(each);
    }
  }
});
const release = () => {
  if (page.pan) {
    page.pan = null;
    canvas.style.cursor = "";
  } else {
    endStroke();
  }
};
canvas.addEventListener("pointerup", release);
canvas.addEventListener("pointercancel", release);
canvas.addEventListener("contextmenu", (event) => event.preventDefault());
canvas.addEventListener("wheel", (event) => {
  event.preventDefault();
  zoomAt(Math.exp(-event.deltaY * 0.0015), event.offsetX, event.offsetY);
}, { passive: false });

document.addEventListener("keydown", (event) => {
  if (event.target instanceof HTMLInputElement || event.target instanceof HTMLSelectElement) {
    return;
  }
  const { width, height } = viewSize();
  const step = 80;
  if ((event.ctrlKey || event.metaKey) && event.key === "z") {
    undo();
  } else if (event.key >= "1" && event.key <= "9") {
    const label = page.state.labels[Number(event.key) - 1];
    if (label) {
      selectLabel(label.label);
    }
  } else if (event.key === "b") {
    setTool("brush");
  } else if (event.key === "e") {
    setTool("eraser");
  } else if (event.key === "[" || event.key === "]") {
    setRadius(page.radius + (event.key === "]" ? 1 : -1) * Math.max(1, Math.round(page.radius / 5)));
  } else if (event.key === "+" || event.key === "=") {
    zoomAt(1.25, width / 2, height / 2);
  } else if (event.key === "-") {
    zoomAt(0.8, width / 2, height / 2);
  } else if (event.key === "0") {
    fit();
  } else if (event.key.startsWith("Arrow")) {
    page.x += event.key === "ArrowLeft" ? step : event.key === "ArrowRight" ? -step : 0;
    page.y += event.key === "ArrowUp" ? step : event.key === "ArrowDown" ? -step : 0;
    draw();
  } else if (event.key === "o") {
    $("overlay").value = page.overlay = page.overlay === "none" ? "classes" : "none";
    draw();
  } else if (event.key === "n") {
    suggest();
  } else if (event.key === " ") {
    page.spaceHeld = true;
    canvas.style.cursor = "grab";
  } else {
    return;
  }
  event.preventDefault();
});
document.addEventListener("keyup", (event) => {
  if (event.key === " ") {
    page.spaceHeld = false;
    canvas.style.cursor = "";
  }
});
window.addEventListener("resize", resize);

// --- The panel -----------------------------------------------------------------------------

function setTool(tool) {
  page.tool = tool;
  document.querySelector(`input[name=tool][value=${tool}]`).checked = true;
}

function setRadius(radius) {
  page.radius = Math.min(Math.max(radius, 1), page.state ? page.state.limits.radius : 500);
  $("size").value = String(Math.min(page.radius, Number($("size").max)));
  $("sizeValue").textContent = String(page.radius);
}

function selectLabel(number) {
  page.label = number;
  setTool("brush");
  for (const item of $("labels").children) {
    item.className = item.dataset.label === String(number) ? "selected" : "";
  }
  if (page.overlay === "probability") {
    draw();
  }
}

function renderLabels() {
  const list = $("labels");
  list.replaceChildren();
  page.state.labels.forEach((label, i) => {
    const item = document.createElement("li");
    item.dataset.label = String(label.label);
    item.className = label.label === page.label ? "selected" : "";
    const key = document.createElement("span");
    key.className = "key";
    key.textContent = i < 9 ? String(i + 1) : "";
    const colour = document.createElement("input");
    colour.type = "color";
    colour.value = label.colour;
    colour.title = "Recolour";
    colour.addEventListener("change", () => change(label.label, { colour: colour.value }));
    const name = document.createElement("input");
    name.type = "text";
    name.value = label.name;
    name.maxLength = 64;
    name.title = "Rename";
    name.addEventListener("change", () => {
      if (name.value.trim() === "") {
        name.value = label.name;
      } else {
        change(label.label, { name: name.value });
      }
    });
    item.append(key, colour, name);
    item.addEventListener("click", (event) => {
      if (event.target === item || event.target === key) {
        selectLabel(label.label);
      }
    });
    name.addEventListener("focus", () => selectLabel(label.label));
    list.append(item);
  });
}

async function change(label, body) {
  try {
    await api(`/api/labels/${label}`, body);
    say("");
  } catch (error) {
    say(error.message);
  }
  await refresh();
}

function renderThumbnails() {
  const nav = $("thumbnails");
  if (nav.childElementCount !== page.state.images.length) {
    nav.replaceChildren();
    page.state.images.forEach((image, i) => {
      const button = document.createElement("button");
      const thumbnail = document.createElement("img");
      thumbnail.alt = image.name;
      thumbnail.src = `/api/images/${i}/tiles/picture/${image.levels - 1}/0/0.png?v=0&r=${page.state.run}`;
      const caption = document.createElement("div");
      button.append(thumbnail, caption);
      button.addEventListener("click", () => showImage(i));
      nav.append(button);
    });
  }
  [...nav.children].forEach((button, i) => {
    const image = page.state.images[i];
    button.className = i === page.image ? "current" : "";
    button.lastChild.textContent = `${image.name} · ${image.strokes} strokes`;
  });
}

function showImage(i) {
  page.image = i;
  page.regions = [];
  $("suggestions").replaceChildren();
  renderThumbnails();
  fit();
}

async function undo() {
  try {
    await api("/api/undo", { image: page.image });
    say("");
  } catch (error) {
    say(error.message);
  }
  await refresh();
}

async function suggest() {
  try {
    const answer = await api(`/api/images/${page.image}/suggestions`);
    page.regions = answer.regions;
    const list = $("suggestions");
    list.replaceChildren();
    for (const region of answer.regions) {
      const item = document.createElement("li");
      item.textContent = `${region.x}, ${region.y}: ${Math.round(region.uncertainty * 100)}% unsure`;
      item.addEventListener("click", () => {
        const { width, height } = viewSize();
        page.scale = Math.min(width, height) / (3 * region.width);
        page.x = width / 2 - (region.x + region.width / 2) * page.scale;
        page.y = height / 2 - (region.y + region.height / 2) * page.scale;
        draw();
      });
      list.append(item);
    }
    if (!answer.regions.length) {
      say("Nothing to suggest: paint two labels first.");
    }
    draw();
  } catch (error) {
    say(error.message);
  }
}

function placeRegions() {
  const layer = $("regions");
  layer.replaceChildren();
  for (const region of page.regions) {
    const box = document.createElement("div");
    box.className = "region";
    box.style.left = `${page.x + region.x * page.scale}px`;
    box.style.top = `${page.y + region.y * page.scale}px`;
    box.style.width = `${region.width * page.scale}px`;
    box.style.height = `${region.height * page.scale}px`;
    layer.append(box);
  }
}

$("size").addEventListener("input", () => setRadius(Number($("size").value)));
document.querySelectorAll("input[name=tool]").forEach((input) =>
  input.addEventListener("change", () => setTool(input.value)));
$("undo").addEventListener("click", undo);
$("fit").addEventListener("click", fit);
$("overlay").addEventListener("change", () => { page.overlay = $("overlay").value; draw(); });
$("opacity").addEventListener("input", () => { page.opacity = Number($("opacity").value) / 100; draw(); });
$("next").addEventListener("click", suggest);
$("addLabel").addEventListener("click", async () => {
  try {
    const name = $("newName").value.trim();
    const answer = await api("/api/labels", name ? { name } : {});
    $("newName").value = "";
    page.label = answer.label;
    say("");
  } catch (error) {
    say(error.message);
  }
  await refresh();
});
$("save").addEventListener("click", async () => {
  try {
    const answer = await api("/api/save", {});
    say("");
    status(`saved ${answer.model}`);
  } catch (error) {
    say(error.message);
  }
});
$("classify").addEventListener("click", async () => {
  status("classifying every picture…");
  try {
    const answer = await api("/api/classify-all", {});
    say("");
    status(`classified ${answer.images} pictures into ${answer.directory}`);
  } catch (error) {
    say(error.message);
  }
});

// --- The session ---------------------------------------------------------------------------

// Asks for the session's state, and shows what changed: every page of the session sees every
// stroke, in one order.
let shownLabels = "";
async function refresh() {
  const state = await api("/api/state");
  const first = page.state === null;
  const changed = first || state.version !== page.state.version;
  page.state = state;
  if (!state.labels.some((label) => label.label === page.label) && state.labels.length) {
    page.label = state.labels[0].label;
  }
  const labelsChanged = first || JSON.stringify(state.labels) !== shownLabels;
  if (labelsChanged && !$("labels").contains(document.activeElement)) {
    shownLabels = JSON.stringify(state.labels);
    renderLabels();
  }
  if (changed) {
    renderThumbnails();
    $("command").textContent = state.command;
  }
  if (first) {
    setRadius(page.radius);
    resize();
    fit();
    status(`${state.images.length} pictures in ${state.session}`);
  }
  document.body.dataset.version = String(state.version);
  draw();
}

refresh().catch((error) => say(error.message));
setInterval(() => { if (!page.stroke) refresh().catch(() => status("the server does not answer")); }, 1500);
