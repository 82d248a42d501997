// Runs as a module: it only works when the shell serves scripts with a JavaScript MIME type.
for (const strip of document.querySelectorAll(".strip")) {
  strip.addEventListener("mousedown", (e) => {
    if (e.button === 0) window.__KEST__.window.startResizeDragging(strip.dataset.direction);
  });
}
document.getElementById("status").textContent = "ready";
