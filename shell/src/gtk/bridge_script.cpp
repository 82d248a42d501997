#include "bridge_script.hpp"

namespace kest_shell::gtk {

// Every reply of the native side is one string: "1" and the result's JSON text, or "0" and the
// error text, so that a failed call rejects with the plain string.
const char* const BRIDGE_SCRIPT = R"JS(
(() => {
  "use strict";
  if (window.__KEST__ !== undefined) return;
  const channel = window.webkit.messageHandlers.kest;

  const invoke = async (cmd, args) => {
    let message;
    let reply;
    try {
      message = JSON.stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (error) {
      throw "the arguments of " + String(cmd) + " cannot be sent: " + String(error);
    }
    try {
      reply = await channel.postMessage(message);
    } catch (error) {
      throw String(error && error.message !== undefined ? error.message : error);
    }
    if (typeof reply !== "string" || reply.length === 0) throw "the shell gave no answer";
    if (reply[0] === "1") return JSON.parse(reply.slice(1));
    throw reply.slice(1);
  };

  // Listener id -> { event, handler }. A handler is registered before the shell hears of it,
  // so no event sent after listen() resolves can be missed.
  const listeners = new Map();
  let nextLocal = 0;
  const listen = async (event, handler) => {
    const local = "local:" + nextLocal++;
    listeners.set(local, { event, handler });
    let id;
    try {
      id = await invoke("shell:event|listen", { event });
    } finally {
      listeners.delete(local);
    }
    listeners.set(id, { event, handler });
    return () => {
      if (!listeners.delete(id)) return Promise.resolve();
      return invoke("shell:event|unlisten", { event, id });
    };
  };
  Object.defineProperty(window, "__KEST_DELIVER__", {
    value: (event, payloadText) => {
      const payload = JSON.parse(payloadText);
      for (const entry of [...listeners.values()]) {
        if (entry.event !== event) continue;
        try {
          entry.handler(payload);
        } catch (error) {
          console.error(error);
        }
      }
    },
  });

  const current = Object.freeze({
    minimize: () => invoke("shell:window|minimize"),
    toggleMaximize: () => invoke("shell:window|toggle_maximize"),
    close: () => invoke("shell:window|close"),
    startDragging: () => invoke("shell:window|start_dragging"),
    startResizeDragging: (direction) =>
      invoke("shell:window|start_resize_dragging", { direction }),
  });

  Object.defineProperty(window, "__KEST__", {
    value: Object.freeze({ invoke, listen, window: current }),
  });

  // The drag region: the elements that carry the attribute themselves (not their children, so
  // that buttons inside a title bar stay buttons). A primary-button press followed by about
  // 4 px of movement with the button held moves the window; a double click toggles maximise.
  // Waiting for the movement keeps a double click from being taken by the window manager's
  // drag. The press selects no text and starts no drag and drop of its own.
  const DRAG_THRESHOLD = 4;
  let press = null;
  const inDragRegion = (target) =>
    target instanceof Element && target.hasAttribute("data-kest-drag-region");
  document.addEventListener("mousedown", (e) => {
    press = null;
    if (e.button !== 0 || !inDragRegion(e.target)) return;
    e.preventDefault();
    if (e.detail < 2) press = { x: e.screenX, y: e.screenY };
  }, true);
  document.addEventListener("mousemove", (e) => {
    if (press === null) return;
    if ((e.buttons & 1) === 0) {
      press = null;
      return;
    }
    if (Math.abs(e.screenX - press.x) >= DRAG_THRESHOLD ||
        Math.abs(e.screenY - press.y) >= DRAG_THRESHOLD) {
      press = null;
      invoke("shell:window|start_dragging").catch(() => {});
    }
  }, true);
  document.addEventListener("mouseup", () => { press = null; }, true);
  document.addEventListener("dblclick", (e) => {
    if (e.button === 0 && inDragRegion(e.target)) {
      invoke("shell:window|internal_toggle_maximize").catch(() => {});
    }
  }, true);
})();
)JS";

}  // namespace kest_shell::gtk
