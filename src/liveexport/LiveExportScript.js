(function () {
  var post = function (m) { window.webkit.messageHandlers.lumo.postMessage(m); };
  post({ op: "liveFail", msg: "实况导出尚未就绪" });
})();
