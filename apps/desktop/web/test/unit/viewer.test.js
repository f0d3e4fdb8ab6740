import assert from "node:assert/strict";
import { test } from "node:test";
import { decodePage, pageHeightFor, pageWidthFor, ZOOM_STEPS } from "../../pages/assets/viewer.js";

test("page width from the column and the zoom", () => {
  const cases = [
    [900, 1, 860], [260, 1, 240], [100, 1, 240], [100, 0.5, 120], [2000, 1, 1100], [2000, 3, 3300], [901, 1.25, 1076],
  ];
  for (const [inner, zoom, width] of cases) assert.equal(pageWidthFor(inner, zoom), width, `${inner} at ${zoom}`);
  assert.deepEqual(ZOOM_STEPS, [0.5, 0.75, 1, 1.25, 1.5, 2, 3]);
});

test("page height keeps the aspect ratio; a zero width divides by one", () => {
  assert.equal(pageHeightFor(860, [612, 792]), 1113);
  assert.equal(pageHeightFor(860, [0, 100]), 86000);
});

test("page answers: exact length only", () => {
  const page = (w, h, extra = 0) => {
    const bytes = new Uint8Array(Math.max(0, 8 + w * h * 4 + extra));
    const view = new DataView(bytes.buffer);
    if (bytes.length >= 8) {
      view.setUint32(0, w, true);
      view.setUint32(4, h, true);
    }
    bytes.fill(200, 8);
    return bytes;
  };
  const ok = decodePage(page(3, 2));
  assert.deepEqual([ok.w, ok.h, ok.rgba.length, ok.rgba[0]], [3, 2, 24, 200]);
  assert.equal(decodePage(page(3, 2).buffer).w, 3);
  for (const [name, bytes] of [["one short", page(3, 2, -1)], ["one long", page(3, 2, 1)],
    ["no header", new Uint8Array(5)], ["zero width", page(0, 5)]]) {
    assert.throws(() => decodePage(bytes), { message: "unexpected page data" }, name);
  }
});
