// Delete buttons of the version page. The first click only arms a button,
// so a stray click deletes nothing; the second sends the DELETE.
(function () {
  "use strict";
  var buttons = Array.prototype.slice.call(document.querySelectorAll(".cache-delete"));
  var armed = null;

  function disarm(button) {
    button.textContent = button.getAttribute("data-label");
    if (armed === button) armed = null;
  }

  function showError(button, message) {
    var box = button.closest("[data-cache-url]");
    var line = box ? box.querySelector(".cache-delete-error") : null;
    if (line) {
      line.textContent = "Delete failed: " + message;
      line.classList.remove("hidden");
    }
    button.disabled = false;
    disarm(button);
  }

  function send(button) {
    var box = button.closest("[data-cache-url]");
    if (!box) return;
    var url = box.getAttribute("data-cache-url");
    var filename = button.getAttribute("data-filename");
    if (filename) url += "?filename=" + encodeURIComponent(filename);
    button.disabled = true;
    button.textContent = "Deleting\u2026";
    fetch(url, { method: "DELETE", headers: { Accept: "application/json" } })
      .then(function (resp) {
        if (resp.ok) {
          window.location.reload();
          return;
        }
        return resp.text().then(function (body) {
          var message = "HTTP " + resp.status;
          try {
            var parsed = JSON.parse(body);
            if (parsed && typeof parsed.message === "string" && parsed.message) message = parsed.message;
          } catch (e) {}
          showError(button, message);
        });
      })
      .catch(function (err) {
        showError(button, err && err.message ? err.message : String(err));
      });
  }

  buttons.forEach(function (button) {
    button.addEventListener("click", function () {
      if (armed !== button) {
        buttons.forEach(disarm);
        armed = button;
        button.textContent = "Click again to delete";
        return;
      }
      armed = null;
      send(button);
    });
  });
})();
