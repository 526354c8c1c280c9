// The comparison view: the original and the result at one level, zoom and position, over a
// chosen background, side by side or in one pane that switches between them. Each canvas
// is only as large as its pane and draws the part in sight of a prepared ImageBitmap, taken
// from the mip level nearest the scale it is drawn at, so that an 8192² atlas costs the
// page's thread no more than a small sprite. Texels stay square: zooms of 100 % and more
// are drawn with nearest neighbour sampling; only a view smaller than the level is smoothed.

const ZOOMS = [1 / 32, 1 / 16, 1 / 8, 1 / 4, 1 / 2, 1, 2, 3, 4, 6, 8, 12, 16, 24, 32, 48, 64];
const FIT_MARGIN = 16; // CSS pixels around a fitted image
const CHECKER = 8; // CSS pixels a square

const BACKGROUNDS = {
  light: '#e9e9e9',
  dark: '#1d1d1d',
};

const SIDES = ['original', 'result'];
const NAMES = { original: 'Original', result: 'Result' };

export function createViewer({ panes, onViewChange }) {
  // layout: 'side' (both panes) or 'one' (the first pane shows `shown`)
  const view = { level: 0, zoom: null, centerX: 0.5, centerY: 0.5, background: 'light', layout: 'side', shown: 'result' };
  let images = { original: null, result: null }; // { bitmaps, first, width, height }: levels first...
  let checker = null;

  // The pictures a pane shows.
  function sideOf(pane) {
    return view.layout === 'one' && pane === 'original' ? view.shown : pane;
  }

  // The size of the shown level, as the image's size halved level times.
  function levelSize() {
    const image = images.original ?? images.result;
    if (!image) return null;
    let { width, height } = image;
    for (let i = 0; i < view.level; i++) {
      width = Math.max(1, width >> 1);
      height = Math.max(1, height >> 1);
    }
    return { width, height };
  }

  function paneSize() {
    const canvas = panes.original.canvas;
    return { width: canvas.clientWidth, height: canvas.clientHeight };
  }

  function fitScale() {
    const size = levelSize();
    const pane = paneSize();
    if (!size || pane.width === 0) return 1;
    const scale = Math.min((pane.width - 2 * FIT_MARGIN) / size.width, (pane.height - 2 * FIT_MARGIN) / size.height);
    return scale >= 1 ? Math.floor(scale) : Math.max(scale, ZOOMS[0]);
  }

  // CSS pixels per texel of the shown level.
  function scale() {
    return view.zoom ?? fitScale();
  }

  function checkerPattern(context) {
    if (!checker) {
      const tile = new OffscreenCanvas(2 * CHECKER, 2 * CHECKER);
      const tileContext = tile.getContext('2d');
      tileContext.fillStyle = '#f2f2f2';
      tileContext.fillRect(0, 0, 2 * CHECKER, 2 * CHECKER);
      tileContext.fillStyle = '#c8c8c8';
      tileContext.fillRect(0, 0, CHECKER, CHECKER);
      tileContext.fillRect(CHECKER, CHECKER, CHECKER, CHECKER);
      checker = tile;
    }
    return context.createPattern(checker, 'repeat');
  }

  // The bitmap to draw `side` from at `texel` device pixels per texel of the shown level:
  // the kept level whose texels come nearest one device pixel without going under.
  // { bitmap, step } where step is how many levels below the shown one it is (negative:
  // above, for a level that is not kept).
  function source(side, texel) {
    const image = images[side];
    if (!image) return null;
    let wanted = view.level;
    while (texel * 2 ** (wanted + 1 - view.level) <= 1 && wanted + 1 - image.first < image.bitmaps.length) wanted += 1;
    const index = Math.max(0, wanted - image.first);
    const bitmap = image.bitmaps[Math.min(index, image.bitmaps.length - 1)];
    return bitmap ? { bitmap, step: image.first + index - view.level } : null;
  }

  function drawPane(pane) {
    const { canvas } = panes[pane];
    const ratio = window.devicePixelRatio || 1;
    const width = Math.round(canvas.clientWidth * ratio);
    const height = Math.round(canvas.clientHeight * ratio);
    if (width === 0 || height === 0) return;
    if (canvas.width !== width || canvas.height !== height) {
      canvas.width = width;
      canvas.height = height;
    }
    const context = canvas.getContext('2d');
    context.setTransform(1, 0, 0, 1, 0, 0);
    if (view.background === 'checker') {
      context.setTransform(ratio, 0, 0, ratio, 0, 0);
      context.fillStyle = checkerPattern(context);
      context.fillRect(0, 0, canvas.clientWidth, canvas.clientHeight);
      context.setTransform(1, 0, 0, 1, 0, 0);
    } else {
      context.fillStyle = BACKGROUNDS[view.background];
      context.fillRect(0, 0, width, height);
    }
    const size = levelSize();
    const texel = scale() * ratio; // device pixels per texel of the shown level
    const from = size && source(sideOf(pane), texel);
    if (!from) return;
    const { bitmap, step } = from;
    const sourceTexel = texel * 2 ** step; // device pixels per texel of the bitmap
    const left = Math.round(width / 2 - view.centerX * size.width * texel);
    const top = Math.round(height / 2 - view.centerY * size.height * texel);
    // Only the texels in sight are drawn.
    const x0 = Math.max(0, Math.floor(-left / sourceTexel));
    const y0 = Math.max(0, Math.floor(-top / sourceTexel));
    const x1 = Math.min(bitmap.width, Math.ceil((width - left) / sourceTexel));
    const y1 = Math.min(bitmap.height, Math.ceil((height - top) / sourceTexel));
    if (x1 <= x0 || y1 <= y0) return;
    context.imageSmoothingEnabled = sourceTexel < 1;
    context.imageSmoothingQuality = 'high';
    context.drawImage(bitmap, x0, y0, x1 - x0, y1 - y0,
      left + x0 * sourceTexel, top + y0 * sourceTexel, (x1 - x0) * sourceTexel, (y1 - y0) * sourceTexel);
  }

  function describe() {
    const size = levelSize();
    const levelName = view.level === 0 ? 'full size' : `mip level ${view.level}`;
    const zoomText = `${Math.round(scale() * 100)} %`;
    for (const pane of SIDES) {
      const { canvas, info, caption } = panes[pane];
      const side = sideOf(pane);
      const image = images[side];
      const ready = image !== null;
      const sizeText = size ? `${size.width} × ${size.height}` : '';
      const coarse = ready && image.first > view.level ? ` (drawn from mip level ${image.first}: the larger levels of so large an image are not kept)` : '';
      if (caption) caption.textContent = NAMES[side];
      info.textContent = ready ? sizeText + (coarse ? ' · from a smaller level' : '') : '';
      info.title = coarse.trim();
      canvas.setAttribute('aria-label', `${NAMES[side]}, ${levelName}${ready ? `, ${sizeText}, zoom ${zoomText}${coarse}` : ', not ready'}`);
    }
    onViewChange?.({ ...view, zoomText: view.zoom === null ? `Fit · ${zoomText}` : zoomText, hasImage: size !== null });
  }

  // Each change draws at once: the part in sight of a level near the scale is small.
  function draw() {
    drawNow();
  }

  function drawNow() {
    for (const pane of SIDES) drawPane(pane);
    describe();
  }

  function clampCenter() {
    view.centerX = Math.min(1, Math.max(0, view.centerX));
    view.centerY = Math.min(1, Math.max(0, view.centerY));
  }

  // Zooms to `next` CSS pixels per texel, keeping the texel under (x, y) of the pane in place.
  function zoomTo(next, x, y) {
    const size = levelSize();
    if (!size) return;
    const pane = paneSize();
    const before = scale();
    const offsetX = (x ?? pane.width / 2) - pane.width / 2;
    const offsetY = (y ?? pane.height / 2) - pane.height / 2;
    const texelX = view.centerX + offsetX / (size.width * before);
    const texelY = view.centerY + offsetY / (size.height * before);
    view.zoom = next;
    view.centerX = texelX - offsetX / (size.width * next);
    view.centerY = texelY - offsetY / (size.height * next);
    clampCenter();
    draw();
  }

  function zoomStep(direction, x, y) {
    const current = scale();
    const next = direction > 0
      ? ZOOMS.find((zoom) => zoom > current * 1.001) ?? ZOOMS.at(-1)
      : ZOOMS.findLast((zoom) => zoom < current * 0.999) ?? ZOOMS[0];
    zoomTo(next, x, y);
  }

  function panBy(dx, dy) {
    const size = levelSize();
    if (!size) return;
    const texel = scale();
    view.centerX -= dx / (size.width * texel);
    view.centerY -= dy / (size.height * texel);
    clampCenter();
    draw();
  }

  for (const pane of SIDES) {
    const { canvas } = panes[pane];
    let drag = null;
    canvas.addEventListener('pointerdown', (event) => {
      drag = { x: event.clientX, y: event.clientY };
      canvas.setPointerCapture(event.pointerId);
    });
    canvas.addEventListener('pointermove', (event) => {
      if (!drag) return;
      panBy(event.clientX - drag.x, event.clientY - drag.y);
      drag = { x: event.clientX, y: event.clientY };
    });
    const endDrag = () => { drag = null; };
    canvas.addEventListener('pointerup', endDrag);
    canvas.addEventListener('pointercancel', endDrag);
    canvas.addEventListener('wheel', (event) => {
      event.preventDefault();
      const box = canvas.getBoundingClientRect();
      zoomStep(event.deltaY < 0 ? 1 : -1, event.clientX - box.left, event.clientY - box.top);
    }, { passive: false });
    canvas.addEventListener('keydown', (event) => {
      const size = paneSize();
      const step = { ArrowLeft: [1, 0], ArrowRight: [-1, 0], ArrowUp: [0, 1], ArrowDown: [0, -1] }[event.key];
      if (step) {
        panBy((step[0] * size.width) / 8, (step[1] * size.height) / 8);
      } else if (event.key === '+' || event.key === '=') {
        zoomStep(1);
      } else if (event.key === '-') {
        zoomStep(-1);
      } else if (event.key === '0') {
        api.fit();
      } else if (event.key === '1') {
        zoomTo(1);
      } else {
        return;
      }
      event.preventDefault();
    });
  }
  new ResizeObserver(draw).observe(panes.original.canvas);

  const api = {
    // The pictures of one image: { original, result }, each { bitmaps, first, width,
    // height } (the levels from mip level `first` on) or null while it is being made. The
    // view is kept when `sameImage` (a new result of the same file), reset otherwise.
    show(next, { sameImage = false } = {}) {
      for (const side of SIDES) {
        if (images[side] && images[side] !== next[side]) {
          for (const bitmap of images[side].bitmaps) bitmap.close();
        }
      }
      images = { original: next.original ?? null, result: next.result ?? null };
      if (!sameImage) {
        view.zoom = null;
        view.centerX = 0.5;
        view.centerY = 0.5;
      }
      draw();
    },
    setLevel(level) {
      view.level = level;
      draw();
    },
    setBackground(background) {
      view.background = background;
      draw();
    },
    // 'side': both panes; 'one': one pane, showing `shown` ('original' or 'result').
    setLayout(layout, shown = view.shown) {
      view.layout = layout;
      view.shown = shown;
      draw();
    },
    zoomIn: () => zoomStep(1),
    zoomOut: () => zoomStep(-1),
    actualSize: () => zoomTo(1),
    fit() {
      view.zoom = null;
      view.centerX = 0.5;
      view.centerY = 0.5;
      draw();
    },
    draw,
    drawNow,
  };
  return api;
}
