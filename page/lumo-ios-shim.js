// Injected by the shell at document start, main frame only, before the page's own scripts run.
// It tells the page that it runs inside the native shell.
(function () {
  if (window.__lumoShim) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var bridge = handlers && handlers.lumo;
  window.__lumoShim = { version: 1, native: !!bridge };
  document.addEventListener("DOMContentLoaded", function () {
    document.documentElement.classList.add("lumo-native");
  });
})();
