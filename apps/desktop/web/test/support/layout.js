// Measures, inside a page, what a person would find cut off or pushed past the window.

// Elements that stick out of the window or of the box that clips them, leaving out what is
// meant to give way: text shortened with an ellipsis and content of a sideways scroller.
export function cutOff() {
  const clipper = (node) => {
    for (let a = node.parentElement; a; a = a.parentElement) {
      const style = getComputedStyle(a);
      if (style.overflowX !== "visible") return { node: a, scrolls: style.overflowX === "auto" || style.overflowX === "scroll" };
    }
    return null;
  };
  const shortened = (node, until) => {
    for (let a = node; a; a = a.parentElement) {
      if (getComputedStyle(a).textOverflow === "ellipsis") return true;
      if (a === until) break;
    }
    return false;
  };
  const found = [];
  for (const node of document.querySelectorAll("body *")) {
    const box = node.getBoundingClientRect();
    if (box.width === 0 || getComputedStyle(node).visibility === "hidden") continue;
    const clip = clipper(node);
    const limit = clip && clip.node !== document.body && clip.node !== document.documentElement
      ? clip.node.getBoundingClientRect().right : window.innerWidth;
    if (box.right <= limit + 0.5) continue;
    if (clip?.scrolls || shortened(node, clip?.node)) continue;
    found.push(`${node.tagName.toLowerCase()}.${node.className} ends at ${Math.round(box.right)} past ${Math.round(limit)}`);
  }
  return { pageWidth: document.documentElement.scrollWidth, windowWidth: window.innerWidth, cut: found.slice(0, 5) };
}
