// The package list's sort drop-down: a new key starts again at the first
// page and keeps the ecosystem filter and any other parameter.
(function () {
  var select = document.getElementById("sort-select");
  if (!select) return;
  select.addEventListener("change", function () {
    var params = new URLSearchParams(window.location.search);
    params.set("sort", select.value);
    params.delete("page");
    window.location.href = "/ui/packages?" + params.toString();
  });
})();
